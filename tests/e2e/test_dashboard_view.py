"""Dashboard data view on the real program: boot, month picker, KPI cards, charts, screenshots."""
import os
import re
import tempfile
import unittest

from harness import EXAMPLES, OTHER_BROWSER, App, import_statements
from dashboard_fixtures import category_hue, chase_csv, read_month
from dashboard_page import NBSP2, Dashboard

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Three months over two years; each month's totals give one of the net texts.
KPI_ROWS = [
    ("2024-03-05", "PAYROLL ACME", -1234.50),
    ("2024-03-06", "LOBLAWS", 1000.00),
    ("2024-03-07", "TIM HORTONS", 114.50),
    ("2025-01-10", "PETRO CANADA", 75.10),
    ("2025-02-03", "REFUND DESK", -50.00),
    ("2025-02-04", "WALMART", 50.00),
]

# One month with ten subcategories of distinct sizes: the chart keeps the largest eight.
CHART_ROWS = [
    ("2025-06-01", "TIM HORTONS", 10.00),
    ("2025-06-02", "MCDONALDS", 20.00),
    ("2025-06-03", "UBER EATS", 30.00),
    ("2025-06-04", "LOBLAWS", 40.00),
    ("2025-06-05", "COSTCO WHOLESALE", 50.00),
    ("2025-06-06", "WALMART", 60.00),
    ("2025-06-07", "CANADIAN TIRE", 70.00),
    ("2025-06-08", "HOME DEPOT", 80.00),
    ("2025-06-09", "IKEA", 90.00),
    ("2025-06-10", "WINNERS", 100.00),
]


def joined_page():
    """index.html with its script joined from its files, as the asset build step does."""
    pages = os.path.join(REPO, "pages")
    with open(os.path.join(pages, "index.html"), encoding="utf-8") as f:
        html = f.read()

    def join(match):
        texts = []
        for name in match.group(1).split():
            with open(os.path.join(pages, name), encoding="utf-8") as f:
                texts.append(f.read())
        return "<script>" + "\n".join(texts) + "</script>"

    return re.sub(r'<script data-join="([^"]*)"></script>', join, html)


def hue_of(hsla):
    return int(hsla[len("hsla("):].split(",")[0])


