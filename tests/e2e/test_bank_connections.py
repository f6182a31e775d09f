"""Bank connections on the real program: the header buttons and cogs, SimpleFIN and Plaid setup,
linking through a stand-in Link library, syncs, the manage dialogs and disconnecting, against
loopback stand-ins of the two services, the real Secret Service and the real month processor."""

import calendar
import json
import tempfile
import unittest
from pathlib import Path

from bank_standins import (ACCESS_TOKEN, CLIENT_ID, SECRET, PlaidStandIn, SimpleFinStandIn,
                           plaid_transaction)
from harness import App, import_statements
from link_standin import LinkCdnProxy

HOSTILE = "<img src=x onerror=alert(1)>"
POSTED = calendar.timegm((2026, 11, 20, 12, 0, 0))


class BankPage:
    def __init__(self, app):
        self.app = app

    def click(self, element_id):
        self.app.js("document.getElementById(arguments[0]).click()", element_id)

    def text(self, element_id):
        return self.app.js("return document.getElementById(arguments[0]).textContent", element_id)

    def wait_text(self, element_id, expected, timeout=60):
        return self.app.wait_js(
            "const e = document.getElementById(arguments[0]);"
            "return e && e.textContent.includes(arguments[1]) && e.textContent", timeout,
            element_id, expected)

    def wait_toast(self, expected, timeout=90):
        # Toasts hide after 2.2 s; every text shown is kept by the observer set up at boot.
        return self.app.wait_js(
            "return (window.__e2eToasts || []).find(t => t.includes(arguments[0]))", timeout,
            expected)

    def is_open(self, modal_id):
        return self.app.js("return document.getElementById(arguments[0]).classList.contains('open')",
                           modal_id)

    def button(self, element_id):
        return self.app.js("const b = document.getElementById(arguments[0]);"
                           "return {text: b.textContent, title: b.title, hidden: b.hidden}",
                           element_id)

    def type(self, element_id, text):
        field = self.app.driver.find_element("id", element_id)
        field.clear()
        if text:
            field.send_keys(text)

    def storage(self):
        return self.app.js("return JSON.stringify(Object.assign({}, localStorage))")

    def boot(self):
        self.app.wait_js("return document.getElementById('btn-plaid') !== null")
        self.app.wait_js("return typeof refreshAggregatorButtons === 'function'")
        self.app.wait_js("return document.getElementById('status-pill').textContent !== 'loading…'")
        self.app.js("""
            window.__e2eToasts = [];
            const toast = document.getElementById('toast');
            new MutationObserver(() => window.__e2eToasts.push(toast.textContent))
              .observe(toast, {childList: true, characterData: true, subtree: true});""")


def data_folder(root):
    return import_statements(Path(root) / "data", [])


