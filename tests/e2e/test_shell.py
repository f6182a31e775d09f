"""The desktop shell on the real program: start-up, page serving under the policy, the
bridge, the dialog and shell facilities, and start-up failures."""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import (IDENTIFIER, App, BIN, Launch, config_dir, import_statements, user_env,
                     web_processes_with_module)


class StartUp(unittest.TestCase):
    def test_fresh_home_opens_the_window_and_prepares_the_default_data_folder(self):
        with App("fresh-home") as app:
            self.assertEqual(app.driver.title, "Ducatly — Beta")
            self.assertEqual(app.driver.current_url, "dkt://app/index.html")
            size = app.driver.get_window_size()
            self.assertEqual((size["width"], size["height"]), (1280, 820))
            app.wait_js("return window.__dktBooted || document.readyState === 'complete'")
            deadline = time.monotonic() + 20
            while app.config_json() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            config = app.config_json()
            data = app.home / ".local" / "share" / "com.orvandel.ducatly" / "data"
            self.assertEqual(config["data_folder"], str(data))
            self.assertTrue((data / "categories.json").is_file())
            app.screenshot("window")

    def test_empty_config_starts_with_the_defaults(self):
        with App("empty-config", config=b"") as app:
            reply = app.invoke("get_config")
            self.assertTrue(reply["ok"], reply)
            self.assertFalse(reply["value"]["tour_seen"])

    def test_unreadable_config_stops_the_start(self):
        cases = {"folder": None, "invalid-utf8": b'{"first_run_done": true, "x": "\xff\xfe"}'}
        for name, content in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as home:
                folder = config_dir(home)
                folder.mkdir(parents=True)
                if content is None:
                    (folder / "config.json").mkdir()
                else:
                    (folder / "config.json").write_bytes(content)
                run = subprocess.run([str(BIN / "ducatly-desktop")], env=user_env(home), timeout=60,
                                     capture_output=True, text=True)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn("Failed to setup app: read config.json\n", run.stderr)

    def test_options_other_than_automation_are_refused(self):
        run = subprocess.run([str(BIN / "ducatly-desktop"), "--verbose"], timeout=30,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("usage", run.stderr)


class SingleInstance(unittest.TestCase):
    def test_a_second_launch_brings_the_first_window_back_and_exits(self):
        with tempfile.TemporaryDirectory() as home:
            env = user_env(home)
            first = Launch("first program", env, home)
            try:
                # Only this program's windows count: those of other tests' programs may still
                # be closing.
                [window] = first.wait_windows()
                # Hidden, so that only the first program showing it again can bring it back.
                subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True)
                first.wait_windows(lambda windows: windows == [])

                second = subprocess.run([str(BIN / "ducatly-desktop")], env=env, timeout=60,
                                        capture_output=True, text=True)
                self.assertEqual(second.returncode, 0, second.stderr)
                first.wait_windows(lambda windows: windows == [window], timeout=20)
                self.assertIsNone(first.process.poll(), first.describe())
            finally:
                first.stop()

    def test_a_launch_while_the_first_program_goes_opens_a_window_of_its_own(self):
        # The first program stopped, then gone while the second one asks it for its actions:
        # the second's question gets no answer.
        with tempfile.TemporaryDirectory() as home, BusMonitor() as bus:
            env = user_env(home)
            first = Launch("first program", env, home)
            second = None
            try:
                first.wait_windows()
                os.kill(first.pid, signal.SIGSTOP)
                second = Launch("second program", env, home)
                bus.wait_for("member=DescribeAll")
                os.kill(first.pid, signal.SIGKILL)
                first.process.wait(timeout=30)

                second.wait_windows()
                self.assertIsNone(second.process.poll(), second.describe())
                self.assertNotIn("could not register", second.stderr())
                self.assertEqual(second.pid, bus_name_owner_pid(IDENTIFIER))
            finally:
                for program in (first, second):
                    if program:
                        program.stop()