class BootTest(unittest.TestCase):
    def test_empty_folder_shows_the_empty_state(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"), [])
            with App("empty_state", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                self.assertEqual(page.text("status-pill"), "no data")
                self.assertEqual(page.options("month-picker"), [])
                self.assertTrue(page.visible("empty-state"))
                self.assertFalse(page.visible("dashboard-content"))
                self.assertIn("No statements yet", page.text("empty-state"))
                self.assertEqual(page.text("app-version"), "v0.1.7")
                for width in (1280, 800):
                    page.shot(f"empty-state-{width}", width)

    def test_opened_outside_the_app_the_page_says_the_bridge_is_missing(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"), [])
            with App("bridge_missing", data_folder=data, **OTHER_BROWSER) as app:
                # The page as it stands on disk, opened from a file: no bridge is given there.
                page_file = os.path.join(tmp, "index.html")
                with open(page_file, "w", encoding="utf-8") as f:
                    f.write(joined_page())
                app.driver.get("file://" + page_file)
                page = Dashboard(app)
                app.wait_js("return document.getElementById('status-pill').textContent"
                            " === 'error';")
                banners = page.banners()
                self.assertEqual(len(banners), 1)
                self.assertIn("command bridge is not available", banners[0])
                self.assertIn("inside the Ducatly app", banners[0])
                self.assertFalse(page.visible("dashboard-content"))
                self.assertFalse(page.visible("empty-state"))

    def test_a_bundle_that_cannot_be_shown_gives_a_banner_and_the_error_pill(self):
        deep = "[" * 100000 + "]" * 100000
        cases = [
            ('{"categories": {"categories": [], "x": ', "syntax error while parsing value"),
            ('{"categories": {"version": 1}, "months": [{"month": "2025-01"}]}',
             "The dashboard bundle has no category list."),
            # Read at every start: a bundle nested this deep must not take the window down.
            ('{"categories": {}, "months": [' + deep + "]}",
             "Maximum nesting depth exceeded at line 1 column 542"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"), [])
            for number, (text, message) in enumerate(cases):
                with self.subTest(message=message):
                    with open(os.path.join(data, "dashboard_data.json"), "w") as f:
                        f.write(text)
                    with App("bad_bundle", data_folder=data) as app:
                        page = Dashboard(app)
                        app.wait_js("return document.getElementById('status-pill')"
                                    ".textContent === 'error';")
                        (banner,) = page.banners()
                        self.assertIn(message, banner)
                        self.assertFalse(page.visible("dashboard-content"))
                        self.assertFalse(page.visible("empty-state"))
                        # The program lives on and still answers the page.
                        self.assertEqual(app.invoke("app_version"), {"ok": True, "value": "0.1.7"})
                        app.screenshot("bad_bundle_%d" % number)


class MonthViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        files = [chase_csv(os.path.join(cls.tmp.name, "in"), "kpis.csv", KPI_ROWS)]
        cls.data = import_statements(os.path.join(cls.tmp.name, "data"), files)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_picker_offers_all_time_years_of_several_months_and_months_newest_first(self):
        with App("picker_years", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            self.assertEqual(page.options("month-picker"), [
                ["all", "All time"],
                ["2025", "2025 · year"],
                ["2025-02", NBSP2 + "2025-02"],
                ["2025-01", NBSP2 + "2025-01"],
                ["2024-03", NBSP2 + "2024-03"],
            ])
            self.assertEqual(page.js("return STATE.selectedMonth;"), "2025-02")
            self.assertEqual(page.text("status-pill"), "current month · editable")

    def test_kpi_cards_and_pill_for_each_view(self):
        cases = [
            # view, pill, income, expenses, net, net colour class, sub-lines, meta line
            ("2024-03", "frozen · read-only", "$1,234.50", "$1,114.50", "+$120.00", "positive",
             ["1 income tx", "2 expense tx", "3 active tx"], "3 txs · 1 files"),
            ("2025-01", "frozen · read-only", "$0.00", "$75.10", "-$75.10", "negative",
             ["0 income tx", "1 expense tx", "1 active tx"], "1 txs · 1 files"),
            ("2025-02", "current month · editable", "$50.00", "$50.00", "+$0.00", "positive",
             ["1 income tx", "1 expense tx", "2 active tx"], "2 txs · 1 files"),
            ("2025", "aggregate · read-only", "$50.00", "$125.10", "-$75.10", "negative",
             ["1 income tx", "2 expense tx", "3 active tx"], "3 txs · 2 files"),
            ("all", "aggregate · read-only", "$1,284.50", "$1,239.60", "+$44.90", "positive",
             ["2 income tx", "4 expense tx", "6 active tx"], "6 txs · 3 files"),
        ]
        with App("kpis", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            for view, pill, income, expense, net, tone, subs, meta in cases:
                with self.subTest(view=view):
                    page.view(view)
                    self.assertEqual(page.text("status-pill"), pill)
                    self.assertEqual(page.text("kpi-income"), income)
                    self.assertEqual(page.text("kpi-expense"), expense)
                    self.assertEqual(page.text("kpi-net"), net)
                    self.assertEqual(
                        page.js("return getComputedStyle(document.getElementById('kpi-net'))"
                                ".color;"),
                        "rgb(28, 110, 58)" if tone == "positive" else "rgb(177, 59, 59)")
                    self.assertEqual(
                        [page.text(i) for i in
                         ("kpi-income-sub", "kpi-expense-sub", "kpi-net-sub")], subs)
                    self.assertEqual(page.text("meta-counts"), meta)
                    aggregate = view in ("2025", "all")
                    self.assertEqual(page.visible("recon-card"), not aggregate)
                    self.assertEqual(page.visible("btn-delete-month"), not aggregate)

    def test_screenshots_of_a_month_a_year_and_all_time(self):
        with App("month_year_all", data_folder=self.data) as app:
            page = Dashboard(app)
            page.booted()
            # The chart cards side by side at 800 px, in one column below 760 px.
            for view in ("2025-02", "2025", "all"):
                page.view(view)
                page.shot(f"{view}-1280", 1280)
                self.assertEqual(len(set(page.shot(f"{view}-800", 800))), 2, view)
            one_column = page.shot("all-740", 740)
            self.assertEqual((len(one_column), len(set(one_column))), (2, 1))


class ChartTest(unittest.TestCase):
    def test_one_month_picker_and_chart_colours_and_top_eight(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"), [chase_csv(os.path.join(tmp, "in"), "june.csv",
                                                     CHART_ROWS)])
            summary = read_month(data, "2025-06")["summary"]
            self.assertGreater(len(summary["by_subcategory"]), 8)
            with App("charts", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                self.assertEqual(page.options("month-picker"), [["2025-06", NBSP2 + "2025-06"]])

                doughnut = page.js(
                    "const c = STATE.catChart; return [c.data.labels,"
                    " c.data.datasets[0].backgroundColor, c.data.datasets[0].data];")
                # The program hands the page every object's keys in byte order.
                self.assertEqual(doughnut[0], sorted(summary["by_category"]))
                self.assertEqual(doughnut[2], [summary["by_category"][k] for k in doughnut[0]])
                for label, colour in zip(doughnut[0], doughnut[1]):
                    self.assertEqual(colour, f"hsla({category_hue(label)}, 55%, 55%, 0.85)")

                bars = page.js("const c = STATE.subChart; return [c.data.labels,"
                               " c.data.datasets[0].backgroundColor];")
                ranked = sorted(sorted(summary["by_subcategory"].items()), key=lambda kv: -kv[1])
                self.assertEqual(bars[0], [k for k, _ in ranked[:8]])
                by_category = dict(zip(doughnut[0], doughnut[1]))
                for label, colour in zip(*bars):
                    category = label.split(" / ")[0]
                    self.assertEqual(colour, f"hsla({category_hue(category)}, 55%, 55%, 0.8)")
                    self.assertEqual(hue_of(colour), hue_of(by_category[category]))
                page.shot("charts")



class DemoFolderTest(unittest.TestCase):
    def test_the_demo_folder_on_the_dashboard(self):
        # The README's picture: the sample statements imported as scripts/demo does.
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"), sorted(EXAMPLES.iterdir()))
            with App("readme", data_folder=data) as app:
                page = Dashboard(app)
                page.booted()
                self.assertEqual([v for v, _ in page.options("month-picker")],
                                 ["all", "2025", "2025-11", "2025-10"])
                page.view("2025-10")
                self.assertEqual(page.text("recon-count"), "1")
                page.shot("dashboard")


if __name__ == "__main__":
    unittest.main()
