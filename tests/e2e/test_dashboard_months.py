"""Deleting months, resetting data and the fresh install, on the real program."""
import os
import tempfile
import unittest

from harness import App, import_statements
from dashboard_fixtures import chase_csv, month_doc_path
from dashboard_page import Dashboard

ROWS = [
    ("2025-01-10", "PETRO CANADA", 75.10),
    ("2025-02-04", "WALMART", 50.00),
    ("2025-03-07", "TIM HORTONS", 4.35),
]


def three_months(tmp):
    return import_statements(os.path.join(tmp, "data"), [chase_csv(os.path.join(tmp, "in"), "card.csv", ROWS)])


class DeleteMonthTest(unittest.TestCase):
    def test_delete_the_selected_month_then_the_rest_down_to_the_empty_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = three_months(tmp)
            with App("delete_month", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                page.view("2025-02")

                page.click("btn-delete-month")
                self.assertTrue(page.visible("delete-month-modal"))
                self.assertEqual(page.text("delete-month-name"), "2025-02")
                page.click("delete-month-cancel")
                self.assertFalse(page.visible("delete-month-modal"))
                self.assertTrue(os.path.exists(month_doc_path(data, "2025-02")))

                page.click("btn-delete-month")
                page.reloads_after(lambda: page.click("delete-month-confirm"))
                self.assertEqual(page.toast(), ["2025-02 deleted", False])
                self.assertFalse(os.path.exists(month_doc_path(data, "2025-02")))
                # The selection went with the month: the latest remaining one is shown.
                self.assertEqual(page.js("return STATE.selectedMonth;"), "2025-03")
                self.assertEqual([v for v, _ in page.options("month-picker")],
                                 ["all", "2025", "2025-03", "2025-01"])

                for month in ("2025-03", "2025-01"):
                    page.click("btn-delete-month")
                    self.assertEqual(page.text("delete-month-name"), month)
                    page.reloads_after(lambda: page.click("delete-month-confirm"))
                self.assertEqual(page.text("status-pill"), "no data")
                self.assertTrue(page.visible("empty-state"))
                self.assertEqual(page.options("month-picker"), [])


class ResetTest(unittest.TestCase):
    def test_reset_keeps_the_vendor_cache_and_shows_the_empty_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = three_months(tmp)
            with App("reset", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                page.click("btn-reset")
                self.assertTrue(page.visible("reset-modal"))
                page.click("reset-cancel")
                self.assertFalse(page.visible("reset-modal"))
                self.assertTrue(os.path.exists(month_doc_path(data, "2025-01")))

                page.click("btn-reset")
                page.reloads_after(lambda: page.click("reset-confirm"))
                self.assertEqual(page.toast(), ["Data reset — ready for fresh import", False])
                self.assertEqual(os.listdir(os.path.join(data, "processed")), [])
                self.assertFalse(os.path.exists(os.path.join(data, "dashboard_data.json")))
                self.assertTrue(os.path.exists(os.path.join(data, "category_cache.json")))
                self.assertEqual(page.text("status-pill"), "no data")
                self.assertTrue(page.visible("empty-state"))

    def test_fresh_install_wipes_and_boots_the_page_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = three_months(tmp)
            with App("fresh_install", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                page.js("window.__samePage = true;")
                # Reached from the empty state's link too; here from the header button.
                page.click("btn-reset")
                page.click("reset-wipe")
                self.assertEqual(page.wait_toast("Config wiped — restarting fresh")[1], False)
                # The page waits before it starts anew.
                self.assertTrue(page.js("return window.__samePage === true;"))
                app.wait_js("return window.__samePage === undefined"
                            " && typeof STATE !== 'undefined' && STATE.bundle !== null;")
                self.assertFalse(os.path.exists(month_doc_path(data, "2025-01")))
                page.booted()
                self.assertEqual(page.text("status-pill"), "no data")



class KeysTest(unittest.TestCase):
    def test_enter_and_escape_cancel_the_month_and_reset_questions(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = three_months(tmp)
            kept = sorted(os.listdir(os.path.join(data, "processed")))
            with App("delete_month_keys", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                for opener, modal, cancel in [("btn-delete-month", "delete-month-modal",
                                               "delete-month-cancel"),
                                              ("btn-reset", "reset-modal", "reset-cancel")]:
                    for key in ("Return", "Escape"):
                        with self.subTest(modal=modal, key=key):
                            page.click(opener)
                            self.assertEqual(page.js("return document.activeElement.id;"),
                                             cancel)
                            app.screenshot(f"{modal}-{key.lower()}")
                            app.press_key(key)
                            app.wait_js("return !document.getElementById(arguments[0])"
                                        ".classList.contains('open');", 20, modal)
                            self.assertEqual(sorted(os.listdir(os.path.join(data, "processed"))),
                                             kept)
                            self.assertEqual(page.toast()[0], "")
                self.assertEqual(page.js("return STATE.selectedMonth;"), "2025-03")


if __name__ == "__main__":
    unittest.main()
