"""Process Files and Process Folder on the real program: pickers answered by the fake zenity,
statements imported by the real month processor."""

import os
import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from harness import App, import_statements
from processing_page import (BMO, CHASE, banners, buttons_enabled, click, logs, record_strip,
                             slow_pickers, strip_states, toast_text, wait_booted, wait_for, wait_quiet,
                             write_header_only_csv, write_large_statement, write_not_a_statement)

NOT_RECOGNISED = ("File not recognized — only bank CSV exports and PDF statements are supported. "
                  "Make sure you're selecting the right file.")


class ProcessingTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dkt-proc-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.data = import_statements(self.tmp / "data", [])


class ProcessFilesTest(ProcessingTest):
    def test_three_files_one_not_a_statement_one_without_rows(self):
        picked = [str(BMO), str(write_not_a_statement(self.tmp)),
                  str(write_header_only_csv(self.tmp))]
        app = App("process_files", data_folder=self.data)
        slow_pickers(app, 1.5)
        with app:
            wait_booted(app)
            record_strip(app)
            app.zenity_script(picked)
            click(app, "btn-process-files")
            app.wait_js("return document.getElementById('strip-label').textContent"
                        " === 'Opening file picker…'")
            self.assertFalse(buttons_enabled(app))
            app.screenshot("strip-picker-open")

            text, is_error = toast_text(app, "Processed")
            self.assertEqual(("Processed 2025-10, 2025-11", False), (text, is_error))
            app.screenshot("banners-after-run")

            self.assertEqual([
                {"visible": True, "label": "Opening file picker…",
                 "sub": "Choose your statement files", "indeterminate": True, "width": ""},
                {"visible": True, "label": "Processing 3 files…",
                 "sub": "bmo-chequing-2025-10.csv  ·  notes.txt  ·  empty.csv",
                 "indeterminate": True, "width": ""},
                {"visible": True, "label": "Updating dashboard…", "sub": "",
                 "indeterminate": False, "width": "100%"},
                {"visible": False, "label": "Updating dashboard…", "sub": "",
                 "indeterminate": False, "width": "0%"},
            ], strip_states(app))
            self.assertEqual([
                ("error", "1 file was skipped:", [f"notes.txt — {NOT_RECOGNISED}"]),
                ("note", "Note", ["empty.csv — Recognized as generic_csv but no transactions "
                                  "were extracted. The file may be empty, a different export "
                                  "type, or in a format the parser doesn't handle."]),
            ], [tuple(b) for b in banners(app)])
            self.assertEqual("2025-11", app.js("return document.getElementById('month-picker').value"))
            self.assertEqual("current month · editable",
                             app.js("return document.getElementById('status-pill').textContent"))
            self.assertTrue(buttons_enabled(app))

            self.assertEqual(["--file-selection", "--multiple"], app.zenity_calls()[0][:2])
            [entry] = logs(app)
            self.assertEqual(("process_files", 3, True, None, ["2025-10", "2025-11"]),
                             (entry["kind"], entry["inputCount"], entry["ok"], entry["error"],
                              entry["touchedMonths"]))
            self.assertEqual([
                {"file": "notes.txt", "category": "invalid_format",
                 "reason": "not a recognised statement format"},
                {"file": "empty.csv", "category": "zero_tx",
                 "reason": entry["notes"][0]["message"]},
            ], entry["problemFiles"])

    def test_one_file_label_has_no_plural(self):
        with App("process_one_file", data_folder=self.data) as app:
            wait_booted(app)
            record_strip(app)
            app.zenity_script([str(CHASE)])
            click(app, "btn-process-files")
            toast_text(app, "Processed")
            running = strip_states(app)[1]
            self.assertEqual(("Processing 1 file…", "chase-card-2025-10.csv"),
                             (running["label"], running["sub"]))
            self.assertEqual([], banners(app))

    def test_cancelled_pickers_change_nothing(self):
        cases = [
            ("btn-process-files", "closed file picker", [], 1),
            ("btn-process-files", "no file chosen", [], 0),
            ("btn-process-folder", "closed folder picker", [], 1),
        ]
        with App("process_cancelled", data_folder=self.data) as app:
            wait_booted(app)
            before = sorted(p.name for p in (self.data / "processed").iterdir())
            for button, label, lines, status in cases:
                with self.subTest(label):
                    record_strip(app)
                    calls = len(app.zenity_calls())
                    app.zenity_script(lines, status=status)
                    click(app, button)
                    wait_for(lambda: len(app.zenity_calls()) == calls + 1)
                    wait_quiet()
                    self.assertFalse(strip_states(app)[-1]["visible"])
                    self.assertTrue(buttons_enabled(app))
                    self.assertEqual([], banners(app))
                    self.assertEqual([], logs(app))
            self.assertEqual(before, sorted(p.name for p in (self.data / "processed").iterdir()))
            self.assertEqual("no data",
                             app.js("return document.getElementById('status-pill').textContent"))


