"""The run log on the real program: its storage, its entry and export texts, the logs dialog's
save, mail draft and clear, and the log outliving the program."""

import re
import shutil
import tempfile
import unittest
from pathlib import Path
from urllib.parse import quote

from harness import App, import_statements
from processing_page import (CHASE, click, click_for_toast, log_blocks, logs, open_logs, set_logs,
                             set_logs_raw, toast_text, wait_booted, wait_for)

EMPTY_LIST = "No runs recorded yet — run Process Files or Process Folder first."
RULE = "=" * 72

# An ERROR run as a failing sync-free reply would carry it: skipped files from two kinds of
# path, notes with and without a file, and texts longer than the log keeps.
FAILED_REPLY = {
    "ok": False,
    "error": "month document 2025-10 is unreadable",
    "touched_months": ["2025-09"],
    "skipped_files": [
        {"file": "/home/u/b/two.pdf", "reason": "pdftotext not found"},
        {"file": "C:\\Users\\u\\three.csv", "reason": "Not a Recognised Statement Format"},
        {"file": "long.csv", "reason": "r" * 350},
    ],
    "notes": [
        {"file": "/home/u/one.csv", "message": "No transactions were extracted from one.csv"},
        {"file": None, "message": "n" * 450},
    ],
}


def process_one_file(app):
    app.zenity_script([str(CHASE)])
    click(app, "btn-process-files")
    toast_text(app, "Processed")


def record_failed_run(app):
    app.js("recordRun(buildLogEntry('process_files',"
           " {input_files: ['/home/u/one.csv', '/home/u/b/two.pdf']}, arguments[0]))",
           FAILED_REPLY)


def diagnostics_lines(d):
    lines = ["  diagnostics:", f"    app_version: {d['app_version']} ({d['os']} · {d['arch']})"]
    if d["interpreter_resolved_path"]:
        lines.append(f"    interpreter:   {d['interpreter_resolved_path']}")
    lines.append(f"    scripts_dir:   {d['scripts_dir']}")
    lines.append(f"    sidecar_dir:   {d['sidecar_dir']}")
    lines.append(f"    pdftotext:     {d['pdftotext_resolved_path']}")
    lines.append(f"    pdftotext_ver: {d['pdftotext_version']}")
    return lines


class LogTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dkt-log-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.data = import_statements(self.tmp / "data", [])


