"""Reading and driving the dashboard page of a running App in the dashboard tests."""
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

NBSP2 = "\u00a0\u00a0"
MIN_WINDOW_WIDTH = 880


class Dashboard:
    def __init__(self, app):
        self.app = app
        self.d = app.driver

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def booted(self):
        """Waits for the boot's reload to settle (any pill but the loading one)."""
        self.app.wait_js(
            "const p = document.getElementById('status-pill');"
            "return typeof STATE !== 'undefined' && STATE.bundle !== null"
            " && p.textContent !== 'loading…';")

    def reloads_after(self, action):
        """Runs `action` and waits until the page has loaded a new bundle and drawn it."""
        self.js("window.__oldBundle = STATE.bundle;")
        action()
        self.app.wait_js(
            "return STATE.bundle !== window.__oldBundle"
            " && document.getElementById('status-pill').textContent !== 'loading…';")

    def el(self, element_id):
        return self.d.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.js("return document.getElementById(arguments[0]).textContent;", element_id)

    def visible(self, element_id):
        return self.js(
            "const e = document.getElementById(arguments[0]);"
            "return !!e && e.getClientRects().length > 0;", element_id)

    def click(self, element_id):
        self.el(element_id).click()

    def options(self, element_id):
        return self.js(
            "return [...document.getElementById(arguments[0]).options]"
            ".map(o => [o.value, o.textContent]);", element_id)

    def shown_option(self, element_id):
        """The text the picker shows, or None when it shows no entry."""
        return self.js(
            "const s = document.getElementById(arguments[0]);"
            "return s.selectedIndex < 0 ? null : s.options[s.selectedIndex].textContent;",
            element_id)

    def choose(self, element_id, value):
        Select(self.el(element_id)).select_by_value(value)

    def regrid(self, action):
        """Runs `action` and waits for the grid it rebuilds to have its rows."""
        self.js("window.__oldGrid = document.getElementById('tx-grid');")
        action()
        self.app.wait_js("return document.getElementById('tx-grid') !== window.__oldGrid;")
        self.grid_ready()

    def view(self, value):
        """Selects a month, year or "all" in the month picker (a render, no reload)."""
        if self.js("return STATE.selectedMonth;") == value:
            self.grid_ready()
            return
        self.regrid(lambda: self.choose("month-picker", value))
        self.app.wait_js("return STATE.selectedMonth === arguments[0];", 20, value)

    def filter(self, picker, value):
        self.regrid(lambda: self.choose(picker, value))

    def clear_filters(self):
        self.regrid(lambda: self.click("btn-clear-filters"))

    def settled(self):
        """Waits until both charts fill their boxes and have finished drawing."""
        self.app.wait_js(
            "return [STATE.catChart, STATE.subChart].every((c) => !c || ("
            "!Chart.animator.running(c)"
            " && Math.abs(c.width - c.canvas.parentNode.clientWidth) < 2));")

    def shot(self, label, width=1280, height=820):
        if width < MIN_WINDOW_WIDTH:
            return self.framed_shot(label, width, height)
        self.app.resize(width, height)
        self.settled()
        self.app.screenshot(label)

    def framed_shot(self, label, width, height):
        """The window is never narrower than its minimum, so the page is shown `width` wide in a
        frame of its own over the window, in the same view, and the frame is pictured. Returns
        the left edges of the chart cards there."""
        self.app.resize(1280, height)
        view = self.js("return STATE.selectedMonth;")
        frame = self.js(
            "const f = document.createElement('iframe');"
            "f.id = 'narrow-frame'; f.src = location.href;"
            "Object.assign(f.style, {position: 'fixed', left: '0', top: '0', border: '0',"
            " width: arguments[0] + 'px', height: arguments[1] + 'px', zIndex: 100000});"
            "document.body.appendChild(f); return f;", width, height)
        self.d.switch_to.frame(frame)
        try:
            self.booted()
            if view:
                self.view(view)
                self.settled()
            lefts = self.js("return [...document.querySelectorAll('.charts > .card')]"
                            ".map((c) => c.getBoundingClientRect().left);")
            self.d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        finally:
            self.d.switch_to.default_content()
        frame.screenshot(str(self.app.shots / f"{label}.png"))
        self.js("document.getElementById('narrow-frame').remove();")
        return lefts

    def toast(self):
        return self.js(
            "const t = document.getElementById('toast');"
            "return [t.textContent, t.classList.contains('error')];")

    def wait_toast(self, text):
        self.app.wait_js(
            "return document.getElementById('toast').textContent === arguments[0];", 20, text)
        return self.toast()

    def grid_ready(self):
        """Waits until the grid drawn last has its rows (it fills them asynchronously)."""
        self.app.wait_js(
            "const c = document.querySelector('#tx-grid .gridjs-container');"
            "return !!c && !c.classList.contains('gridjs-loading') && !!c.querySelector('tbody');")

    def vendor_titles(self):
        """Full vendor texts of the rows on the grid's page, sorted."""
        self.grid_ready()
        return sorted(self.js(
            "return [...document.querySelectorAll('#tx-grid tbody span.vendor-text')]"
            ".map(s => s.title);"))

    def headers(self):
        return self.js(
            "return [...document.querySelectorAll('#tx-grid thead th')]"
            ".map(th => th.textContent.trim());")

    def rows(self):
        """Cell texts of the grid's current page."""
        self.grid_ready()
        return self.js(
            "return [...document.querySelectorAll('#tx-grid tbody tr')]"
            ".filter(tr => !tr.querySelector('td.gridjs-message'))"
            ".map(tr => [...tr.querySelectorAll('td')].map(td => td.textContent.trim()));")

    def column(self, name):
        idx = self.headers().index(name)
        return [r[idx] for r in self.rows()]

    def row_button(self, vendor, label):
        """The Recat or Delete button of the grid row showing `vendor`."""
        self.grid_ready()
        for tr in self.d.find_elements(By.CSS_SELECTOR, "#tx-grid tbody tr"):
            if tr.find_elements(By.CSS_SELECTOR, f"span[title='{vendor}']"):
                for b in tr.find_elements(By.CSS_SELECTOR, "button.row-btn"):
                    if b.text == label:
                        return b
        raise AssertionError(f"no {label} button in the row of {vendor!r}")

    def banners(self):
        return self.js(
            "return [...document.querySelectorAll('#error-box .banner')]"
            ".map(b => b.textContent);")