class ProcessFolderTest(ProcessingTest):
    def test_folder_run_shows_its_strip_and_selects_the_last_month(self):
        folder = self.tmp / "statements-2023"
        folder.mkdir()
        write_large_statement(folder)
        shutil.copy(CHASE, folder)
        with App("process_folder", data_folder=self.data) as app:
            wait_booted(app)
            record_strip(app)
            app.zenity_script([str(folder)])
            click(app, "btn-process-folder")
            app.wait_js("return document.getElementById('strip-label').textContent"
                        " === 'Processing folder…'")
            app.screenshot("strip-during-run")
            text, is_error = toast_text(app, "Processed")
            self.assertFalse(is_error)
            months = text[len("Processed "):].split(", ")
            self.assertEqual(months, sorted(months))
            self.assertIn("2025-10", months)
            self.assertEqual(months[-1],
                             app.js("return document.getElementById('month-picker').value"))
            self.assertEqual(["--file-selection", "--directory"], app.zenity_calls()[0][:2])
            self.assertEqual([
                ("Opening folder picker…", "Choose the folder containing your statements"),
                ("Processing folder…", "statements-2023"),
                ("Updating dashboard…", ""),
            ], [(s["label"], s["sub"]) for s in strip_states(app) if s["visible"]])
            [entry] = logs(app)
            self.assertEqual(("process_folder", 1, True, months),
                             (entry["kind"], entry["inputCount"], entry["ok"],
                              entry["touchedMonths"]))
            self.assertTrue(buttons_enabled(app))


class WaitForTheDataFolderTest(ProcessingTest):
    """Writers started while another run holds the data folder: the real month processor,
    stopped in the middle of an import, is that run."""

    WAITING = "Waiting for the data folder…"

    def hold_the_folder(self):
        held = harness.HeldDataFolder(self.data, self.tmp)
        self.addCleanup(held.close)
        return held

    def wait_for_the_wait(self, app, held):
        """The strip's texts once it tells the wait; the sub-line names the holder."""
        label, sub = app.wait_js(
            "const l = document.getElementById('strip-label').textContent;"
            "return l === arguments[0] && "
            "[l, document.getElementById('strip-sub').textContent];", 30, self.WAITING)
        self.assertTrue(sub.startswith(
            f"data folder is busy: dkt-process_month (pid {held.pid}) is changing it"), sub)
        self.assertIn("waiting up to 180 s", sub)
        return label, sub

    def test_process_folder_tells_whom_it_waits_for_then_runs(self):
        folder = self.tmp / "statements"
        folder.mkdir()
        shutil.copy(BMO, folder)
        held = self.hold_the_folder()
        with App("folder_wait_processing", data_folder=self.data) as app:
            wait_booted(app)
            record_strip(app)
            app.zenity_script([str(folder)])
            click(app, "btn-process-folder")
            _, sub = self.wait_for_the_wait(app, held)
            app.screenshot("strip-waiting-for-the-folder")
            app.resize(740, 800)
            app.screenshot("strip-waiting-for-the-folder-740")
            self.assertFalse(buttons_enabled(app))

            held.release()
            text, is_error = toast_text(app, "Processed")
            self.assertEqual(("Processed 2025-10, 2025-11", False), (text, is_error))
            self.assertEqual([
                ("Opening folder picker…", "Choose the folder containing your statements"),
                ("Processing folder…", "statements"),
                (self.WAITING, sub),
                ("Processing folder…", "statements"),
                ("Updating dashboard…", ""),
            ], [(s["label"], s["sub"]) for s in strip_states(app) if s["visible"]])
            self.assertFalse(strip_states(app)[-1]["visible"])
            # Both imports are in: the held one and the window's.
            months = app.invoke("list_months")["value"]
            self.assertIn("2025-10", months)
            self.assertGreater(len(months), 2)

    def test_a_desktop_command_waiting_shows_the_strip_until_it_has_the_folder(self):
        held = self.hold_the_folder()
        with App("folder_wait_command", data_folder=self.data) as app:
            wait_booted(app)
            record_strip(app)
            app.js("window.__rebuilt = null; invokeBackend('rebuild_bundle')"
                   ".then(() => window.__rebuilt = 'ok', (e) => window.__rebuilt = String(e));")
            _, sub = self.wait_for_the_wait(app, held)
            self.assertIsNone(app.js("return window.__rebuilt"))

            held.release()
            self.assertEqual("ok", app.wait_js("return window.__rebuilt", 60))
            self.assertEqual([
                {"visible": True, "label": self.WAITING, "sub": sub, "indeterminate": True,
                 "width": ""},
                {"visible": False, "label": self.WAITING, "sub": sub, "indeterminate": False,
                 "width": "0%"},
            ], strip_states(app))


