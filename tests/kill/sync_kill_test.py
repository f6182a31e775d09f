#!/usr/bin/python3
"""Kills bank syncs between the download and the end of the import, then syncs again.

A Plaid and a SimpleFIN connection are linked through dkt-invoke against loopback stand-ins
that answer like the services: Plaid by cursor, SimpleFIN by start date, so a stored cursor
or sync time that moved on too early makes the next sync skip rows for good. Then a second
batch of rows becomes available and `plaid_sync` / `simplefin_sync` is killed with SIGKILL at
the calls the command makes from its first raw-file write to its end (read from a trace of an
uninterrupted run); the month processor it started dies with it. After every
kill a plain sync must end with every row the stand-in sent imported exactly once.

Needs a Secret Service: run under tests/with_keyring.sh.
usage: sync_kill_test.py BIN_DIR [KILLS]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from bank_standins import CLIENT_ID, SECRET  # noqa: E402
from feed_standins import CursorPlaid, WindowSimplefin, imported, stop_group  # noqa: E402

BIN = Path(sys.argv[1])
KILLS = int(sys.argv[2]) if len(sys.argv) > 2 else 24
TIMEOUT = 120


def invoke(env, cfg, command, args=None, check=True):
    argv = [str(BIN / "dkt-invoke"), "--config-dir", str(cfg), command]
    if args is not None:
        argv.append(json.dumps({"args": args}))
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if check and done.returncode != 0:
        raise SystemExit(f"{command} failed: {done.stderr}")
    return done


def fresh_folder(work, env, name):
    """A settings folder naming a new data folder with the seed files."""
    cfg, data = work / name / "cfg", work / name / "data"
    data.mkdir(parents=True)
    done = subprocess.run([str(BIN / "dkt-invoke"), "--config-dir", str(cfg), "set_data_folder",
                           json.dumps({"folder": str(data)})], env=env, capture_output=True,
                          text=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise SystemExit(f"set_data_folder failed: {done.stderr}")
    return cfg, data


def kill_points(env, cfg, data, command, trace):
    """The calls of an uninterrupted run from its first raw-file write to its end: (syscall,
    its ordinal among the main thread's calls of that syscall, what it touches)."""
    subprocess.run(["strace", "-qq", "-y", "-o", str(trace), "-e",
                    "trace=openat,write,read,rename,wait4",
                    str(BIN / "dkt-invoke"), "--config-dir", str(cfg), command],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
    calls, seen = [], {}
    pattern = re.compile(r"^(openat|write|read|rename|wait4)\((.*)$")
    for line in trace.read_text(errors="replace").splitlines():
        m = pattern.match(line)
        if m:
            name, rest = m.groups()
            seen[name] = seen.get(name, 0) + 1
            calls.append((name, seen[name], rest))
    raw = str(data / "raw")
    first = next(i for i, c in enumerate(calls) if c[0] == "openat" and raw in c[2])
    # Up to the reply on standard output, which comes once everything is done.
    last = max(i for i, c in enumerate(calls) if not c[2].startswith("1<"))

    def what(rest):
        touched = re.search(re.escape(str(data)) + r"/([^\"<>]*)", rest)
        return touched.group(1) if touched else rest.split(",")[0]
    return [(name, ordinal, what(rest)) for name, ordinal, rest in calls[first:last + 1]]


def kill_series(name, env, cfg, data, command, expected, key, final_store):
    """Kills `command` at points spread over its run; answers the kills that lost rows."""
    before = data.parent.parent / f"{name}-before"
    shutil.copytree(cfg, before / "cfg")
    shutil.copytree(data, before / "data")
    points = kill_points(env, cfg, data, command, before / "trace")
    count = min(KILLS, len(points))
    chosen = [points[i * (len(points) - 1) // max(count - 1, 1)] for i in range(count)]
    print(f"{name}: {len(points)} calls from the first raw file to the end, "
          f"{len(chosen)} kills")
    losses = missed = 0
    for k, (syscall, ordinal, what) in enumerate(chosen):
        shutil.rmtree(cfg)
        shutil.rmtree(data)
        shutil.copytree(before / "cfg", cfg)
        shutil.copytree(before / "data", data)
        killer = subprocess.Popen(
            ["strace", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
             "-e", f"inject={syscall}:signal=SIGKILL:when={ordinal}",
             str(BIN / "dkt-invoke"), "--config-dir", str(cfg), command],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        status = killer.wait(timeout=TIMEOUT)
        stop_group(killer.pid)
        problems = []
        # A count of reads and writes may differ a little from the traced run's.
        missed += status not in (-signal.SIGKILL, 128 + signal.SIGKILL)
        again = invoke(env, cfg, command, check=False)
        if again.returncode != 0:
            problems.append(f"the next sync failed: {again.stderr.strip()}")
        counts = imported(data, key)
        missing = [t for t in expected if counts.get(t, 0) == 0]
        twice = [t for t in expected if counts.get(t, 0) > 1]
        if missing:
            problems.append(f"{len(missing)} rows never imported, as {missing[:3]}")
        if twice:
            problems.append(f"{len(twice)} rows imported more than once, as {twice[:3]}")
        if not final_store(json.loads((data / "aggregators.json").read_text())):
            problems.append("the store does not show the finished sync")
        print(f"  kill {k + 1:2} at {syscall} #{ordinal} {what}"
              + ("" if status else " (ran to its end)")
              + "".join(f"\n    LOSS: {p}" for p in problems))
        losses += bool(problems)
    if missed * 4 > len(chosen):
        print(f"  {missed} of {len(chosen)} runs were not killed")
        losses += 1
    return len(chosen), losses


def plaid_series(work, env):
    plaid = CursorPlaid()
    try:
        env = dict(env, **plaid.env())
        cfg, data = fresh_folder(work, env, "plaid")
        invoke(env, cfg, "plaid_save_credentials",
               {"client_id": CLIENT_ID, "secret": SECRET, "env": "sandbox"})
        invoke(env, cfg, "plaid_exchange_public_token", {"public_token": "public-kill"})
        first = [t["transaction_id"] for t in plaid.batches[None][0]]
        expected = first + plaid.release_second_batch()
        return kill_series("plaid_sync", env, cfg, data, "plaid_sync", expected,
                           "plaid_transaction_id",
                           lambda store: store["items"][0].get("cursor") == "c2")
    finally:
        plaid.close()


def simplefin_series(work, env):
    bridge = WindowSimplefin()
    try:
        cfg, data = fresh_folder(work, env, "simplefin")
        now = int(time.time())
        first = bridge.add("s1", [now - 86400 * (20 + i) for i in range(30)])
        invoke(env, cfg, "simplefin_save_token", {"setup_token": bridge.token()})
        # Rows posted after that sync: only a fetch from its time on brings them.
        later = int(time.time()) + 1
        expected = first + bridge.add("s2", [later + i % 3 for i in range(30)])
        time.sleep(max(0.0, later + 3 - time.time()))
        synced_at = json.loads((data / "aggregators.json").read_text())["items"][0][
            "last_synced_at"]
        return kill_series("simplefin_sync", env, cfg, data, "simplefin_sync", expected,
                           "simplefin_transaction_id",
                           lambda store: store["items"][0]["last_synced_at"] > synced_at)
    finally:
        bridge.close()


def main():
    work = Path(tempfile.mkdtemp(prefix="dkt-sync-kill-"))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(no_proxy="127.0.0.1", HOME=str(work / "home"), TZ="UTC")
    try:
        kills = losses = 0
        for series in (plaid_series, simplefin_series):
            tried, lost = series(work, env)
            kills += tried
            losses += lost
        print(f"kills tried {kills}, kills with loss {losses}")
        return 1 if losses or not kills else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
