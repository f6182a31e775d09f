"""Quit from the window's menu while an import runs: the window goes, and the program stays
until the month processor has imported every file, so nothing is left half done."""

import json
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from dashboard_page import Dashboard
from harness import BIN, App, import_statements

MONTHS = 24
ROWS = 30000  # a month: enough for the import to be running still when Quit arrives


def program_running(app):
    """Whether the program of this run is still alive (a zombie counts as gone)."""
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            env = (status.parent / "environ").read_bytes()
            if f"DKT_FAKE_RECORDS={app.records}".encode() not in env:
                continue
            fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines()
                          if ":\t" in line)
            if fields.get("Name") == "ducatly-desktop" and not fields["State"].startswith("Z"):
                return True
        except OSError:
            pass
    return False


def month_ids(data):
    """Each month document's transaction ids."""
    return {p.stem: sorted(t["id"] for t in json.loads(p.read_text())["transactions"])
            for p in (data / "processed").glob("*.json")}


class Quit(unittest.TestCase):
    def test_quit_during_an_import_waits_for_its_end(self):
        with tempfile.TemporaryDirectory() as root:
            root = Path(root)
            inputs = root / "in"
            subprocess.run([str(BIN / "dkt-gen-statements"), "--format", "chase", "--rows",
                            str(ROWS * MONTHS), "--months", str(MONTHS), "--out", str(inputs)],
                           check=True, capture_output=True)
            files = sorted(str(p) for p in inputs.iterdir())
            data = import_statements(root / "data", [])
            app = App("quit", data_folder=data)
            app.start()
            try:
                Dashboard(app).booted()
                app.js("""
                    window.__progress = 0;
                    window.__DKT__.event.listen('process_progress', () => window.__progress++);
                    window.__DKT__.core.invoke('process_input_folder',
                                               {args: {input_files: arguments[0]}});""", files)
                app.wait_js("return window.__progress > 0", timeout=60)
                # The menu bar's one menu, then its last item, Quit.
                window = app._windows()[0]
                subprocess.run(["xdotool", "mousemove", "--window", window, "30", "12",
                                "click", "1"], check=True)
                time.sleep(0.5)
                subprocess.run(["xdotool", "key", "Up", "Return"], check=True)
                quit_at = time.monotonic()
                while app._windows() and time.monotonic() < quit_at + 10:
                    time.sleep(0.05)
                self.assertEqual(app._windows(), [], "the window stayed after Quit")
                while program_running(app) and time.monotonic() < quit_at + 120:
                    time.sleep(0.1)
                self.assertFalse(program_running(app))
            finally:
                app.stop()

            # The same files imported by the month processor alone.
            reference = month_ids(import_statements(root / "reference", files))
            imported = month_ids(data)
            self.assertEqual(sorted(imported), sorted(reference))
            self.assertTrue(imported == reference, "months differ from a whole import")


if __name__ == "__main__":
    unittest.main()