class ProcessorMissingTest(ProcessingTest):
    """The program alone in its folder, started where no development scripts are either."""

    def test_a_processor_that_cannot_start(self):
        alone = self.tmp / "alone" / "bin"
        alone.mkdir(parents=True)
        shutil.copy(harness.BIN / "ducatly-desktop", alone)
        start_dir = self.tmp / "elsewhere"
        start_dir.mkdir()
        saved_bin, saved_cwd = harness.BIN, os.getcwd()
        harness.BIN = alone
        os.chdir(start_dir)
        app = App("processor_missing", data_folder=self.data)
        try:
            app.start()
        finally:
            harness.BIN = saved_bin
            os.chdir(saved_cwd)
        self.addCleanup(app.stop)
        wait_booted(app)
        app.zenity_script([str(BMO)])
        click(app, "btn-process-files")
        text, is_error = toast_text(app, "Process failed: ")
        message = text[len("Process failed: "):]
        self.assertTrue(is_error)
        scripts = start_dir.resolve() / "scripts"
        self.assertEqual(f"script not found: {scripts}/process_month.sh "
                         f"(resolved scripts_dir={scripts})", message)
        self.assertEqual([("error", f"Could not run the processor: {message}", None)],
                         [tuple(b) for b in banners(app)])
        self.assertEqual("error",
                         app.js("return document.getElementById('status-pill').textContent"))
        self.assertTrue(buttons_enabled(app))
        self.assertTrue(app.js("return document.getElementById('processing-strip').hidden"))
        [entry] = logs(app)
        self.assertEqual(("process_files", 1, False, message, [], [], []),
                         (entry["kind"], entry["inputCount"], entry["ok"], entry["error"],
                          entry["touchedMonths"], entry["skipped"], entry["problemFiles"]))
        self.assertEqual([], list((self.data / "processed").iterdir()))


class FriendlyReasonTest(ProcessingTest):
    def test_each_rule_and_the_first_rule_winning(self):
        pdf = ("PDF reading tool not installed — to process PDF bank statements, install Poppler: "
               "<code>brew install poppler</code> on Mac or <code>choco install poppler</code> "
               "on Windows. Or <code>sudo apt install poppler-utils</code> on Debian/Ubuntu.")
        slow = "Took too long to read this file — the file may be corrupted or unusually large."
        denied = ("Permission denied — the app couldn't read this file. "
                  "Check that it isn't open in another program.")
        cases = [
            ("pdftotext not found on PATH", pdf),
            ("PDF processing tool not installed", pdf),
            ("not a recognised statement format", NOT_RECOGNISED),
            ("ValueError: Unrecognized File Format", NOT_RECOGNISED),
            ("unknown portal: acme", NOT_RECOGNISED),
            ("pdftotext timeout after 60 s", slow),
            ("read TIMED OUT", slow),
            ("reading timeout", slow),
            ("open: Permission denied (os error 13)", denied),
            ("Access denied", denied),
            ("timed out: permission denied", slow),
            ("unknown portal, permission denied", NOT_RECOGNISED),
            ("bad header <b>x</b> & more", "bad header &lt;b&gt;x&lt;/b&gt; &amp; more"),
            ("", "Unexpected error"),
            (None, "Unexpected error"),
        ]
        with App("friendly_reason", data_folder=self.data) as app:
            wait_booted(app)
            for reason, expected in cases:
                with self.subTest(reason=reason):
                    self.assertEqual(expected, app.js("return friendlyReason(arguments[0])", reason))


if __name__ == "__main__":
    unittest.main()
