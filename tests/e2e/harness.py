"""End-to-end harness: the real ducatly-desktop driven by WebKitWebDriver under Xvfb.

Each App has its own HOME and XDG folders, fake `zenity` and `xdg-open` on PATH that answer
from and record to files, and a folder for its screenshots. Data folders are made by the real
sidecars from statement files (import_statements).
"""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

ROOT = Path(__file__).resolve().parents[2]
BIN = Path(os.environ.get("DKT_BIN_DIR", ROOT / "build" / "bin"))
FIXTURES = ROOT / "tests" / "fixtures"
EXAMPLES = ROOT / "examples"
SCREENSHOTS = Path(os.environ.get("DKT_SCREENSHOTS", BIN.parent / "e2e-screenshots"))
# App(..., **OTHER_BROWSER) runs WebKitGTK's own small browser, which comes with the library,
# for pages opened outside the program: its window shows none but its own pages.
OTHER_BROWSER = {
    "binary": next(iter(glob.glob("/usr/lib/*/webkit2gtk-4.1/MiniBrowser")), "MiniBrowser"),
    "capabilities": {"browserName": "MiniBrowser"}}
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"
IDENTIFIER = "com.orvandel.ducatly"

FAKE_ZENITY = r"""#!/usr/bin/python3
# Records its arguments, then answers with the next queued reply (status and lines), or
# exits 1 as a cancelled dialog when nothing is queued.
import json, os, sys
rec = os.environ["DKT_FAKE_RECORDS"]
with open(os.path.join(rec, "zenity_calls.jsonl"), "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
queue = os.path.join(rec, "zenity_queue")
names = sorted(os.listdir(queue)) if os.path.isdir(queue) else []
if not names:
    sys.exit(1)
path = os.path.join(queue, names[0])
with open(path) as f:
    answer = json.load(f)
os.remove(path)
sys.stdout.write("".join(line + "\n" for line in answer["lines"]))
sys.exit(answer["status"])
"""