def bus_name_owner_pid(name):
    """The pid of the program that holds `name` on the session bus."""
    reply = subprocess.run(["dbus-send", "--session", "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", f"string:{name}"],
                           capture_output=True, text=True, timeout=30, check=True)
    return int(reply.stdout.split()[-1])


class BusMonitor:
    """dbus-monitor on the session bus, watching for method calls."""

    def __enter__(self):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session", "type='method_call',member='DescribeAll'",
             "type='method_call',member='Ping'"], stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line) for line in self.process.stdout],
                         daemon=True).start()
        # Ready once it sees a call of ours.
        self.wait_for("member=Ping", poke=["dbus-send", "--session", "--print-reply",
                                           "--dest=org.freedesktop.DBus", "/",
                                           "org.freedesktop.DBus.Peer.Ping"])
        return self

    def wait_for(self, text, poke=None, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if poke:
                subprocess.run(poke, capture_output=True, timeout=30)
            try:
                if text in self.lines.get(timeout=0.2):
                    return
            except queue.Empty:
                pass
        raise AssertionError(f"dbus-monitor saw no {text} within {timeout} s")

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        return False


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App("serving").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def nonces(self):
        return self.app.js(
            "return Array.from(document.querySelectorAll('script[src^=\"vendor/\"], style'))"
            ".map(e => e.nonce)")

    def test_each_load_gets_fresh_nonces(self):
        self.app.driver.get("dkt://app/index.html")
        first = self.nonces()
        self.app.driver.refresh()
        self.app.wait_js("return document.readyState === 'complete'")
        second = self.nonces()
        self.assertEqual(len(first), 3)
        for n in first + second:
            self.assertRegex(n, r"^[0-9]{1,20}$")
        self.assertEqual(len(set(first + second)), 6)

    def test_only_nonced_and_hashed_scripts_run(self):
        app = self.app
        app.driver.get("dkt://app/index.html")
        app.wait_js("return document.readyState === 'complete'")
        ran = app.js("""
            const s = document.createElement('script');
            s.textContent = 'window.__injected = true';
            document.body.appendChild(s);
            const b = document.createElement('button');
            b.setAttribute('onclick', 'window.__handler = true');
            document.body.appendChild(b);
            b.click();
            return {injected: !!window.__injected, handler: !!window.__handler,
                    tour: typeof window.startTourIfUnseen, page: typeof invokeBackend,
                    chart: typeof Chart, grid: typeof gridjs};""")
        self.assertEqual(ran, {"injected": False, "handler": False, "tour": "function",
                               "page": "function", "chart": "function", "grid": "object"})

    def test_page_paths_fall_back(self):
        cases = [("dkt://app/help", "Help — Ducatly"), ("dkt://app/help.html", "Help — Ducatly"),
                 ("dkt://app/help/", "Ducatly — Beta"), ("dkt://app/no-such-page", "Ducatly — Beta"),
                 ("dkt://app/", "Ducatly — Beta")]
        for url, title in cases:
            with self.subTest(url):
                self.app.driver.get(url)
                self.app.wait_js("return document.readyState === 'complete'")
                self.assertEqual(self.app.driver.title, title)
        self.app.driver.get("dkt://app/index.html")


class LongReplies:
    """Long replies, whichever way they reach the page; `app` is the running program."""

    def run_async(self, body):
        return self.app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            f"(async () => {{ {body} }})().then(done, e => done('threw: ' + e));")

    def data_folder(self):
        """The default data folder, once the program has written its configuration."""
        deadline = time.monotonic() + 30
        while self.app.config_json() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        return Path(self.app.config_json()["data_folder"])

    def test_long_values_arrive_whole_and_in_order(self):
        # Long values cross apart from the reply string; one naming "__proto__", which script
        # would read as a prototype, must still arrive as a member.
        def bundle(marker, extra_key):
            rows = [{"amount": -12.5 - i, "id": f"{marker}-{i}", "vendor": "Café ☕ \u2028 \"q\""}
                    for i in range(2000)]
            return {"months": [{"month": "2024-01", "transactions": rows}],
                    "weird": {extra_key: {"kept": True}}}

        def compact(value):
            return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)

        data = self.data_folder()
        cases = {"plain": "zz", "proto": "__proto__", "escaped proto": "\\u005f_proto__"}
        for name, key in cases.items():
            with self.subTest(name):
                text = json.dumps(bundle(name, "KEY"), ensure_ascii=False).replace(
                    '"KEY"', '"' + key + '"')
                (data / "dashboard_data.json").write_text(text, encoding="utf-8")
                expected = compact(json.loads(text))
                self.assertGreater(len(expected.encode()), 64 * 1024)
                got = self.run_async("""
                    const seen = [];
                    const values = await Promise.all([
                      window.__DKT__.core.invoke('load_bundle').then((v) => (seen.push('a'), v)),
                      window.__DKT__.core.invoke('app_version').then((v) => (seen.push('b'), v)),
                      window.__DKT__.core.invoke('load_bundle').then((v) => (seen.push('c'), v))]);
                    return {seen, first: JSON.stringify(values[0]), same: JSON.stringify(values[2]),
                            own: Object.keys(values[0].weird)};""")
                self.assertEqual(got["seen"], ["a", "b", "c"])
                self.assertEqual(got["first"], expected)
                self.assertEqual(got["same"], expected)
                self.assertEqual(got["own"], [json.loads(text)["weird"].popitem()[0]])

    def test_long_replies_many_times_over_and_long_errors(self):
        # Long reply strings made WebKit free memory twice in the program within a few dozen.
        data = self.data_folder()
        rows = [{"amount": -1.25, "id": f"t-{i}", "vendor": "Shop"} for i in range(3000)]
        (data / "dashboard_data.json").write_text(json.dumps({"months": [{"transactions": rows}]}))
        counts = self.run_async("""
            const counts = [];
            for (let i = 0; i < 60; i++) {
              counts.push((await window.__DKT__.core.invoke('load_bundle')).months[0]
                          .transactions.length);
            }
            return counts;""")
        self.assertEqual(counts, [3000] * 60)
        folder = "/no/such/" + "x" * 40000
        reply = self.app.invoke("set_data_folder", {"folder": folder})
        self.assertEqual(reply, {"ok": False, "error": "not a directory: " + folder})


