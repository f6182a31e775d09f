"""The guided tour and the help page on the real program."""

import shutil
import tempfile
import unittest
from pathlib import Path

from harness import App, import_statements
from processing_page import CHASE, click, wait_booted, wait_for, wait_quiet

TITLES = ["1. Process new statements", "2. Review and edit transactions", "3. Browse history"]


def tooltip(app):
    """The tour's tooltip now shown: title, counter, next button text and both rectangles."""
    return app.js("""
      const tip = document.querySelector('.tour-tooltip');
      const hl = document.querySelector('.tour-highlight');
      if (!tip || tip.style.visibility !== 'visible') return null;
      const r = (el) => { const b = el.getBoundingClientRect();
                          return {left: b.left, top: b.top, width: b.width, height: b.height}; };
      return {title: tip.firstChild.textContent, counter: tip.querySelector('span').textContent,
              next: tip.querySelector('.tour-next').textContent, tip: r(tip), highlight: r(hl),
              window: [innerWidth, innerHeight]};
    """)


def wait_tooltip(app, title):
    return app.wait_js("const t = document.querySelector('.tour-tooltip');"
                       "return t && t.style.visibility === 'visible' &&"
                       " t.firstChild.textContent === arguments[0];", 30, title)


def target_rect(app, step):
    return app.js("const b = document.querySelector(`[data-tour-step='${arguments[0]}']`)"
                  ".getBoundingClientRect(); return {left: b.left, top: b.top, width: b.width,"
                  " height: b.height};", step)


class TourTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dkt-tour-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.data = import_statements(self.tmp / "data", [CHASE])

    def test_shown_once_then_fresh_install_brings_it_back(self):
        home = self.tmp / "home"
        with App("tour_once", data_folder=self.data, home=home, tour_seen=False) as app:
            wait_booted(app)
            for n, (title, step) in enumerate(zip(TITLES, ["process", "table", "months"]), 1):
                wait_tooltip(app, title)
                shown = tooltip(app)
                self.assertEqual((f"{n} of 3", "Done" if n == 3 else "Next →"),
                                 (shown["counter"], shown["next"]))
                target = target_rect(app, step)
                self.assertEqual({"left": target["left"] - 6, "top": target["top"] - 6,
                                  "width": target["width"] + 12,
                                  "height": target["height"] + 12}, shown["highlight"])
                app.screenshot(f"tour-step-{n}")
                app.js("document.querySelector('.tour-next').click()")
            wait_for(lambda: app.config_json()["tour_seen"] is True)
            self.assertIsNone(tooltip(app))
        with App("tour_not_again", data_folder=self.data, home=home) as app:
            wait_booted(app)
            wait_quiet(1.5)
            self.assertIsNone(tooltip(app))
            click(app, "btn-reset")
            click(app, "reset-wipe")
            wait_tooltip(app, TITLES[0])
            self.assertFalse(app.config_json()["tour_seen"])

    def test_skip_on_step_two_marks_it_seen(self):
        with App("tour_skip", data_folder=self.data, tour_seen=False) as app:
            wait_booted(app)
            wait_tooltip(app, TITLES[0])
            app.js("document.querySelector('.tour-next').click()")
            wait_tooltip(app, TITLES[1])
            app.js("document.querySelector('.tour-skip').click()")
            wait_for(lambda: app.config_json()["tour_seen"] is True)
            wait_quiet()
            self.assertEqual(0, app.js("return document.querySelectorAll("
                                       "'.tour-tooltip, .tour-highlight').length"))

    def test_placement_near_the_window_edges(self):
        margin = 12
        cases = [
            ("room below: below", "top:100px;left:300px",
             lambda t, r, w: t["top"] == r["top"] + r["height"] + margin),
            ("near the bottom: flips above", "bottom:20px;left:300px",
             lambda t, r, w: t["top"] + t["height"] == r["top"] - margin),
            ("near the right edge: kept inside", "top:100px;right:0",
             lambda t, r, w: t["left"] + t["width"] == w[0] - margin),
            ("fits neither side: held at the bottom margin", "top:150px;left:300px;height:560px",
             lambda t, r, w: t["top"] + t["height"] == w[1] - margin),
        ]
        with App("tour_placement", data_folder=self.data, tour_seen=False) as app:
            wait_booted(app)
            wait_tooltip(app, TITLES[0])
            for label, css, holds in cases:
                with self.subTest(label):
                    app.js("document.querySelectorAll('.tour-tooltip, .tour-highlight')"
                           ".forEach((e) => e.remove());"
                           "const b = document.querySelector(\"[data-tour-step='process']\");"
                           "b.style.cssText = 'position:fixed;' + arguments[0];"
                           "window.startTourIfUnseen();", css)
                    wait_tooltip(app, TITLES[0])
                    shown = tooltip(app)
                    rect = target_rect(app, "process")
                    app.screenshot("placement-" + label.split(":")[0].replace(" ", "-"))
                    self.assertTrue(holds(shown["tip"], rect, shown["window"]),
                                    (shown, rect))

    def test_step_two_on_a_dashboard_without_data(self):
        empty = import_statements(self.tmp / "empty", [])
        with App("tour_no_data", data_folder=empty, tour_seen=False) as app:
            wait_booted(app)
            wait_tooltip(app, TITLES[0])
            app.js("document.querySelector('.tour-next').click()")
            wait_tooltip(app, TITLES[1])
            shown = tooltip(app)
            self.assertEqual({"left": -6, "top": -6, "width": 12, "height": 12},
                             shown["highlight"])
            self.assertEqual((12, 12), (shown["tip"]["left"], shown["tip"]["top"]))
            app.screenshot("tour-step-2-no-data")


class HelpTest(unittest.TestCase):
    def test_help_page_and_back_to_the_dashboard(self):
        tmp = Path(tempfile.mkdtemp(prefix="dkt-help-"))
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        data = import_statements(tmp / "data", [CHASE])
        with App("help_page", data_folder=data) as app:
            wait_booted(app)
            click(app, "btn-help")
            app.wait_js("return document.title === 'Help — Ducatly'")
            self.assertEqual("dkt://app/help.html", app.driver.current_url)
            self.assertEqual("Help & Quick Reference", app.js("return document.querySelector('h1')"
                                                              ".textContent"))
            app.screenshot("help")
            app.js("document.querySelector(\"a[href^='https://dashboard.plaid.com']\").click()")
            wait_for(lambda: app.opened_urls())
            self.assertEqual(["https://dashboard.plaid.com/signup"], app.opened_urls())
            app.js("document.querySelector('a.back').click()")
            app.wait_js("return location.href === 'dkt://app/index.html'")
            wait_booted(app)
            self.assertEqual("2025-11", app.js("return document.getElementById('month-picker')"
                                               ".value"))


if __name__ == "__main__":
    unittest.main()
