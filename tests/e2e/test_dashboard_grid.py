"""The transaction grid and its filters on the real program, escaping of data texts included."""
import os
import subprocess
import tempfile
import unittest

from harness import App, import_statements
from dashboard_fixtures import (XSS, bmo_csv, chase_csv, plaid_raw, read_month, tx_by_vendor,
                                write_month)
from dashboard_page import Dashboard

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EDITS = os.path.join(os.environ.get("DKT_BUILD_DIR", os.path.join(REPO, "build")), "bin",
                     "dkt-edits")

V60 = "A" * 60
V61 = "B" * 61

SEPTEMBER_PLAID = [("2025-09-03", "TIM HORTONS #123", 5.25), ("2025-09-04", "PAYROLL", -900.00)]
SEPTEMBER_CARD = [("2025-09-05", "LOBLAWS", 30.00)]
OCTOBER_CARD = [
    ("2025-10-01", V60, 7.00),
    ("2025-10-02", V61, 8.00),
    ("2025-10-03", XSS, 3.00),
    ("2025-10-04", "WALMART", 20.00),
    ("2025-10-06", "TIM HORTONS", 4.35),
]
OCTOBER_BANK = [("2025-10-05", "LOBLAWS", 25.00)]


def edits(data, *args):
    subprocess.run([EDITS, *args], check=True, env={**os.environ, "DKT_DATA_DIR": data},
                   stdout=subprocess.DEVNULL)


def grid_data(tmp):
    folder = os.path.join(tmp, "in")
    data = import_statements(os.path.join(tmp, "data"), [
        plaid_raw(folder, "Tangerine", SEPTEMBER_PLAID),
        chase_csv(folder, "card.csv", SEPTEMBER_CARD + OCTOBER_CARD),
        bmo_csv(folder, "bank.csv", OCTOBER_BANK),
    ])
    # One row deleted by the edits tool; one row whose every text is markup.
    doc = read_month(data, "2025-10")
    (hostile,) = tx_by_vendor(doc, XSS)
    hostile["portal"] = XSS
    hostile["account"] = XSS
    write_month(data, "2025-10", doc)
    edits(data, "recat", "--month", "2025-10", "--tx-id", hostile["id"], "--category", XSS,
          "--subcategory", XSS)
    (coffee,) = tx_by_vendor(doc, "TIM HORTONS")
    edits(data, "delete", "--month", "2025-10", "--tx-id", coffee["id"])
    return data


class GridTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.data = grid_data(cls.tmp.name)
        cls.october = read_month(cls.data, "2025-10")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_each_filter_picker_and_clear_filters(self):
        (bank_row,) = tx_by_vendor(self.october, "LOBLAWS")
        cases = [
            ("filter-portal", "bmo", ["LOBLAWS"]),
            ("filter-portal", "chase", sorted([V60, V61, "WALMART"])),
            ("filter-account", bank_row["account"], ["LOBLAWS"]),
            ("filter-last4", "1234", ["LOBLAWS"]),
            ("filter-category", "Shopping", ["WALMART"]),
            ("filter-deleted", "deleted", ["TIM HORTONS"]),
            ("filter-deleted", "all", sorted([V60, V61, XSS, "WALMART", "LOBLAWS",
                                              "TIM HORTONS"])),
        ]
        active = sorted([V60, V61, XSS, "WALMART", "LOBLAWS"])
        with App("grid_filters", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertEqual(page.vendor_titles(), active)
            self.assertEqual(page.text("tx-count"), "5")
            for picker, value, expected in cases:
                with self.subTest(picker=picker, value=value):
                    page.filter(picker, value)
                    self.assertEqual(page.vendor_titles(), expected)
                    self.assertEqual(page.text("tx-count"), str(len(expected)))
                    page.clear_filters()
                    self.assertEqual(page.vendor_titles(), active)
                    self.assertEqual(page.js("return STATE.filters;"), {
                        "portal": "", "account": "", "last4": "", "category": "",
                        "deleted": "active"})
                    self.assertEqual(page.el(picker).get_attribute("value"),
                                     "active" if picker == "filter-deleted" else "")

            # The same entry again after a clear still applies (WebKit only reports a choice
            # that differs from the previous one, whatever the page selected in between).
            page.filter("filter-deleted", "all")
            page.clear_filters()
            page.filter("filter-deleted", "all")
            self.assertIn("TIM HORTONS", page.vendor_titles())
            idx = page.headers().index("Vendor")
            deleted_row = [r for r in page.rows() if r[idx] == "TIM HORTONS"][0]
            self.assertEqual(deleted_row[page.headers().index("Actions")], "deleted")
            page.js("document.getElementById('tx-section').scrollIntoView();")
            page.shot("include-deleted")

    def test_a_remembered_portal_the_next_month_lacks_empties_the_grid(self):
        with App("grid_portal_memory", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            page.view("2025-09")
            portals = page.options("filter-portal")
            self.assertEqual(portals[0], ["", "All portals"])
            self.assertIn(["plaid", "Tangerine (via Plaid)"], portals)
            # By label in the page's own collation, not by the raw portal value.
            labels = [label for _, label in portals[1:]]
            self.assertEqual(labels, page.js(
                "return arguments[0].slice().sort((a, b) => a.localeCompare(b));", labels))
            page.filter("filter-portal", "plaid")
            self.assertEqual(page.vendor_titles(), sorted(["TIM HORTONS #123", "PAYROLL"]))
            self.assertEqual(set(page.column("Portal")), {"Tangerine (via Plaid)"})

            page.view("2025-10")
            self.assertEqual(page.text("tx-count"), "0")
            self.assertEqual(page.vendor_titles(), [])
            self.assertEqual(page.shown_option("filter-portal"), "All portals")
            self.assertEqual(page.js("return STATE.filters.portal;"), "plaid")

            page.clear_filters()
            self.assertEqual(page.text("tx-count"), "5")

    def test_the_month_column_shows_only_in_aggregates(self):
        with App("grid_month_column", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertNotIn("Month", page.headers())
            page.view("all")
            self.assertEqual(page.headers()[:2], ["Month", "Date"])
            self.assertEqual(set(page.column("Month")), {"2025-09", "2025-10"})
            self.assertEqual(set(page.column("Actions")), {"read-only"})
            page.filter("filter-deleted", "all")
            self.assertEqual(page.headers()[0], "Month")
            page.clear_filters()
            self.assertEqual(page.headers()[0], "Month")
            page.view("2025")
            self.assertEqual(page.headers()[0], "Month")
            page.view("2025-09")
            self.assertNotIn("Month", page.headers())

    def test_vendor_texts_are_cut_after_sixty_characters(self):
        with App("grid_vendor_cut", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            page.grid_ready()
            cells = dict(page.js(
                "return [...document.querySelectorAll('#tx-grid tbody span.vendor-text')]"
                ".map(s => [s.title, s.textContent]);"))
            self.assertEqual(cells[V60], V60)
            self.assertEqual(cells[V61], "B" * 58 + "…")

    def test_every_data_text_shows_as_text_and_runs_nothing(self):
        with App("grid_escaping", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            page.filter("filter-deleted", "all")
            idx = page.headers()
            (row,) = [r for r in page.rows() if r[idx.index("Vendor")] == XSS]
            for column in ("Vendor", "Portal", "Account", "Category", "Subcategory"):
                self.assertEqual(row[idx.index(column)], XSS, column)
            for picker in ("filter-portal", "filter-account", "filter-category"):
                self.assertIn([XSS, XSS], page.options(picker), picker)
            page.view("all")
            self.assertEqual(page.js("return document.querySelectorAll('img').length;"), 0)
            self.assertEqual(app.alerts(), [])
            page.shot("escaped-texts")


if __name__ == "__main__":
    unittest.main()
