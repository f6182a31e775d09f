"""A data folder whose drive is not there, on the real program: the boot, Refresh and Reset data
say so as they say other failures, and the fresh install still forgets the settings."""
import os
import tempfile
import unittest
from pathlib import Path

from harness import IDENTIFIER, App, import_statements
from dashboard_fixtures import chase_csv, month_doc_path
from dashboard_page import Dashboard

ROWS = [
    ("2025-01-10", "PETRO CANADA", 75.10),
    ("2025-02-04", "WALMART", 50.00),
]


def missing(folder):
    return (f"data folder {folder} is missing: reconnect the drive it is on, or choose the "
            "folder again")


def banner_shown(app):
    app.wait_js("return document.querySelectorAll('#error-box .banner').length > 0;")


def reset_fails(test, app, page, folder):
    """Reset data, answered with the missing folder in an error toast; pictured as "reset"."""
    page.click("btn-reset")
    page.click("reset-confirm")
    told = "Reset failed: " + missing(folder)
    test.assertEqual(page.wait_toast(told), [told, True])
    app.screenshot("reset")


class DriveNotMountedAtStartTest(unittest.TestCase):
    def test_the_boot_says_the_folder_is_missing_and_makes_none(self):
        with tempfile.TemporaryDirectory() as tmp:
            # The drive's mount point went with it.
            media = Path(tmp) / "media"
            media.mkdir()
            folder = media / "usb-drive" / "Ducatly"
            with App("missing_folder_boot", data_folder=folder) as app:
                app.resize(1280, 820)
                page = Dashboard(app)
                banner_shown(app)
                self.assertEqual(page.banners(), ["Startup failed: " + missing(folder)])
                self.assertEqual(page.text("status-pill"), "loading…")
                self.assertFalse(page.visible("empty-state"))
                self.assertFalse(page.visible("dashboard-content"))
                self.assertEqual(os.listdir(media), [])
                self.assertEqual(app.config_json()["data_folder"], str(folder))
                app.screenshot("boot")

                reset_fails(self, app, page, folder)
                self.assertEqual(os.listdir(media), [])


def offer(page):
    """The boot's offer under the banner: its text and buttons, or None."""
    return page.js("const o = document.querySelector('#error-box .banner-offer');"
                   "return o && [o.textContent, [...o.querySelectorAll('button')]"
                   ".map(b => b.id)];")


class NamedFolderNotThereTest(unittest.TestCase):
    """A mount point whose drive is away looks like a folder newly named in the settings: the
    boot makes the folder only when the user asks, and with none named prepares the default."""

    def test_the_boot_makes_a_named_folder_only_when_asked(self):
        with tempfile.TemporaryDirectory() as tmp:
            mount = Path(tmp) / "mnt"
            mount.mkdir()
            folder = mount / "data"
            with App("missing_folder_offer", data_folder=folder, first_run_done=False) as app:
                app.resize(1280, 820)
                page = Dashboard(app)
                banner_shown(app)
                self.assertEqual(page.banners(), ["Startup failed: " + missing(folder)])
                self.assertEqual(offer(page), [
                    "Is it a new folder? Make it there anew Or start afresh: Fresh install…",
                    ["btn-make-folder", "btn-offer-fresh"]])
                self.assertFalse(page.visible("empty-state"))
                self.assertEqual(os.listdir(mount), [])
                self.assertEqual(app.config_json()["first_run_done"], False)
                app.screenshot("offer")
                app.resize(740, 800)
                app.screenshot("offer-narrow")
                app.resize(1280, 800)

                # "Fresh install…" leads to the dialog that holds it; cancelled, nothing moves.
                page.click("btn-offer-fresh")
                self.assertTrue(page.visible("reset-modal"))
                self.assertTrue(page.visible("reset-wipe"))
                page.click("reset-cancel")
                self.assertEqual(os.listdir(mount), [])

                page.click("btn-make-folder")
                page.booted()
                self.assertEqual(page.text("status-pill"), "no data")
                self.assertTrue(page.visible("empty-state"))
                self.assertIn("No statements yet", page.text("empty-state"))
                self.assertEqual(page.banners(), [])
                self.assertIsNone(offer(page))
                self.assertEqual(sorted(os.listdir(folder)),
                                 [".dkt-lock", "categories.json", "category_cache.json",
                                  "portals.json", "processed", "raw"])
                config = app.config_json()
                self.assertEqual((config["data_folder"], config["first_run_done"]),
                                 (str(folder), True))
                app.screenshot("made")

    def test_with_no_folder_named_the_first_start_prepares_the_default_one(self):
        with App("missing_folder_none_named") as app:
            page = Dashboard(app)
            page.booted()
            self.assertEqual(page.text("status-pill"), "no data")
            self.assertTrue(page.visible("empty-state"))
            self.assertEqual(page.banners(), [])
            self.assertIsNone(offer(page))
            default = app.home / ".local" / "share" / IDENTIFIER / "data"
            self.assertEqual(app.config_json()["data_folder"], str(default))
            self.assertTrue((default / "portals.json").exists())
            app.screenshot("default")


class DrivePulledWhileOpenTest(unittest.TestCase):
    def test_refresh_and_reset_say_it_is_missing_and_the_fresh_install_forgets_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = import_statements(os.path.join(tmp, "data"),
                                     [chase_csv(os.path.join(tmp, "in"), "card.csv", ROWS)])
            away = Path(tmp) / "away"
            with App("missing_folder_open", data_folder=data) as app:
                app.resize(1280, 820)
                page = Dashboard(app)
                page.booted()
                self.assertTrue(page.visible("dashboard-content"))
                os.rename(data, away)  # the drive is pulled

                page.click("btn-refresh")
                app.wait_js("return document.getElementById('status-pill').textContent"
                            " === 'error';")
                self.assertEqual(page.banners(), [missing(data)])
                self.assertFalse(page.visible("empty-state"))
                self.assertFalse(page.visible("dashboard-content"))
                app.screenshot("refresh")

                reset_fails(self, app, page, data)
                self.assertFalse(os.path.exists(data))
                self.assertTrue(os.path.exists(month_doc_path(away, "2025-01")))

                # The way to choose afresh: the settings go, the folder on the drive stays.
                page.js("window.__samePage = true;")
                page.click("btn-reset")
                page.click("reset-wipe")
                wiped = "Config wiped — restarting fresh"
                self.assertEqual(page.wait_toast(wiped), [wiped, False])
                app.screenshot("fresh-install")
                app.wait_js("return window.__samePage === undefined"
                            " && typeof STATE !== 'undefined' && STATE.bundle !== null;")
                page.booted()
                self.assertEqual(page.text("status-pill"), "no data")
                self.assertEqual(page.banners(), [])
                default = app.home / ".local" / "share" / IDENTIFIER / "data"
                self.assertEqual(app.config_json()["data_folder"], str(default))
                self.assertTrue((default / "portals.json").exists())
                self.assertFalse(os.path.exists(data))
                self.assertTrue(os.path.exists(month_doc_path(away, "2025-01")))
                app.screenshot("after-fresh-install")


if __name__ == "__main__":
    unittest.main()
