"""What the processing, run-log and tour tests share: waiting for the dashboard, recording the
progress strip as it changes, a picker that stays open for a while, and the run log's storage."""

import json
import shutil
import subprocess
import time
from pathlib import Path

from harness import BIN, EXAMPLES

BMO = EXAMPLES / "bmo-chequing-2025-10.csv"
CHASE = EXAMPLES / "chase-card-2025-10.csv"


def write_not_a_statement(folder):
    path = Path(folder) / "notes.txt"
    path.write_text("shopping list\nmilk\neggs\n")
    return path


def write_header_only_csv(folder):
    path = Path(folder) / "empty.csv"
    path.write_text("Date,Description,Amount\n")
    return path


def write_large_statement(folder, rows=15000):
    """A generated card export big enough that the month processor takes a moment."""
    subprocess.run([str(BIN / "dkt-gen-statements"), "--rows", str(rows), "--months", "1",
                    "--out", str(folder)], check=True, capture_output=True)
    return sorted(Path(folder).glob("*.csv"))


def wait_booted(app, timeout=30):
    """Waits until the dashboard's reload has ended (data, empty state or error)."""
    app.wait_js("const p = document.getElementById('status-pill');"
                "return p && !['loading…', 'processing…'].includes(p.textContent);", timeout)


def record_strip(app):
    """From now on, keeps every distinct state of the progress strip in window.__strip."""
    app.js("""
      window.__strip = [];
      const snap = () => ({
        visible: !document.getElementById('processing-strip').hidden,
        label: document.getElementById('strip-label').textContent,
        sub: document.getElementById('strip-sub').textContent,
        indeterminate: document.getElementById('strip-track').classList.contains('indeterminate'),
        width: document.getElementById('strip-fill').style.width,
      });
      const push = () => {
        const s = snap(), last = window.__strip[window.__strip.length - 1];
        if (!last || JSON.stringify(last) !== JSON.stringify(s)) window.__strip.push(s);
      };
      new MutationObserver(push).observe(document.getElementById('processing-strip'),
        {subtree: true, childList: true, attributes: true, characterData: true});
    """)


def strip_states(app):
    return app.js("return window.__strip")


def slow_pickers(app, seconds):
    """Makes the fake zenity take `seconds` before it answers (call before start)."""
    real = app.fakebin / "zenity-answer"
    shutil.move(app.fakebin / "zenity", real)
    wrapper = app.fakebin / "zenity"
    wrapper.write_text(f"#!/bin/sh\nsleep {seconds}\nexec '{real}' \"$@\"\n")
    wrapper.chmod(0o755)


def logs(app):
    return app.js("return JSON.parse(localStorage.getItem('dkt_logs_v1') || '[]')")


def set_logs_raw(app, text):
    app.js("if (arguments[0] === null) localStorage.removeItem('dkt_logs_v1');"
           "else localStorage.setItem('dkt_logs_v1', arguments[0]);", text)


def set_logs(app, entries):
    set_logs_raw(app, json.dumps(entries))


def watch_toasts(app):
    """From now on each toast shown is kept, however briefly it shows: a toast stays 2.2 s,
    which a slow round trip on a loaded machine can miss."""
    app.js("const t = document.getElementById('toast'); window.__toasts = [];"
           "if (!t) return;"  # a page without toasts
           "if (!window.__toastWatch) window.__toastWatch = new MutationObserver(() => {"
           " if (t.classList.contains('show'))"
           "  window.__toasts.push([t.textContent, t.classList.contains('error')]); });"
           "window.__toastWatch.observe(t, {attributes: true, childList: true,"
           " characterData: true, subtree: true});")


def click(app, element_id):
    """Clicks `element_id`; the toasts it brings are kept for `toast_text`."""
    watch_toasts(app)
    app.js("document.getElementById(arguments[0]).click()", element_id)


def click_for_toast(app, element_id, contains):
    """Clicks `element_id` and waits for a toast holding `contains`; returns [text, is_error]."""
    click(app, element_id)
    return toast_text(app, contains)


def toast_text(app, contains):
    """Waits for a toast holding `contains`, shown since the last click or showing now;
    returns [text, is_error]."""
    return app.wait_js("const kept = (window.__toasts || [])"
                       " .find((s) => s[0].includes(arguments[0]));"
                       "if (kept) return kept;"
                       "const t = document.getElementById('toast');"
                       "return t.classList.contains('show') && t.textContent.includes(arguments[0])"
                       " && [t.textContent, t.classList.contains('error')];", 20, contains)


def banners(app):
    """The banner area's banners as (tone, title, [item texts]) or (tone, text, None)."""
    return app.js("""
      return Array.from(document.querySelectorAll('#error-box .banner')).map((b) => {
        const tone = b.classList.contains('note') ? 'note' : 'error';
        const strong = b.querySelector('strong');
        if (!strong) return [tone, b.textContent, null];
        return [tone, strong.textContent,
                Array.from(b.querySelectorAll('li')).map((li) => li.textContent)];
      });
    """)


def buttons_enabled(app):
    return app.js("return !document.getElementById('btn-process-files').disabled &&"
                  " !document.getElementById('btn-process-folder').disabled")


def open_logs(app):
    click(app, "btn-logs")
    app.wait_js("return document.getElementById('logs-modal').classList.contains('open')")


def log_blocks(app):
    """The logs dialog's list: (text, 'ok'|'error') per block, or the empty-list text."""
    return app.js("""
      const list = document.getElementById('logs-list');
      const blocks = Array.from(list.querySelectorAll('.log-entry'));
      if (!blocks.length) return list.textContent;
      return blocks.map((b) => [b.textContent, b.classList.contains('log-ok') ? 'ok' : 'error']);
    """)


def wait_for(condition, timeout=20):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out")
        time.sleep(0.05)


def wait_quiet(seconds=0.8):
    """Gives a flow that should do nothing the time it would need to show something."""
    time.sleep(seconds)
