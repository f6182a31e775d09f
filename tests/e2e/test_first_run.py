"""The first-run wizard on the real program, its folder picker answered by the fake zenity."""

import shutil
import tempfile
import unittest
from pathlib import Path

from harness import OTHER_BROWSER, App
from processing_page import click, wait_for, wait_quiet

WIZARD = "dkt://app/first-run.html"


def state(app):
    return app.js("""
      const el = (id) => document.getElementById(id);
      return {step1: !el('step-1').hidden, step2: !el('step-2').hidden,
              selected: el('selected').hidden ? null : el('selected-path').textContent,
              error: el('wizard-error').hidden ? null : el('wizard-error').textContent,
              use: [el('use-folder').textContent, el('use-folder').disabled]};
    """)


class WizardTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="dkt-wizard-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def open_wizard(self, app):
        app.driver.get(WIZARD)
        app.wait_js("return document.title === 'Ducatly — Welcome (Beta)'")

    def test_folder_flow_stores_the_folder_and_opens_the_dashboard(self):
        chosen = self.tmp / "My Ducatly"
        chosen.mkdir()
        with App("wizard_flow") as app:
            self.open_wizard(app)
            self.assertEqual({"step1": True, "step2": False, "selected": None, "error": None,
                              "use": ["Use this folder →", True]}, state(app))
            app.screenshot("step-1")
            click(app, "get-started")
            click(app, "back")
            self.assertTrue(state(app)["step1"])
            click(app, "get-started")
            click(app, "use-folder")
            self.assertEqual(WIZARD, app.driver.current_url)

            app.zenity_script([str(chosen)])
            click(app, "pick-folder")
            app.wait_js("return !document.getElementById('selected').hidden")
            self.assertEqual({"step1": False, "step2": True, "selected": str(chosen),
                              "error": None, "use": ["Use this folder →", False]}, state(app))
            self.assertEqual(["--file-selection", "--directory"], app.zenity_calls()[-1][:2])

            app.zenity_script([], status=1)
            click(app, "pick-folder")
            wait_for(lambda: len(app.zenity_calls()) == 2)
            wait_quiet()
            self.assertEqual(str(chosen), state(app)["selected"])
            app.screenshot("step-2-selected")

            click(app, "use-folder")
            app.wait_js("return location.href === 'dkt://app/index.html'")
            config = app.config_json()
            self.assertEqual((str(chosen), True), (config["data_folder"], config["first_run_done"]))
            for name in ["raw", "processed", "categories.json", "category_cache.json",
                         "portals.json"]:
                self.assertTrue((chosen / name).exists(), name)

    def test_a_folder_that_became_a_file_is_refused(self):
        chosen = self.tmp / "statements"
        chosen.mkdir()
        with App("wizard_not_a_directory") as app:
            wait_for(lambda: app.config_json() is not None)  # the dashboard's start-up wrote it
            before = app.config_json()
            self.open_wizard(app)
            click(app, "get-started")
            app.zenity_script([str(chosen)])
            click(app, "pick-folder")
            app.wait_js("return !document.getElementById('selected').hidden")
            chosen.rmdir()
            chosen.write_text("not a folder")
            click(app, "use-folder")
            app.wait_js("return !document.getElementById('wizard-error').hidden")
            self.assertEqual({"step1": False, "step2": True, "selected": str(chosen),
                              "error": f"not a directory: {chosen}",
                              "use": ["Use this folder →", False]}, state(app))
            self.assertEqual(WIZARD, app.driver.current_url)
            self.assertEqual(before, app.config_json())
            wait_quiet(0.5)  # lets the window paint the error before the picture
            app.screenshot("not-a-directory")

    def test_opened_outside_the_program(self):
        page = self.tmp / "first-run.html"
        with App("wizard_outside") as app:
            page.write_text(app.driver.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch(arguments[0]).then((r) => r.text()).then(done, (e) => done(String(e)));",
                WIZARD))
        # The program's window shows none but its own pages, so another browser opens the copy.
        with App("wizard_outside", **OTHER_BROWSER) as app:
            app.driver.get(page.as_uri())
            app.wait_js("return document.title === 'Ducatly — Welcome (Beta)'")
            self.assertFalse(app.js("return !!window.__DKT__ || !!window.__DKT_INTERNALS__"))
            click(app, "get-started")
            click(app, "pick-folder")
            app.wait_js("return !document.getElementById('wizard-error').hidden")
            self.assertEqual("This page must be opened from the Ducatly app.", state(app)["error"])
            self.assertEqual([], app.zenity_calls())


if __name__ == "__main__":
    unittest.main()