class EntryTextTest(LogTest):
    def test_ok_and_error_entries_and_their_export_byte_for_byte(self):
        saved = self.tmp / "saved" / "dkt-logs.txt"
        saved.parent.mkdir()
        with App("log_texts", data_folder=self.data) as app:
            wait_booted(app)
            process_one_file(app)
            record_failed_run(app)
            ok, failed = logs(app)
            diag = app.invoke("get_pipeline_diagnostics")["value"]
            self.assertEqual("bash", diag["interpreter_bin"])
            self.assertIsNone(diag["bundled_bin_dir"])

            ok_text = "\n".join([
                f"[{ok['timestamp']}] OK — process_files (1 input)",
                "  touched_months: 2025-10, 2025-11",
                "  app: v0.1.7",
                f"  platform: {ok['platform']}",
                *diagnostics_lines(diag),
            ])
            failed_text = "\n".join([
                f"[{failed['timestamp']}] ERROR — process_files (2 inputs)",
                "  error: month document 2025-10 is unreadable",
                "  touched_months: 2025-09",
                "  problem_files:",
                "    [error] two.pdf: pdftotext not found",
                "    [invalid_format] three.csv: Not a Recognised Statement Format",
                "    [error] long.csv: " + "r" * 300,
                "    [zero_tx] one.csv: No transactions were extracted from one.csv",
                "  skipped (raw):",
                "    - two.pdf: pdftotext not found",
                "    - three.csv: Not a Recognised Statement Format",
                "    - long.csv: " + "r" * 300,
                "  notes (raw):",
                "    - one.csv: No transactions were extracted from one.csv",
                "    - (general): " + "n" * 400,
                "  app: v0.1.7",
                f"  platform: {failed['platform']}",
                *diagnostics_lines(diag),
            ])
            self.assertRegex(ok["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(app.js("return navigator.platform + ' · ' +"
                                    " navigator.userAgent.slice(0, 120)"), ok["platform"])

            open_logs(app)
            app.screenshot("logs-dialog")
            self.assertEqual([[failed_text, "error"], [ok_text, "ok"]], log_blocks(app))

            app.zenity_script([str(saved)])
            self.assertEqual([f"Saved to {saved}", False],
                             click_for_toast(app, "logs-save", "Saved to"))
            self.assertEqual(["--file-selection", "--save"], app.zenity_calls()[-1][:2])
            content = saved.read_text(encoding="utf-8")
            generated = re.search(r"^Generated: (\S+)\n", content, re.M)
            self.assertIsNotNone(generated, content)
            self.assertRegex(generated.group(1), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(
                "Ducatly Desktop — processing logs\n"
                f"Generated: {generated.group(1)}\n"
                "Entries: 2 (newest first)\n"
                "\n"
                "NOTE: This file contains only run metadata (file names, counts, errors).\n"
                "No transaction data, vendor names, or amounts are included.\n"
                "\n"
                f"{RULE}\n"
                f"{failed_text}\n\n{ok_text}\n", content)

            click(app, "logs-email")
            toast_text(app, "Opened mail draft — attach dkt-logs.txt before sending")
            wait_for(lambda: app.opened_urls())
            platform = app.js("return navigator.platform")
            self.assertEqual([
                "mailto:support@ducatly.app"
                "?subject=Ducatly%20Desktop%20bug%20%E2%80%94%20month%20document%202025-10%20is"
                "%20unreadable"
                "&body=Hi%20Ducatly%20support%20team%2C%0D%0A%0D%0AI%20hit%20an%20issue%20with"
                "%20Ducatly%20Desktop.%20The%20log%20file%20is%20attached%20(dkt-logs.txt).%0D%0A"
                "%0D%0AWhat%20I%20was%20doing%3A%20%0D%0AWhat%20I%20expected%3A%20%0D%0AWhat"
                "%20happened%3A%20%0D%0A%0D%0AApp%20version%3A%20v0.1.7%0D%0APlatform%3A%20"
                + quote(platform, safe="-_.!~*'()") + "%0D%0A%0D%0AThanks!"
            ], app.opened_urls())

    def test_stored_entries_of_every_shape(self):
        base = {"timestamp": "2026-03-01T10:00:00.000Z", "touchedMonths": [], "problemFiles": [],
                "skipped": [], "notes": [], "aggregator": None, "appVersion": None,
                "platform": "", "error": None, "ok": True, "diagnostics": None}
        cases = [
            ("a Plaid sync without an institution count",
             {"kind": "plaid_sync", "inputCount": 0,
              "aggregator": {"added": 4, "modified": 0, "removed": 1, "institution_count": None,
                             "account_count": None}},
             "[2026-03-01T10:00:00.000Z] OK — plaid_sync (0 institutions)\n"
             "  aggregator: +4 added · 0 modified · 1 removed\n"
             "  app: ?\n  platform: ?"),
            ("a SimpleFIN sync of one institution",
             {"kind": "simplefin_sync", "inputCount": 1,
              "aggregator": {"added": None, "modified": None, "removed": None,
                             "institution_count": 1, "account_count": 3}},
             "[2026-03-01T10:00:00.000Z] OK — simplefin_sync (1 institution)\n"
             "  aggregator: 1 institutions · 3 accounts\n"
             "  app: ?\n  platform: ?"),
            ("diagnostics that failed",
             {"kind": "process_folder", "inputCount": 1, "ok": False, "error": "spawn subprocess",
              "diagnostics": {"error": "command get_pipeline_diagnostics not found"}},
             "[2026-03-01T10:00:00.000Z] ERROR — process_folder (1 input)\n"
             "  error: spawn subprocess\n"
             "  app: ?\n  platform: ?\n"
             "  diagnostics: <unavailable: command get_pipeline_diagnostics not found>"),
            ("an interpreter not found on PATH",
             {"kind": "process_files", "inputCount": 2, "appVersion": "v0.1.7",
              "platform": "Linux x86_64 · X",
              "diagnostics": {"app_version": "0.1.7", "os": "linux", "arch": None,
                              "interpreter_bin": "bash", "interpreter_resolved_path": None,
                              "scripts_dir": "/opt/s", "sidecar_dir": None,
                              "bundled_bin_dir": "/opt/b", "pdftotext_resolved_path": None,
                              "pdftotext_version": ""}},
             "[2026-03-01T10:00:00.000Z] OK — process_files (2 inputs)\n"
             "  app: v0.1.7\n  platform: Linux x86_64 · X\n"
             "  diagnostics:\n"
             "    app_version: 0.1.7 (linux · ?)\n"
             "    interpreter:   bash (not resolved on PATH)\n"
             "    scripts_dir:   /opt/s\n"
             "    bundled_bin:   /opt/b"),
        ]
        with App("log_shapes", data_folder=self.data) as app:
            wait_booted(app)
            for label, fields, expected in cases:
                with self.subTest(label):
                    set_logs(app, [dict(base, **fields)])
                    open_logs(app)
                    self.assertEqual([[expected, "ok" if fields.get("ok", True) else "error"]],
                                     log_blocks(app))
                    click(app, "logs-close")


class StorageTest(LogTest):
    def test_the_21st_entry_pushes_out_the_oldest(self):
        old = [{"timestamp": f"2026-01-01T00:00:{i:02d}.000Z", "kind": "process_files",
                "inputCount": 1, "ok": True, "error": None, "touchedMonths": [],
                "problemFiles": [], "skipped": [], "notes": [], "aggregator": None,
                "diagnostics": None, "appVersion": None, "platform": ""} for i in range(20)]
        saved = self.tmp / "dkt-logs.txt"
        with App("log_cap", data_folder=self.data) as app:
            wait_booted(app)
            set_logs(app, old)
            process_one_file(app)
            stored = logs(app)
            self.assertEqual(20, len(stored))
            self.assertEqual(old[1:], stored[:19])
            self.assertEqual(["2025-10", "2025-11"], stored[19]["touchedMonths"])
            open_logs(app)
            app.zenity_script([str(saved)])
            click_for_toast(app, "logs-save", "Saved to")
            self.assertIn("\nEntries: 20 (newest first)\n", saved.read_text())

    def test_an_unreadable_log_reads_as_empty(self):
        saved = self.tmp / "empty-logs.txt"
        with App("log_unreadable", data_folder=self.data) as app:
            wait_booted(app)
            for raw in ["{not json", '{"kind": "process_files"}', '"text"', "42", None]:
                with self.subTest(raw=raw):
                    set_logs_raw(app, raw)
                    open_logs(app)
                    self.assertEqual(EMPTY_LIST, log_blocks(app))
                    click(app, "logs-close")
            set_logs_raw(app, "{not json")
            open_logs(app)
            app.zenity_script([str(saved)])
            click_for_toast(app, "logs-save", "Saved to")
            self.assertEqual("No processing runs recorded.\n", saved.read_text())
            record_failed_run(app)
            self.assertEqual(1, len(logs(app)))

    def test_the_log_outlives_the_program(self):
        home = self.tmp / "home"
        with App("log_restart_1", data_folder=self.data, home=home) as app:
            wait_booted(app)
            process_one_file(app)
            [entry] = logs(app)
        with App("log_restart_2", data_folder=self.data, home=home) as app:
            wait_booted(app)
            self.assertEqual([entry], logs(app))
            open_logs(app)
            [[text, tone]] = log_blocks(app)
            self.assertTrue(text.startswith(f"[{entry['timestamp']}] OK — process_files"), text)

    def test_clear_all_logs_asks_first(self):
        with App("log_clear", data_folder=self.data) as app:
            wait_booted(app)
            record_failed_run(app)
            open_logs(app)
            app.answer_confirm(False)
            click(app, "logs-clear")
            app.wait_dialogs()
            self.assertEqual(["Clear all saved logs? This cannot be undone."], app.confirms())
            self.assertEqual(1, len(logs(app)))
            self.assertEqual(1, len(log_blocks(app)))

            app.answer_confirm(True)
            click(app, "logs-clear")
            toast_text(app, "Logs cleared")
            self.assertIsNone(app.js("return localStorage.getItem('dkt_logs_v1')"))
            self.assertEqual(EMPTY_LIST, log_blocks(app))


if __name__ == "__main__":
    unittest.main()