class SimpleFin(unittest.TestCase):
    def test_connect_pull_manage_and_disconnect(self):
        service = SimpleFinStandIn(transactions=[
            {"id": "s-1", "posted": POSTED, "amount": "-18.75", "description": "BAKERY"}])
        with tempfile.TemporaryDirectory() as root, \
                App("simplefin", data_folder=data_folder(root)) as app:
            page = BankPage(app)
            page.boot()
            self.assertEqual(page.button("btn-simplefin")["text"], "Connect to SimpleFIN")
            self.assertTrue(page.button("btn-simplefin-cog")["hidden"])

            page.click("btn-simplefin")
            app.wait_js("return document.getElementById('simplefin-setup-modal')"
                        ".classList.contains('open')")
            page.type("simplefin-token", "   ")
            page.click("simplefin-save")
            page.wait_text("simplefin-status", "Paste your setup token first.")
            self.assertEqual(service.calls, [])

            page.type("simplefin-token", "not base64 at all!")
            page.click("simplefin-save")
            failed = page.wait_text("simplefin-status", "Failed: ")
            self.assertTrue(page.is_open("simplefin-setup-modal"), failed)
            app.screenshot("setup-failed")

            page.type("simplefin-token", service.token())
            page.click("simplefin-save")
            page.wait_toast("SimpleFIN connected — pulled 1 institution(s): 2026-11")
            self.assertFalse(page.is_open("simplefin-setup-modal"))
            app.wait_js("return document.getElementById('btn-simplefin').textContent"
                        " === 'Pull data from SimpleFIN'")
            self.assertFalse(page.button("btn-simplefin-cog")["hidden"])
            self.assertIn("2026-11", app.js("return Array.from(document.querySelectorAll("
                                            "'#month-picker option')).map(o => o.value)"))
            app.screenshot("connected")

            page.click("btn-simplefin")
            page.wait_toast("SimpleFIN sync done — ")
            logs = json.loads(app.js("return localStorage.getItem('dkt_logs_v1')"))
            self.assertEqual(logs[-1]["kind"], "simplefin_sync")
            self.assertTrue(logs[-1]["ok"])

            # The bridge says a connection needs the user: the toast and a banner quote it.
            said = 'Test Credit Union: connection needs attention <b>now</b>'
            service.errors = [said]
            page.click("btn-simplefin")
            page.wait_toast('SimpleFIN sync done — 2026-11 — SimpleFIN says: "' + said + '"')
            banner = page.wait_text("error-box", "SimpleFIN reported a problem")
            self.assertIn('"' + said + '"', banner)
            app.screenshot("bridge-errors")
            service.errors = []
            page.click("btn-simplefin")
            app.wait_js("return (window.__e2eToasts || []).filter("
                        "t => t === 'SimpleFIN sync done — 2026-11').length >= 2", 90)
            self.assertTrue(app.js("return document.getElementById('error-box').hidden"))

            page.click("btn-simplefin-cog")
            page.wait_text("simplefin-list", "Test Credit Union")
            self.assertIn("Accounts: Chequing", page.text("simplefin-list"))
            app.screenshot("manage")

            # Enter and Escape answer no, as the No button does.
            self.assertEqual(app.answer_with_keys(lambda: page.click("simplefin-disconnect"),
                                                  picture="disconnect"), [False, False])
            self.assertTrue(page.is_open("simplefin-manage-modal"))
            app.answer_confirm(False)
            page.click("simplefin-disconnect")
            app.wait_dialogs()
            self.assertTrue(page.is_open("simplefin-manage-modal"))
            app.answer_confirm(True)
            page.click("simplefin-disconnect")
            page.wait_toast("SimpleFIN disconnected")
            app.wait_js("return document.getElementById('btn-simplefin').textContent"
                        " === 'Connect to SimpleFIN'")

            stored = page.storage()
            for secret in (service.PASSWORD, service.token()):
                self.assertNotIn(secret, stored)
        service.close()


