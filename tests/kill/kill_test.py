#!/usr/bin/python3
"""Kills the sidecars with SIGKILL at points spread over their runs and checks the data folder.

The points are the calls by which an uninterrupted run changes the data folder (opening a file
for writing, each write, each rename), read from a trace of that run; strace then delivers
SIGKILL as the chosen call is entered, so every kill lands in the middle of a save or between
two of them, and the same points are hit on every run. After every kill each document of the folder must parse and be byte for byte either its version
from before the run or its version after an uninterrupted run; running the same command again
must then give exactly the folder of an uninterrupted run.

usage: kill_test.py BIN_DIR SEED_DIR [KILLS]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

BIN, SEED = sys.argv[1], sys.argv[2]
KILLS = int(sys.argv[3]) if len(sys.argv) > 3 else 20


LOCK = ".dkt-lock"


def files_under(folder):
    """Every file's bytes but the lock file's, which names the run that held it and is no
    document."""
    out = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.relpath(path, folder) == LOCK:
                continue
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


def run(argv, data, timeout=600):
    env = dict(os.environ, DKT_DATA_DIR=data, ANTHROPIC_API_KEY="")
    done = subprocess.run(argv, env=env, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]} failed: {done.stderr.decode(errors='replace')}")
    return done.stdout


class Scenario:
    def __init__(self, name, before, argv):
        self.name, self.before, self.argv = name, before, argv


def process_scenario(work):
    """The month processor importing 24 monthly statements; 12 of the months exist already."""
    inputs, half = os.path.join(work, "in"), os.path.join(work, "half")
    subprocess.run([f"{BIN}/dkt-gen-statements", "--format", "chase", "--rows", "24000",
                    "--months", "24", "--out", inputs], check=True, capture_output=True)
    os.makedirs(half)
    for name in sorted(os.listdir(inputs))[:12]:
        shutil.copy(os.path.join(inputs, name), half)
    before = os.path.join(work, "process-before")
    os.makedirs(before)
    for name in ("categories.json", "category_cache.json", "portals.json"):
        shutil.copy(os.path.join(SEED, name), before)
    run([f"{BIN}/dkt-process_month", "--input-dir", half], before)
    return Scenario("dkt-process_month, 24 months", before,
                    [f"{BIN}/dkt-process_month", "--input-dir", inputs])


def edits_scenario(work):
    """A recategorisation with a vendor-cache update in a 120-month folder."""
    before = os.path.join(work, "edits-before")
    subprocess.run([f"{BIN}/dkt-gen-edits-data", before, "120", "300"], check=True)
    latest = os.path.join(before, "processed", "2025-12.json")
    with open(latest, encoding="utf-8") as f:
        ids = [tx["id"] for tx in json.load(f)["transactions"][:2]]
    edit = [f"{BIN}/dkt-edits", "recat", "--month", "2025-12", "--category", "Groceries",
            "--subcategory", "Bakery", "--update-cache", "--tx-id"]
    # An earlier edit, so the folder starts with a bundle of its own.
    run(edit + [ids[0]], before)
    return Scenario("dkt-edits recat, 120 months", before, edit + [ids[1]])


def parse_problem(name, body):
    try:
        json.loads(body.decode("utf-8"))
        return None
    except (UnicodeDecodeError, ValueError) as e:
        return f"{name} does not parse: {e}"


def is_temporary(name):
    return name.endswith(".tmp")


def check_after_kill(old, new, found):
    """Problems with the killed folder; the number of documents checked; how many were new.

    The old and the new versions were parsed once up front, so a document equal to either parses.
    """
    problems, checked, fresh = [], 0, 0
    for name, body in found.items():
        if is_temporary(name):
            continue
        checked += 1
        if body == new.get(name):
            fresh += body != old.get(name)
        elif body != old.get(name):
            problems.append(parse_problem(name, body)
                            or f"{name} is neither its old nor its new version")
    problems += [f"{name} is gone" for name in old if name not in found]
    return problems, checked, fresh


def change_points(argv, data, trace):
    """The calls of a run that change the folder: (syscall, its ordinal among that syscall's
    calls by the same thread, what it touches). strace counts the calls of each thread apart
    when it picks the one to interrupt."""
    env = dict(os.environ, DKT_DATA_DIR=data, ANTHROPIC_API_KEY="")
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-y", "-o", trace,
                    "-e", "trace=openat,write,rename"] + argv, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    points, seen = [], {}
    call = re.compile(r"^(\d+)\s+(openat|write|rename)\((.*)$")
    with open(trace, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = call.match(line)
            if not m:
                continue
            thread, name, rest = m.groups()
            seen[thread, name] = seen.get((thread, name), 0) + 1
            touches = (name == "openat" and data in rest and "O_WRONLY" in rest) or \
                      (name == "write" and rest.startswith(tuple(f"{fd}<{data}" for fd in
                                                                 range(3, 64)))) or \
                      (name == "rename" and data in rest)
            if touches:
                target = re.search(re.escape(data) + r"/([^\">]*)", rest).group(1)
                points.append((name, seen[thread, name], target))
    return points


def kill_series(scenario, work):
    ref = os.path.join(work, "ref")
    shutil.copytree(scenario.before, ref)
    run(scenario.argv, ref)
    old, new = files_under(scenario.before), files_under(ref)
    shutil.rmtree(ref)
    unparsed = [p for version in (old, new) for name, body in version.items()
                if (p := parse_problem(name, body))]
    if unparsed:
        raise SystemExit(f"{scenario.name}: uninterrupted documents do not parse: {unparsed[:3]}")

    data = os.path.join(work, "data")
    shutil.copytree(scenario.before, data)
    points = change_points(scenario.argv, data, os.path.join(work, "trace"))
    shutil.rmtree(data)
    changed = sum(1 for name in new if new[name] != old.get(name))
    print(f"{scenario.name}: {changed} documents change through {len(points)} calls")
    chosen = [points[i * (len(points) - 1) // max(KILLS - 1, 1)] for i in range(KILLS)]

    losses, documents, left_behind = 0, 0, 0
    for k, (syscall, ordinal, target) in enumerate(chosen):
        # Renames of distinct documents go side by side, so which thread makes the n-th of them
        # varies from run to run, and strace counts each thread's calls apart: a run in which
        # the chosen call never came is tried again, from the same folder.
        for attempt in range(5):
            if attempt:
                shutil.rmtree(data)
            shutil.copytree(scenario.before, data)
            env = dict(os.environ, DKT_DATA_DIR=data, ANTHROPIC_API_KEY="")
            killer = subprocess.run(
                # No seccomp filter here: with one, strace 6.1 skips the injection.
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={syscall}",
                 "-e", f"inject={syscall}:signal=SIGKILL:when={ordinal}"] + scenario.argv,
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            killed = killer.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
            if killed or syscall != "rename":
                break
        found = files_under(data)
        problems, checked, fresh = check_after_kill(old, new, found)
        if not killed:
            problems.append(f"the run was not killed (status {killer.returncode})")
        documents += checked
        tmp = sum(1 for name in found if is_temporary(name))
        left_behind += tmp > 0
        run(scenario.argv, data)
        again = files_under(data)
        # A temporary file a killed write left is cleared by the next run and read by none.
        stale = sorted(n for n in again if is_temporary(n))
        if stale:
            problems.append(f"the rerun left temporary files: {stale[:5]}")
        differing = sorted(n for n in set(new) | set(again) if new.get(n) != again.get(n))
        if differing:
            problems.append(f"the rerun differs from an uninterrupted run: {differing[:5]}")
        print(f"  kill {k + 1:2} at {syscall} #{ordinal} ({target}): {checked} documents, "
              f"{fresh} new, {tmp} temporary file(s) left"
              + "".join(f"\n    LOSS: {p}" for p in problems))
        losses += bool(problems)
        shutil.rmtree(data)
    if not left_behind:
        # Some kill must land inside a save, or the case of a file left behind went untried.
        print("  LOSS: no kill left a temporary file")
        losses += 1
    return KILLS, documents, losses


def main():
    work = tempfile.mkdtemp(prefix="dkt-kill-")
    try:
        totals = [0, 0, 0]
        for make in (process_scenario, edits_scenario):
            for i, figure in enumerate(kill_series(make(work), work)):
                totals[i] += figure
        kills, documents, losses = totals
        print(f"kills tried {kills}, documents checked {documents}, kills with loss {losses}")
        return 1 if losses else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