class Bridge(LongReplies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App("bridge").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)

    def run_async(self, body):
        return self.app.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            f"(async () => {{ {body} }})().then(done, e => done('threw: ' + e));")

    def test_confirm_resolves_to_the_answer_given(self):
        for answer in (True, False):
            with self.subTest(answer):
                self.app.answer_confirm(answer)
                got = self.run_async("return await window.confirm('Delete everything?');")
                self.app.wait_dialogs()
                self.assertIs(got, answer)
        self.assertEqual(self.app.confirms()[-2:], ["Delete everything?"] * 2)

    def test_alert_does_not_block(self):
        got = self.run_async("const t0 = Date.now(); window.alert('Saved'); "
                             "await new Promise(r => setTimeout(r, 50));"
                             "return Date.now() - t0 < 5000;")
        self.assertTrue(got)
        self.assertIn("Saved", self.app.alerts())

    def test_new_window_links_reach_the_system_handler_only_for_web_addresses(self):
        links = ["https://example.org/help", "mailto:help@example.org", "file:///etc/passwd",
                 "javascript:void(0)"]
        for href in links:
            self.app.js("""
                const a = document.createElement('a');
                a.href = arguments[0]; a.target = '_blank'; a.textContent = 'x';
                document.body.appendChild(a); a.click(); a.remove();""", href)
        same_window = "https://example.org/same"
        self.app.js("""
            const a = document.createElement('a'); a.href = arguments[0];
            a.addEventListener('click', e => e.preventDefault());
            document.body.appendChild(a); a.click(); a.remove();""", same_window)
        deadline = time.monotonic() + 5
        while len(self.app.opened_urls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertEqual(self.app.opened_urls(),
                         ["https://example.org/help", "mailto:help@example.org"])
        self.assertEqual(self.app.driver.current_url, "dkt://app/index.html")

    def test_commands_outside_the_permission_map_are_refused(self):
        cases = {"plugin:fs|read_file": "not allowed", "plugin:shell|execute": "not allowed",
                 "plugin:window|set_size": "not allowed", "no_such_command": "not found"}
        for name, expected in cases.items():
            with self.subTest(name):
                reply = self.app.invoke(name)
                self.assertFalse(reply["ok"])
                self.assertIn(expected, reply["error"])
        self.assertEqual(self.app.invoke("plugin:app|version"), {"ok": True, "value": "0.1.20"})

    def test_a_command_error_rejects_with_its_text(self):
        reply = self.app.invoke("set_data_folder", {"folder": "/no/such/folder"})
        self.assertEqual(reply, {"ok": False, "error": "not a directory: /no/such/folder"})

    def test_two_commands_sent_together_are_answered_in_order(self):
        order = self.run_async("""
            const seen = [];
            await Promise.all([
              window.__DKT__.core.invoke('list_months').then(() => seen.push('list_months')),
              window.__DKT__.core.invoke('app_version').then(() => seen.push('app_version')),
              window.__DKT__.core.invoke('get_config').then(() => seen.push('get_config'))]);
            return seen;""")
        self.assertEqual(order, ["list_months", "app_version", "get_config"])

    def test_the_web_process_takes_long_replies_through_our_module(self):
        self.assertTrue(web_processes_with_module(self.app))

    def test_many_replies_in_a_row_leave_the_program_up(self):
        # Replies settled off the main thread, or a virtual machine per reply, brought the
        # program down within a handful of these.
        answered = self.run_async("""
            let n = 0;
            for (let i = 0; i < 25; i++) {
              for (const cmd of ['get_pipeline_diagnostics', 'load_bundle', 'app_version']) {
                await window.__DKT__.core.invoke(cmd);
                n++;
              }
            }
            return n;""")
        self.assertEqual(75, answered)


class BridgeWithoutModule(LongReplies, unittest.TestCase):
    """A program whose web-process module is missing hands long replies over as scripts."""

    @classmethod
    def setUpClass(cls):
        cls.bin = Path(tempfile.mkdtemp(prefix="dkt-e2e-no-module-")) / "bin"
        cls.bin.mkdir()
        shutil.copy2(BIN / "ducatly-desktop", cls.bin)
        cls.app = App("bridge-no-module", binary=cls.bin / "ducatly-desktop").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.app.__exit__(None, None, None)
        shutil.rmtree(cls.bin.parent)

    def test_no_web_process_has_the_module(self):
        self.assertEqual(web_processes_with_module(self.app), [])


class LongCommand(unittest.TestCase):
    def test_page_keeps_running_and_hears_progress_during_a_long_run(self):
        with tempfile.TemporaryDirectory() as work:
            inputs = Path(work) / "in"
            subprocess.run([str(BIN / "dkt-gen-statements"), "--format", "chase", "--rows",
                            "60000", "--months", "12", "--out", str(inputs)], check=True,
                           capture_output=True)
            data = import_statements(Path(work) / "data", [])
            with App("long-command", data_folder=data) as app:
                result = app.driver.execute_async_script("""
                    const done = arguments[arguments.length - 1];
                    const files = arguments[0];
                    let ticks = 0, events = 0;
                    const timer = setInterval(() => ticks++, 20);
                    window.__DKT__.event.listen('process_progress', () => events++).then(() =>
                      window.__DKT__.core.invoke('process_input_folder',
                                                 {args: {input_files: files}}))
                      .then(reply => { clearInterval(timer);
                                       done({ticks, events, ok: true, reply}); },
                            e => { clearInterval(timer); done({ticks, events, ok: false, e}); });
                """, sorted(str(p) for p in inputs.iterdir()))
                self.assertTrue(result["ok"], result)
                self.assertGreater(result["events"], 0)
                self.assertGreater(result["ticks"], 5)
                months = app.invoke("list_months")["value"]
                self.assertEqual(len(months), 12)


if __name__ == "__main__":
    unittest.main()
