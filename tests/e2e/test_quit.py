"""Quit from the window's menu while a command runs: the window goes, and the program stays
until that command has ended, so nothing is left half done; a launch meanwhile brings the
window back."""

import json
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from dashboard_page import Dashboard
from harness import (BIN, IDENTIFIER, App, HeldDataFolder, Launch, import_statements,
                     user_env, visible_windows)

MONTHS = 24
ROWS = 30000  # a month: enough for the import to be running still when Quit arrives


def month_ids(data):
    """Each month document's transaction ids."""
    return {p.stem: sorted(t["id"] for t in json.loads(p.read_text())["transactions"])
            for p in (data / "processed").glob("*.json")}


def choose_quit(window):
    """The menu bar's one menu, then its last item, Quit."""
    subprocess.run(["xdotool", "mousemove", "--window", window, "30", "12", "click", "1"],
                   check=True)
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "Up", "Return"], check=True)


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
                [window] = app.wait_windows()
                choose_quit(window)
                app.wait_windows(lambda windows: windows == [], timeout=10)
                self.assertIsNotNone(app.program_pid(), "the program ended before its import")
                deadline = time.monotonic() + 120
                while app.program_pid() is not None and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertIsNone(app.program_pid(), "the program stayed after its import")
            finally:
                app.stop()

            # The same files imported by the month processor alone.
            reference = month_ids(import_statements(root / "reference", files))
            imported = month_ids(data)
            self.assertEqual(sorted(imported), sorted(reference))
            self.assertTrue(imported == reference, "months differ from a whole import")

    def test_a_launch_while_the_quit_program_finishes_brings_its_window_back(self):
        with tempfile.TemporaryDirectory() as home:
            home = Path(home)
            env = user_env(home)
            # The first program's start-up check must wait for the folder, a command that
            # runs on after Quit.
            data = import_statements(home / ".local" / "share" / IDENTIFIER / "data", [])
            held = HeldDataFolder(data, home)
            first = Launch("first program", env, home)
            second = None
            try:
                [window] = first.wait_windows()
                deadline = time.monotonic() + 60
                while "data folder is busy" not in first.stderr():
                    self.assertLess(time.monotonic(), deadline, first.describe())
                    time.sleep(0.1)
                choose_quit(window)
                first.wait_windows(lambda windows: windows == [], timeout=10)
                self.assertIsNone(first.process.poll(), first.describe())

                second = Launch("second program", env, home)
                self.assertEqual(0, second.wait_exit(), second.describe())
                self.assertNotIn("could not register", second.stderr())
                first.wait_windows(lambda windows: windows == [window], timeout=20)
                self.assertEqual([], visible_windows(second.pid))

                # Its start-up check goes on once the folder is free, and the program with it.
                held.release()
                deadline = time.monotonic() + 60
                while not (home / ".config" / IDENTIFIER / "config.json").exists():
                    self.assertLess(time.monotonic(), deadline, first.describe())
                    time.sleep(0.1)
                self.assertIsNone(first.process.poll(), first.describe())
            finally:
                for program in (first, second):
                    if program:
                        program.stop()
                held.close()


if __name__ == "__main__":
    unittest.main()
