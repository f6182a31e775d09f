"""The window keeps to its own pages: links and scripts that would take the dashboard to
another site send web addresses to the user's browser and leave the dashboard in place, other
schemes go nowhere, and a page of another site that frames the dashboard gets no bridge."""

import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from selenium.webdriver.common.by import By

from dashboard_fixtures import chase_csv
from dashboard_page import Dashboard
from harness import App, import_statements
from link_standin import LinkCdnProxy

FRAMER_PATH = "/e2e/framer.html"
FRAMER = """<!doctype html><html><head><title>framer</title></head><body>
<p>another site</p><iframe id="inner" src="dkt://app/index.html" width="640" height="400">
</iframe></body></html>"""


class RecordingSite:
    """A loopback site that answers every page and records the paths asked for."""

    def __init__(self):
        self.paths = []
        site = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                site.paths.append(self.path)
                body = b"<!doctype html><title>away</title><p id='away'>another site</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Navigation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = RecordingSite()
        cls.cdn = LinkCdnProxy(pages={FRAMER_PATH: ("text/html", FRAMER)})
        cls.root = tempfile.TemporaryDirectory()
        root = Path(cls.root.name)
        statement = chase_csv(root, "card.csv", [("2026-11-03", "GROCER", 42.5),
                                                 ("2026-11-05", "CAFE", 4.75)])
        data = import_statements(root / "data", [statement])
        cls.app = App("navigation", data_folder=data, env=dict(cls.cdn.env()),
                      capabilities=cls.cdn.capabilities()).__enter__()
        cls.page = Dashboard(cls.app)
        cls.page.booted()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        cls.cdn.close()
        cls.site.close()
        cls.root.cleanup()

    def assert_dashboard_kept(self):
        self.assertEqual(self.app.driver.current_url, "dkt://app/index.html")
        self.assertTrue(self.app.js("return !!document.getElementById('status-pill')"
                                    " && STATE.bundle !== null"))
        reply = self.app.invoke("app_version")
        self.assertTrue(reply["ok"], reply)

    def test_links_and_script_navigations_go_to_the_browser_and_the_dashboard_stays(self):
        link, script = f"{self.site.url}/by-link.html", f"{self.site.url}/by-script.html"
        self.app.js("""
            const a = document.createElement('a');
            a.id = 'away-link'; a.href = arguments[0]; a.textContent = 'away';
            document.body.prepend(a);""", link)
        self.app.driver.find_element(By.ID, "away-link").click()
        self.app.js("location.href = arguments[0];", script)
        for refused in ("mailto:help@example.org", "file:///etc/passwd",
                        "data:text/html,<p id='away'>x</p>"):
            self.app.js("location.assign(arguments[0]);", refused)
        deadline = time.monotonic() + 10
        while len(self.app.opened_urls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertEqual(self.app.opened_urls(), [link, script])
        self.assertEqual(self.site.paths, [], "the window itself fetched the other site")
        self.assert_dashboard_kept()
        self.app.js("document.getElementById('away-link').remove();")
        self.app.screenshot("after-navigations")

    def test_a_page_of_another_site_that_frames_the_dashboard_gets_no_bridge(self):
        # The linking widget's host is the one other site the dashboard may frame.
        self.app.js("""
            const f = document.createElement('iframe');
            f.id = 'framer'; f.src = arguments[0]; f.width = 700; f.height = 460;
            document.body.prepend(f);""", "https://cdn.plaid.com" + FRAMER_PATH)
        driver = self.app.driver
        try:
            driver.switch_to.frame(driver.find_element(By.ID, "framer"))
            self.app.wait_js("return document.title === 'framer'"
                             " && document.readyState === 'complete'", 10)
            outer = self.app.js("return [typeof window.__DKT__, typeof window.__DKT_INTERNALS__]")
            self.assertEqual(outer, ["undefined", "undefined"])
            refused = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const h = window.webkit && window.webkit.messageHandlers
                    && window.webkit.messageHandlers.dkt;
                if (!h) return done('no handler');
                h.postMessage(JSON.stringify({token: 'guessed', cmd: 'get_config'}))
                  .then((text) => done(text), (e) => done('error ' + e));""")
            self.assertTrue(refused == "no handler" or "refused" in refused, refused)

            driver.switch_to.frame(driver.find_element(By.ID, "inner"))
            time.sleep(1)
            inner = self.app.js("return {bridge: typeof window.__DKT__,"
                                " dashboard: !!document.getElementById('status-pill')}")
            self.assertEqual(inner, {"bridge": "undefined", "dashboard": False})
            driver.switch_to.default_content()
            self.app.screenshot("framed-by-another-site")
        finally:
            driver.switch_to.default_content()
            self.app.js("document.getElementById('framer').remove();")
        self.assert_dashboard_kept()


if __name__ == "__main__":
    unittest.main()
