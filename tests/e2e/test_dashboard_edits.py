"""Edits from the dashboard through the real edits tool: resolve, recategorise, delete, bulk."""
import json
import os
import tempfile
import unittest

import harness
from harness import App, import_statements
from dashboard_fixtures import (bmo_csv, chase_csv, month_doc_path, read_month, tx_by_vendor,
                                write_month)
from dashboard_page import Dashboard
from processing_page import banners, record_strip, strip_states

# September is frozen, October the latest. Both have a charge that the bank and the card
# report twice, and an unknown vendor; October's unknown vendor has three rows.
BANK_ROWS = [
    ("2025-09-12", "NETFLIX.COM", 15.99),
    ("2025-10-21", "NETFLIX.COM", 15.99),
]
CARD_ROWS = [
    ("2025-09-12", "NETFLIX.COM", 15.99),
    ("2025-09-14", "GADGET HUT", 9.00),
    ("2025-10-21", "NETFLIX.COM", 15.99),
    ("2025-10-02", "GADGET HUT", 11.00),
    ("2025-10-03", "GADGET HUT", 12.00),
    ("2025-10-04", "GADGET HUT", 13.00),
    ("2025-10-05", "LOBLAWS", 40.00),
    ("2025-10-06", "TIM HORTONS", 4.35),
]


def edit_data(tmp):
    folder = os.path.join(tmp, "in")
    return import_statements(os.path.join(tmp, "data"), [bmo_csv(folder, "bank.csv", BANK_ROWS),
                                   chase_csv(folder, "card.csv", CARD_ROWS)])


class EditsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.data = edit_data(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def test_a_frozen_month_is_read_only_everywhere(self):
        with App("frozen_month", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            page.view("2025-09")
            self.assertEqual(page.text("status-pill"), "frozen · read-only")
            resolve = page.js("return [...document.querySelectorAll('#recon-list button')]"
                              ".map(b => [b.textContent, b.disabled]);")
            self.assertEqual(resolve, [["Resolve", True]])
            # Choosing a category fills the subcategories but leaves the button off.
            page.d.find_element("css selector", "#unknown-list select.unk-cat")
            page.js("const s = document.querySelector('#unknown-list select.unk-cat');"
                    "s.value = 'Shopping'; s.dispatchEvent(new Event('change'));")
            self.assertEqual(
                page.js("const r = document.querySelector('#unknown-list .unk-row');"
                        "return [r.querySelector('.unk-sub').disabled,"
                        " r.querySelector('.unk-apply').disabled];"),
                [False, True])
            actions = page.column("Actions")
            self.assertTrue(actions)
            self.assertEqual(set(actions), {"read-only"})
            self.assertEqual(
                page.js("return document.querySelectorAll('#tx-grid button.row-btn').length;"), 0)
            page.shot("frozen")

    def test_resolve_an_issue_of_the_latest_month(self):
        with App("resolve", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertEqual(page.text("recon-count"), "1")
            row = page.text("recon-list")
            self.assertIn("possible_duplicate_across_portals", row)
            self.assertIn("2025-10-21", row)
            self.assertIn("$15.99", row)
            button = page.d.find_element("css selector", "#recon-list button")
            page.reloads_after(button.click)
            self.assertEqual(page.toast(), ["Recon issue resolved", False])
            self.assertEqual(read_month(self.data, "2025-10")["reconciliation"][0]["status"],
                             "resolved")
            self.assertEqual(page.text("recon-count"), "0")
            self.assertEqual(
                page.js("const b = document.querySelector('#recon-list button');"
                        "return [b.textContent, b.disabled,"
                        " b.closest('.recon-row').classList.contains('resolved')];"),
                ["Resolved", True, True])
            self.assertIn(" · resolved", page.text("recon-list"))

    def test_a_refused_resolve_leaves_the_issue_open_and_its_button_usable(self):
        # The stored month has lost its issue list, so the edits tool finds no issue 0.
        doc = read_month(self.data, "2025-10")
        doc["reconciliation"] = []
        write_month(self.data, "2025-10", doc)
        with App("resolve_refused", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            page.js("window.__before = STATE.bundle;")
            page.d.find_element("css selector", "#recon-list button").click()
            self.assertEqual(page.wait_toast("Failed: issue_index out of range")[1], True)
            self.assertEqual(
                page.js("const b = document.querySelector('#recon-list button');"
                        "return [b.textContent, b.disabled, STATE.bundle === window.__before];"),
                ["Resolve", False, True])

    def test_recategorise_one_row_through_the_dialog(self):
        with App("recat_dialog", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            # A first opening where the user picks Shopping and cancels; picking Shopping
            # again in the next opening must still bring Shopping's subcategories.
            page.row_button("TIM HORTONS", "Recat").click()
            page.choose("recat-category", "Shopping")
            page.click("recat-cancel")
            page.row_button("LOBLAWS", "Recat").click()
            self.assertTrue(page.visible("recat-modal"))
            self.assertEqual(page.text("recat-sub"), "2025-10-05 · LOBLAWS · $40.00")
            self.assertEqual(page.el("recat-category").get_attribute("value"), "Groceries")
            self.assertEqual(page.el("recat-subcategory").get_attribute("value"), "Supermarket")
            page.choose("recat-category", "Shopping")
            subs = [v for v, _ in page.options("recat-subcategory")]
            self.assertEqual(subs[:2], ["Clothing", "Electronics"])
            page.choose("recat-subcategory", "Electronics")
            page.reloads_after(lambda: page.click("recat-save"))
            self.assertEqual(page.toast(), ["Recategorized · cached for next month", False])
            self.assertFalse(page.visible("recat-modal"))
            self.assertEqual(page.text("recat-save"), "Save & cache")
            (tx,) = tx_by_vendor(read_month(self.data, "2025-10"), "LOBLAWS")
            self.assertEqual((tx["category"], tx["subcategory"]), ("Shopping", "Electronics"))
            with open(os.path.join(self.data, "category_cache.json"), encoding="utf-8") as f:
                cached = json.load(f)["vendors"][tx["vendor_key"]]
            self.assertEqual(cached, {"category": "Shopping", "subcategory": "Electronics",
                                      "source": "user"})
            idx = page.headers().index("Vendor")
            row = [r for r in page.rows() if r[idx] == "LOBLAWS"][0]
            self.assertIn("Shopping", row)

    def test_delete_one_row_only_after_a_yes(self):
        doc_path = month_doc_path(self.data, "2025-10")
        with App("delete_row", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            before = os.stat(doc_path).st_mtime_ns
            # Note the answer as the page gets it, so the check below runs after it.
            page.js("const ask = window.confirm; window.confirm = (text) => {"
                    " const answer = Promise.resolve(ask(text));"
                    " answer.then((v) => { window.__answered = v; }); return answer; };")
            app.answer_confirm(False)
            page.row_button("TIM HORTONS", "Delete").click()
            app.wait_js("return window.__answered === false;")
            self.assertEqual(os.stat(doc_path).st_mtime_ns, before)
            self.assertFalse(tx_by_vendor(read_month(self.data, "2025-10"),
                                          "TIM HORTONS")[0]["deleted"])
            self.assertEqual(page.toast()[0], "")

            app.answer_confirm(True)
            page.reloads_after(lambda: page.row_button("TIM HORTONS", "Delete").click())
            self.assertEqual(page.toast(), ["Deleted", False])
            self.assertTrue(tx_by_vendor(read_month(self.data, "2025-10"),
                                         "TIM HORTONS")[0]["deleted"])
            self.assertNotIn("TIM HORTONS", page.column("Vendor"))

    def test_enter_and_escape_on_the_delete_question_keep_the_row(self):
        doc_path = month_doc_path(self.data, "2025-10")
        with App("delete_row_keys", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            before = os.stat(doc_path).st_mtime_ns
            answers = app.answer_with_keys(
                lambda: page.row_button("TIM HORTONS", "Delete").click(), picture="question")
            self.assertEqual(answers, [False, False])
            self.assertEqual(app.confirms(),
                             ["Delete this transaction?\n\n2025-10-06 · TIM HORTONS · $4.35"] * 2)
            self.assertEqual(os.stat(doc_path).st_mtime_ns, before)
            self.assertFalse(tx_by_vendor(read_month(self.data, "2025-10"),
                                          "TIM HORTONS")[0]["deleted"])
            self.assertEqual(page.toast()[0], "")
            self.assertTrue(page.row_button("TIM HORTONS", "Delete").is_enabled())

    def test_apply_to_all_stops_at_the_first_refused_edit_and_reloads(self):
        # The stored month no longer knows the second row's id, so the edits tool answers
        # "tx not found" for it while the page still shows the old id.
        doc = read_month(self.data, "2025-10")
        first, second, third = tx_by_vendor(doc, "GADGET HUT")
        second["id"] = second["id"] + "-moved"
        write_month(self.data, "2025-10", doc)

        with App("apply_to_all", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertIn("gadget hut", page.text("unknown-list"))
            self.assertIn("3×", page.text("unknown-list"))
            self.assertIn("$36.00", page.text("unknown-list"))
            row = self._unknown_row(page, "gadget hut")
            page.js("const s = arguments[0].querySelector('.unk-cat'); s.value = 'Shopping';"
                    "s.dispatchEvent(new Event('change'));", row)
            self.assertEqual(page.js("return arguments[0].querySelector('.unk-sub').value;", row),
                             "Clothing")
            apply = row.find_element("css selector", ".unk-apply")
            self.assertTrue(apply.is_enabled())
            page.reloads_after(apply.click)
            self.assertEqual(page.toast(), ["Failed: tx not found", True])

            by_id = {t["id"]: t for t in read_month(self.data, "2025-10")["transactions"]}
            self.assertEqual(by_id[first["id"]]["category"], "Shopping")
            self.assertEqual(by_id[second["id"]]["category"], "Uncategorized")
            self.assertEqual(by_id[third["id"]]["category"], "Uncategorized")

            # The reload shows the two rows left, and this time every edit goes through.
            self.assertIn("2×", page.text("unknown-list"))
            row = self._unknown_row(page, "gadget hut")
            page.js("const s = arguments[0].querySelector('.unk-cat'); s.value = 'Shopping';"
                    "s.dispatchEvent(new Event('change'));", row)
            page.reloads_after(row.find_element("css selector", ".unk-apply").click)
            self.assertEqual(page.toast(), ["Recategorized 2 tx · cached for next month", False])
            self.assertNotIn("gadget hut", page.text("unknown-list"))

    def test_an_edit_waiting_for_the_folder_shows_it_in_the_strip_until_it_goes_on(self):
        # The real month processor, stopped in the middle of an import, holds the folder.
        held = harness.HeldDataFolder(self.data, self._tmp.name)
        self.addCleanup(held.close)
        waiting = "Waiting for the data folder…"
        with App("edit_folder_wait", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            record_strip(app)
            app.answer_confirm(True)
            page.row_button("TIM HORTONS", "Delete").click()
            sub = app.wait_js(
                "return document.getElementById('strip-label').textContent === arguments[0]"
                " && document.getElementById('strip-sub').textContent;", 30, waiting)
            self.assertTrue(sub.startswith(
                f"data folder is busy: dkt-process_month (pid {held.pid}) is changing it"), sub)
            self.assertIn("waiting up to 180 s", sub)
            # The strip is in sight of the grid the edit was started from.
            for width in (1280, 740):
                app.resize(width, 800)
                page.js("window.scrollTo(0, document.body.scrollHeight);")
                self.assertTrue(page.js(
                    "const r = document.getElementById('processing-strip')"
                    ".getBoundingClientRect();"
                    "return window.scrollY > 0 && r.top >= 0 && r.bottom <= window.innerHeight;"))
                app.screenshot(f"edit-waiting-for-the-folder-{width}")
            self.assertFalse(tx_by_vendor(read_month(self.data, "2025-10"),
                                          "TIM HORTONS")[0]["deleted"])

            page.reloads_after(held.release)
            self.assertEqual(page.toast(), ["Deleted", False])
            self.assertTrue(tx_by_vendor(read_month(self.data, "2025-10"),
                                         "TIM HORTONS")[0]["deleted"])
            self.assertEqual([
                {"visible": True, "label": waiting, "sub": sub, "indeterminate": True,
                 "width": ""},
                {"visible": False, "label": waiting, "sub": sub, "indeterminate": False,
                 "width": "0%"},
            ], strip_states(app))

    def test_each_edit_shows_the_notes_of_rows_kept_out_of_the_totals(self):
        # An earlier build saved a row whose amount no month can total.
        doc = read_month(self.data, "2025-10")
        (kept,) = tx_by_vendor(doc, "LOBLAWS")
        kept["amount"] = None
        write_month(self.data, "2025-10", doc)
        note = [["note", "Note", [
            "2025-10.json — 1 stored transaction(s) kept as saved but left out of the totals and"
            " reconciliation: the amount is not a finite number below 10^13 in size"
            f" ({kept['id']})."]]]

        with App("edit_notes", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertEqual(banners(app), [])
            app.answer_confirm(True)
            page.reloads_after(lambda: page.row_button("TIM HORTONS", "Delete").click())
            self.assertEqual(page.toast(), ["Deleted", False])
            self.assertEqual(banners(app), note)
            page.shot("edit-notes")

            page.reloads_after(
                page.d.find_element("css selector", "#recon-list button.recon-resolve").click)
            self.assertEqual(page.toast(), ["Recon issue resolved", False])
            self.assertEqual(banners(app), note)

            row = self._unknown_row(page, "gadget hut")
            page.js("const s = arguments[0].querySelector('.unk-cat'); s.value = 'Shopping';"
                    "s.dispatchEvent(new Event('change'));", row)
            page.reloads_after(row.find_element("css selector", ".unk-apply").click)
            self.assertEqual(page.toast(), ["Recategorized 3 tx · cached for next month", False])
            self.assertEqual(banners(app), note)

    @staticmethod
    def _unknown_row(page, key):
        for row in page.d.find_elements("css selector", "#unknown-list .unk-row"):
            if row.find_element("css selector", ".mono").text == key:
                return row
        raise AssertionError(f"no unknown-vendor row for {key!r}")


if __name__ == "__main__":
    unittest.main()
