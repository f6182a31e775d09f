"""Installing into a prefix lays the program beside its sidecars and its web-process module
with a desktop entry and an icon, and the installed program starts and finds them."""

import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import App, BIN, web_processes_with_module


class Install(unittest.TestCase):
    def test_installed_program_starts_and_finds_its_sidecars(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", str(BIN.parent), "--prefix", prefix],
                           check=True, capture_output=True)
            root = Path(prefix)
            for name in ("ducatly-desktop", "dkt-process_month", "dkt-edits"):
                self.assertTrue((root / "bin" / name).is_file(), name)
            module = root / "lib/ducatly/web-process/libdkt-web-process.so"
            self.assertTrue(module.is_file())
            entry = (root / "share/applications/com.orvandel.ducatly.desktop").read_text()
            self.assertIn("Name=Ducatly\n", entry)
            self.assertIn("Categories=Office;Finance;\n", entry)
            self.assertIn("Exec=ducatly-desktop\n", entry)
            icon = (root / "share/icons/hicolor/128x128/apps/com.orvandel.ducatly.png").read_bytes()
            self.assertEqual(icon[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", icon[16:24]), (128, 128))

            with App("installed", binary=root / "bin" / "ducatly-desktop") as app:
                reply = app.invoke("get_pipeline_diagnostics")
                self.assertTrue(reply["ok"], reply)
                text = str(reply["value"])
                self.assertIn(str(root / "bin"), text)
                self.assertTrue(web_processes_with_module(app, module))


if __name__ == "__main__":
    unittest.main()