class Plaid(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cdn = LinkCdnProxy()

    @classmethod
    def tearDownClass(cls):
        cls.cdn.close()

    def open_app(self, root, service):
        env = dict(service.env(), **self.cdn.env())
        return App(self._testMethodName, data_folder=data_folder(root), env=env,
                   capabilities=self.cdn.capabilities())

    def save_credentials(self, page, secret):
        page.click("btn-plaid")
        page.app.wait_js("return document.getElementById('plaid-setup-modal')"
                         ".classList.contains('open')")
        page.type("plaid-client-id", CLIENT_ID)
        page.type("plaid-secret", secret)
        page.app.js("document.getElementById('plaid-env').value = 'sandbox'")
        page.click("plaid-save")

    def test_setup_link_sync_disconnect_and_reset(self):
        service = PlaidStandIn(pages=[
            {"added": [plaid_transaction("p-1", "2026-11-03", 42.5, "GROCER"),
                       plaid_transaction("p-2", "2026-10-28", 12.0, "CAFE")],
             "modified": [], "removed": []},
            {"added": [plaid_transaction("p-3", "2026-11-09", 7.25, "BAKERY")],
             "modified": [], "removed": [{"transaction_id": "p-2"}]}])
        with tempfile.TemporaryDirectory() as root, self.open_app(root, service) as app:
            page = BankPage(app)
            page.boot()
            self.assertEqual(page.button("btn-plaid")["text"], "Connect to Plaid")

            self.save_credentials(page, "")
            page.wait_text("plaid-status", "Both client_id and secret are required.")
            page.type("plaid-client-id", CLIENT_ID)
            page.type("plaid-secret", "wrong-secret")
            page.click("plaid-save")
            page.wait_text("plaid-status", "Failed: invalid client_id or secret provided")
            app.screenshot("setup-failed")

            page.type("plaid-secret", SECRET)
            page.click("plaid-save")
            page.wait_text("plaid-status", "Credentials verified. Click below to choose a bank.")
            self.assertTrue(page.button("plaid-save")["hidden"])
            self.assertFalse(page.button("plaid-choose-bank")["hidden"])

            page.click("plaid-choose-bank")
            app.wait_js("return document.getElementById('fake-link-success') !== null")
            self.assertEqual(app.js("return window.__fakeLinkToken"), "link-sandbox-e2e-token")
            page.click("fake-link-success")
            page.wait_toast("Plaid connected: Test Bank — 2026-10, 2026-11")
            app.wait_js("return document.getElementById('btn-plaid').textContent"
                        " === 'Pull data from Plaid'")
            self.assertFalse(page.button("btn-plaid-cog")["hidden"])
            app.screenshot("linked")

            page.click("btn-plaid")
            page.wait_toast("Plaid sync: +1 added · 0 modified · 1 removed · ")
            logs = json.loads(app.js("return localStorage.getItem('dkt_logs_v1')"))
            self.assertEqual(logs[-1]["kind"], "plaid_sync")

            page.click("btn-plaid-cog")
            page.wait_text("plaid-list", "Test Bank")
            self.assertIn("1 account(s) · Last synced: ", page.text("plaid-list"))
            app.screenshot("manage")
            disconnect = "document.querySelector('.plaid-disconnect').click()"
            self.assertEqual(app.answer_with_keys(lambda: app.js(disconnect),
                                                  picture="disconnect"), [False, False])
            self.assertIn("Test Bank", page.text("plaid-list"))
            app.answer_confirm(True)
            app.js(disconnect)
            page.wait_toast("Bank disconnected")
            page.wait_text("plaid-list", "No banks linked yet.")
            app.wait_js("return document.getElementById('btn-plaid').title"
                        " === 'Credentials saved. Click to choose a bank and connect it.'")

            # Credentials saved, no bank: the button goes straight to linking; the library
            # is not fetched again, and an exit with an error says so.
            page.click("plaid-manage-close")
            page.click("btn-plaid")
            app.wait_js("return document.getElementById('fake-link-error') !== null")
            page.click("fake-link-error")
            page.wait_toast("Plaid Link error: The bank is not answering.")
            self.assertFalse(page.is_open("plaid-link-modal"))
            self.assertEqual(app.js("return window.__fakeLinkLoads"), 1)

            page.click("btn-plaid")
            app.wait_js("return document.getElementById('fake-link-exit') !== null")
            page.click("fake-link-exit")
            app.wait_js("return !document.getElementById('plaid-link-modal')"
                        ".classList.contains('open')")

            # Linked again, "Reset Plaid" in the manage dialog forgets everything.
            page.click("btn-plaid")
            app.wait_js("return document.getElementById('fake-link-success') !== null")
            page.click("fake-link-success")
            page.wait_toast("Plaid connected: Test Bank")
            app.wait_js("return !document.getElementById('btn-plaid-cog').hidden")
            page.click("btn-plaid-cog")
            page.wait_text("plaid-list", "Test Bank")
            self.assertEqual(app.answer_with_keys(lambda: page.click("plaid-reset")),
                             [False, False])
            self.assertTrue(page.is_open("plaid-manage-modal"))
            app.answer_confirm(True)
            page.click("plaid-reset")
            page.wait_toast("Plaid reset — credentials and connections cleared")
            app.wait_js("return document.getElementById('btn-plaid').title.startsWith('Optional.')")

            stored = page.storage()
            for secret in (SECRET, ACCESS_TOKEN):
                self.assertNotIn(secret, stored)
            config = json.dumps(app.config_json())
            self.assertNotIn(SECRET, config)
        service.close()

    def test_service_names_are_shown_as_text(self):
        service = PlaidStandIn(institution=HOSTILE)
        with tempfile.TemporaryDirectory() as root, self.open_app(root, service) as app:
            page = BankPage(app)
            page.boot()
            self.save_credentials(page, SECRET)
            page.wait_text("plaid-status", "Credentials verified.")
            page.click("plaid-choose-bank")
            app.wait_js("return document.getElementById('fake-link-success') !== null")
            page.click("fake-link-success")
            page.wait_toast("Plaid connected: " + HOSTILE)
            page.click("btn-plaid-cog")
            page.wait_text("plaid-list", HOSTILE)
            self.assertEqual(app.js("return document.querySelectorAll('#plaid-list img').length"),
                             0)
            app.screenshot("hostile-name")
            self.assertEqual(app.alerts(), [])
        service.close()


if __name__ == "__main__":
    unittest.main()