FAKE_XDG_OPEN = r"""#!/bin/sh
printf '%s\n' "$*" >> "$DKT_FAKE_RECORDS/opened.txt"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _write_exec(path, text):
    path.write_text(text)
    path.chmod(0o755)


def config_dir(home):
    return Path(home) / ".config" / IDENTIFIER


def write_config(home, **settings):
    """Writes config.json of the program under `home` (defaults for missing flags)."""
    doc = {"data_folder": None, "first_run_done": True, "tour_seen": True}
    doc.update(settings)
    folder = config_dir(home)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps(doc, indent=2))


def import_statements(folder, statements, month=None):
    """Prepares `folder` as a data folder (seed files) and imports `statements` into it with
    the real month processor. Returns the folder."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="dkt-seed-"))
    try:
        subprocess.run([str(BIN / "dkt-invoke"), "--config-dir", str(scratch), "set_data_folder",
                        json.dumps({"folder": str(folder)})], check=True, capture_output=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if statements:
        args = [str(BIN / "dkt-process_month")]
        if month:
            args.append(month)
        for s in statements:
            args += ["--input-file", str(s)]
        env = dict(os.environ, DKT_DATA_DIR=str(folder))
        subprocess.run(args, check=True, capture_output=True, env=env)
    return folder


class HeldDataFolder:
    """The real month processor in the middle of an import into `folder`, stopped there, so that
    it holds the folder while other writers wait; release() lets it run to its end."""

    def __init__(self, folder, scratch, rows=240000, months=12):
        inputs = Path(scratch) / "held-import"
        subprocess.run([str(BIN / "dkt-gen-statements"), "--format", "chase", "--rows", str(rows),
                        "--months", str(months), "--out", str(inputs)],
                       check=True, capture_output=True)
        self.process = subprocess.Popen(
            [str(BIN / "dkt-process_month"), "--input-dir", str(inputs)],
            env=dict(os.environ, DKT_DATA_DIR=str(folder), ANTHROPIC_API_KEY=""),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Its first file begun: the folder is its own until it ends.
        for line in self.process.stdout:
            if line.startswith(b"PROGRESS:"):
                break
        else:
            self.process.wait()
            raise AssertionError("the month processor ended before it began: " +
                                 self.process.stderr.read().decode(errors="replace"))
        os.kill(self.process.pid, signal.SIGSTOP)

    @property
    def pid(self):
        return self.process.pid

    def release(self):
        os.kill(self.process.pid, signal.SIGCONT)
        out, err = self.process.communicate(timeout=600)
        if self.process.returncode != 0:
            raise AssertionError(f"the held import failed: {err.decode(errors='replace')}")
        return out

    def close(self):
        """Ends it if it still runs (a test that failed before releasing it)."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


def user_env(home):
    """The environment of a program started as a user starts it, with `home` as its home."""
    home = Path(home)
    return dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                XDG_DATA_HOME=str(home / ".local" / "share"))


class XdotoolError(Exception):
    """xdotool gave no answer: a search fails this way on an X error, when a window it looks at
    goes away meanwhile. That is not the same as finding no window."""


def visible_windows(pid, name="^Ducatly$"):
    """The visible windows named `name` of program `pid` (none when `pid` is None: a program
    that has gone). Raises XdotoolError when the search did not answer."""
    if pid is None:
        return []
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                            "--name", name], capture_output=True, text=True, timeout=60)
    # Finding nothing is status 1 and says nothing.
    if found.returncode not in (0, 1) or found.stderr.strip():
        raise XdotoolError(f"xdotool search exited {found.returncode}: {found.stderr.strip()}")
    return found.stdout.split()


def wait_windows(pid, until, describe, timeout=60, gone=lambda: False):
    """Searches for program `pid`'s visible windows until `until(windows)` holds, past
    xdotool's failures, and returns them. At the deadline, or once `gone()` says the program
    has ended, the failure names what the last search saw and `describe()`, the program's own
    state."""
    deadline = time.monotonic() + timeout
    seen = "no search answered"
    while True:
        ended = gone()
        try:
            windows = visible_windows(pid)
            if until(windows):
                return windows
            seen = f"windows {windows}"
        except XdotoolError as e:
            seen = str(e)
        if ended or time.monotonic() > deadline:
            when = "before the program ended" if ended else f"within {timeout} s"
            raise AssertionError(f"the windows of pid {pid} were never as awaited {when}; "
                                 f"the last search: {seen}; {describe()}")
        time.sleep(0.1)


class Launch:
    """The real program started as a user starts it, without WebDriver, its standard error
    kept for the failure messages. `name` tells it apart in them."""

    def __init__(self, name, env, folder):
        self.name = name
        self.stderr_path = Path(folder) / f"{name.replace(' ', '-')}.stderr"
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([str(BIN / "ducatly-desktop")], env=env,
                                            stdout=subprocess.DEVNULL, stderr=err)

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def describe(self):
        status = self.process.poll()
        state = "still runs" if status is None else f"exited with status {status}"
        return f"the {self.name} (pid {self.pid}) {state}, its stderr: {self.stderr()!r}"

    def wait_windows(self, until=lambda windows: len(windows) == 1, timeout=60):
        """By default: its one window, once it shows."""
        return wait_windows(self.pid, until, self.describe, timeout,
                            gone=lambda: self.process.poll() is not None)

    def wait_exit(self, timeout=60):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"no exit within {timeout} s: {self.describe()}") from None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def web_processes_with_module(app, module=None):
    """The program's processes that have its web-process module (at `module`, when given)
    mapped."""
    found = []
    name = str(module) if module else "libdkt-web-process.so"
    for maps in Path("/proc").glob("[0-9]*/maps"):
        try:
            env = (maps.parent / "environ").read_bytes()
            if f"DKT_FAKE_RECORDS={app.records}".encode() not in env:
                continue
            if name.encode() in maps.read_bytes():
                found.append(maps.parent.name)
        except OSError:
            pass
    return found


class App:
    """One run of the real program. Use as a context manager."""

    def __init__(self, name, data_folder=None, config=None, home=None, env=None,
                 first_run_done=True, tour_seen=True, binary=None, capabilities=None):
        self.name = name
        self.root = Path(tempfile.mkdtemp(prefix=f"dkt-e2e-{name}-"))
        self.home = Path(home) if home else self.root / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.records = self.root / "records"
        (self.records / "zenity_queue").mkdir(parents=True)
        self.fakebin = self.root / "fakebin"
        self.fakebin.mkdir()
        _write_exec(self.fakebin / "zenity", FAKE_ZENITY)
        _write_exec(self.fakebin / "xdg-open", FAKE_XDG_OPEN)
        self.dialog_log = self.records / "dialogs.jsonl"
        self.shots = SCREENSHOTS / name
        self.shots.mkdir(parents=True, exist_ok=True)
        self.data_folder = Path(data_folder) if data_folder else None
        if config is not None:
            folder = config_dir(self.home)
            folder.mkdir(parents=True, exist_ok=True)
            target = folder / "config.json"
            if isinstance(config, (bytes, str)):
                target.write_bytes(config if isinstance(config, bytes) else config.encode())
            else:
                target.write_text(json.dumps(config))
        elif data_folder is not None:
            write_config(self.home, data_folder=str(data_folder), first_run_done=first_run_done,
                         tour_seen=tour_seen)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "PATH": f"{self.fakebin}:{os.environ.get('PATH', '/usr/bin:/bin')}",
            "DKT_FAKE_RECORDS": str(self.records),
            "DKT_DIALOG_LOG": str(self.dialog_log),
        })
        if env:
            self.env.update(env)
        self.binary = Path(binary) if binary else BIN / "ducatly-desktop"
        self.capabilities = capabilities or {}
        self.driver = None
        self._dialog_threads = []
        self._queued = 0
        self._service = None

    # -- life -------------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, error, trace):
        if kind is not None:
            self.tell_last_words()
        self.stop()
        return False

    def tell_last_words(self):
        """After a failure: whether the program still runs, and the end of what it and
        WebKitWebDriver wrote, which goes with its temporary folder otherwise."""
        try:
            words = (self.records / "webdriver.log").read_bytes()[-4000:]
        except OSError:
            words = b""
        sys.stderr.write(f"{self.describe()}; the end of its output:\n"
                         f"{words.decode(errors='replace')}\n")

    def start(self):
        options = Options()
        options.binary_location = str(self.binary)
        options.add_argument("--automation")
        options.set_capability("browserName", "Ducatly")
        for key, value in self.capabilities.items():
            options.set_capability(key, value)
        port = free_port()
        self._driver_log = open(self.records / "webdriver.log", "wb")
        self._service = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1"],
                                         env=self.env, stdout=self._driver_log,
                                         stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self._service.poll() is not None:
                    raise AssertionError("WebKitWebDriver did not start")
                time.sleep(0.05)
        self.driver = webdriver.Remote(command_executor=url, options=options)
        self.driver.set_script_timeout(60)
        self.wait_js("return document.readyState === 'complete'")

    def stop(self):
        if os.environ.get("DKT_E2E_KEEP_LOGS"):
            shutil.copy(self.records / "webdriver.log", self.shots / "webdriver.log")
        for t in self._dialog_threads:
            t.join(timeout=15)
        if self.driver:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        if self._service:
            self._service.terminate()
            try:
                self._service.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._service.kill()
            self._driver_log.close()
            self._service = None
        shutil.rmtree(self.root, ignore_errors=True)

    # -- page -------------------------------------------------------------------------------
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait_js(self, script, timeout=20, *args):
        """Waits until `script` returns a truthy value; returns it."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                last = self.driver.execute_script(script, *args)
                if last:
                    return last
            except Exception as e:  # the page may be between loads
                last = e
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for: {script} (last: {last!r})")

    def invoke(self, name, args=None):
        """Calls a command through the page's bridge; returns {'ok': ..., 'value'|'error'}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__DKT__.core.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));",
            name, args or {})

    def screenshot(self, label):
        # Two animation frames, so the picture shows what the page now holds.
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        path = self.shots / f"{label}.png"
        self.driver.save_screenshot(str(path))
        return path

    def resize(self, width, height):
        self.driver.set_window_size(width, height)

    # -- the program and its windows -------------------------------------------------------
    def program_pid(self):
        """The pid of the program WebDriver started for this App, or None once it has gone (a
        zombie counts as gone)."""
        for status in Path("/proc").glob("[0-9]*/status"):
            try:
                env = (status.parent / "environ").read_bytes()
                if f"DKT_FAKE_RECORDS={self.records}".encode() not in env:
                    continue
                fields = dict(line.split(":\t", 1) for line in status.read_text().splitlines()
                              if ":\t" in line)
                if fields.get("Name") == "ducatly-desktop" and not fields["State"].startswith("Z"):
                    return int(status.parent.name)
            except OSError:
                pass
        return None

    def describe(self):
        pid = self.program_pid()
        return f"the program of {self.name} " + ("has gone" if pid is None else f"(pid {pid}) runs")

    def wait_windows(self, until=lambda windows: len(windows) == 1, timeout=60):
        """The program's visible windows once `until` holds; by default its one window."""
        pid = self.program_pid()
        return wait_windows(pid, until, self.describe, timeout,
                            gone=lambda: pid is None or self.program_pid() is None)

    # -- native dialogs ---------------------------------------------------------------------
    def answer_confirm(self, yes=None, timeout=15, key=None, picture=None):
        """Answers the next native yes/no question, from a background thread, so it may be
        called before or after the click that asks it: with its Yes or No button's access key,
        or with `key` (say "Return" or "Escape"). With `picture`, the screen is pictured under
        that name as the question opens, before the key."""
        pid = self.program_pid()
        known = set(wait_windows(pid, lambda windows: True, self.describe))
        key = key or ("alt+y" if yes else "alt+n")

        def answer():
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                try:
                    new = [w for w in visible_windows(pid) if w not in known]
                except XdotoolError:
                    new = []  # asked again
                if new:
                    time.sleep(0.3)
                    subprocess.run(["xdotool", "windowfocus", "--sync", new[-1]],
                                   capture_output=True)
                    if picture:
                        self.screen_shot(picture)
                    subprocess.run(["xdotool", "key", "--clearmodifiers", key],
                                   capture_output=True)
                    return
                time.sleep(0.1)

        t = threading.Thread(target=answer, daemon=True)
        t.start()
        self._dialog_threads.append(t)
        return t

    def answer_with_keys(self, ask, keys=("Return", "Escape"), picture=None):
        """For each key, runs `ask` (which asks a native yes/no question) and answers the
        question with that key; returns the answers the page got, in order. With `picture`,
        each question is pictured as "<picture>-<key>"."""
        self.js("if (!window.__answers) { const ask = window.confirm; window.__answers = [];"
                " window.confirm = (text) => { const answer = Promise.resolve(ask(text));"
                "  answer.then((v) => window.__answers.push(v)); return answer; }; }")
        start = self.js("return window.__answers.length;")
        for i, key in enumerate(keys):
            label = f"{picture}-{key.lower()}" if picture else None
            self.answer_confirm(key=key, picture=label)
            ask()
            self.wait_js("return window.__answers.length > arguments[0];", 30, start + i)
            self.wait_dialogs()
        return self.js("return window.__answers.slice(arguments[0]);", start)

    def press_key(self, key):
        """Presses `key` on the program's window, as a person at the keyboard does."""
        (window,) = self.wait_windows()
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True,
                       timeout=60)
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], capture_output=True,
                       timeout=60)

    def screen_shot(self, label):
        """A picture of the whole screen, native dialogs included."""
        path = self.shots / f"{label}.png"
        subprocess.run(["/usr/bin/python3", str(Path(__file__).with_name("screen_shot.py")),
                        str(path)], check=True, capture_output=True, timeout=60)
        return path

    def wait_dialogs(self):
        for t in self._dialog_threads:
            t.join(timeout=20)
        self._dialog_threads = []

    def dialogs(self, kind=None):
        if not self.dialog_log.exists():
            return []
        entries = [json.loads(line) for line in self.dialog_log.read_text().splitlines()]
        return [e["text"] for e in entries if kind is None or e["kind"] == kind]

    def alerts(self):
        return self.dialogs("message")

    def confirms(self):
        return self.dialogs("confirm")

    # -- fake programs ----------------------------------------------------------------------
    def zenity_script(self, lines, status=0):
        """Queues what the fake zenity answers on its next call."""
        self._queued += 1
        path = self.records / "zenity_queue" / f"{self._queued:06d}.json"
        path.write_text(json.dumps({"lines": lines, "status": status}))

    def zenity_calls(self):
        path = self.records / "zenity_calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def opened_urls(self):
        path = self.records / "opened.txt"
        return path.read_text().splitlines() if path.exists() else []

    def config_json(self):
        path = config_dir(self.home) / "config.json"
        return json.loads(path.read_text()) if path.exists() else None
