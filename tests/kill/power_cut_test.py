#!/usr/bin/python3
"""Cuts the power under each writer of the data folder and checks what the disk kept.

The data folder and the settings folder live on an XFS file system in a loop file. The writers:
an import, a recategorisation that also updates the vendor cache, a Plaid link and a Plaid and
a SimpleFIN sync through loopback stand-ins, the desktop program's bundle rebuild and its seed
files. Each is cut once after its end and then, from the same start, just before each of (at
most CUTS of) its renames, where a shim preloaded into its processes halts it. At a cut another
program flushes a file of its own, which commits the file system's journal with the writer's
renames so far in it, and `xfs_io -x -c shutdown` stops the file system as a power cut would:
what was not on the disk by then is lost. Mounted again, every file must be byte for byte its
version from before the run or the one the run had written, none that was there may be gone,
a document the run publishes after others (the bundle after its months, the settings after the
seeds) may be new only when those are, and a bank link must be kept with its cursor or sync
time not ahead of the rows the month documents hold; a plain sync then brings every row
exactly once.

Needs root, a loop device and xfsprogs; without them it says why and ends with status 77,
which ctest reports as skipped. Needs a Secret Service: run under tests/with_keyring.sh.
usage: power_cut_test.py BIN_DIR SEED_DIR STOP_BEFORE_RENAME_SHIM
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import ExitStack
from functools import partial
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from bank_standins import CLIENT_ID, SECRET  # noqa: E402
from feed_standins import CursorPlaid, WindowSimplefin, imported, stop_group  # noqa: E402

BIN, SEED, SHIM = Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])
SKIPPED = 77
TIMEOUT = 120
# The smallest XFS that mkfs makes without test-only options; the loop file stays sparse.
IMAGE_BYTES = 320 << 20
SEEDS = ("categories.json", "category_cache.json", "portals.json")
# Cuts before renames of one run, spread over all of them, besides the cut after its end.
CUTS = 6


class Skip(Exception):
    """This machine cannot give the test a file system to cut."""


def run(argv, env=None, check=True):
    done = subprocess.run([str(a) for a in argv], env=env, capture_output=True, text=True,
                          timeout=TIMEOUT)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed: {done.stderr.strip()}")
    return done


class Disk:
    """An XFS file system in a loop file, mounted at `mount` until closed."""

    def __init__(self, work):
        self.image, self.mount = work / "disk.img", work / "mnt"
        self.device, self.mounted = None, False
        self.mount.mkdir()
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        run(["mkfs.xfs", "-q", "-f", self.image])
        attached = run(["losetup", "--find", "--show", self.image], check=False)
        if attached.returncode != 0:
            raise Skip(f"no loop device to be had: {attached.stderr.strip()}")
        self.device = attached.stdout.strip()
        try:
            self.attach()
        except BaseException:
            self.close()
            raise

    def attach(self):
        mounted = run(["mount", "-t", "xfs", self.device, self.mount], check=False)
        if mounted.returncode != 0:
            raise Skip(f"cannot mount XFS from {self.device}: {mounted.stderr.strip()}")
        self.mounted = True

    def settle(self):
        """Puts what is there on the disk, as a folder in use long before the run is."""
        run(["sync", "-f", self.mount])

    def cut(self):
        """Another program flushes its own file, then the power goes; mounted again after."""
        run(["xfs_io", "-f", "-c", "pwrite -q 0 4096", "-c", "fsync",
             self.mount / "another-program.dat"])
        run(["xfs_io", "-x", "-c", "shutdown", self.mount])
        self.detach()
        self.attach()

    def detach(self):
        if run(["umount", self.mount], check=False).returncode != 0:
            run(["umount", "--lazy", self.mount], check=False)
        self.mounted = False

    def close(self):
        if self.mounted:
            self.detach()
        if self.device:
            run(["losetup", "--detach", self.device], check=False)
            self.device = None


def documents(disk):
    """Every file of the settings and data folders with its bytes, by its path under the
    mount; the lock file and temporaries are no documents."""
    out = {}
    for top in ("cfg", "data"):
        for root, _, names in os.walk(disk.mount / top):
            for name in names:
                if name == ".dkt-lock" or name.endswith(".tmp"):
                    continue
                path = Path(root) / name
                out[str(path.relative_to(disk.mount))] = path.read_bytes()
    return out


class Cut:
    """The files before a writer ran, as it left them, and as the disk kept them through the
    cut that followed."""

    def __init__(self, disk, writer):
        disk.settle()
        self.before = documents(disk)
        writer()
        self.wrote = documents(disk)
        disk.cut()
        self.kept = documents(disk)

    def changed(self, name):
        return self.wrote.get(name) != self.before.get(name)

    def new_on_disk(self, name):
        return self.changed(name) and name in self.kept and self.kept[name] == self.wrote[name]

    def problems(self):
        out = []
        for name, body in sorted(self.kept.items()):
            if body in (self.before.get(name), self.wrote.get(name)):
                continue
            written = len(self.wrote.get(name, b""))
            if not body.strip(b"\0"):
                out.append(f"{name} holds {len(body)} bytes of nothing (the run wrote {written})")
            else:
                out.append(f"{name} is neither its old nor its new version ({len(body)} bytes, "
                           f"the run wrote {written})")
        out += [f"{name} is gone" for name in self.before if name not in self.kept]
        return out

    def order(self, later, earlier):
        """`later` may be new on the disk only when every changed file of `earlier` is."""
        if not self.new_on_disk(later):
            return []
        return [f"{later} is new on the disk while {name} is not" for name in earlier
                if self.changed(name) and not self.new_on_disk(name)]

    def months(self):
        return [n for n in self.wrote if n.startswith("data/processed/")]

    def parsed(self, name):
        try:
            return json.loads(self.kept[name])
        except (KeyError, ValueError):
            return None


def invoke(cfg, command, args=None):
    argv = [BIN / "dkt-invoke", "--config-dir", cfg, command]
    return argv + ([json.dumps(args)] if args is not None else [])


def sidecar_env(env, data):
    return dict(env, DKT_DATA_DIR=str(data), ANTHROPIC_API_KEY="")


def statements(work, months):
    """Card statements of `months` months, with a folder of the first half of them."""
    every, half = work / "in", work / "half"
    run([BIN / "dkt-gen-statements", "--format", "chase", "--rows", str(800 * months),
         "--months", str(months), "--out", every])
    half.mkdir()
    for path in sorted(every.iterdir())[:months // 2]:
        shutil.copy(path, half)
    return every, half


def seeded(disk):
    data = disk.mount / "data"
    (data / "raw").mkdir(parents=True)
    (data / "processed").mkdir()
    for name in SEEDS:
        shutil.copy(SEED / name, data)
    return data


def latest_row(data):
    month = max(p.stem for p in (data / "processed").glob("*.json"))
    doc = json.loads((data / "processed" / f"{month}.json").read_text())
    row = next(t for t in doc["transactions"] if t.get("vendor_key"))
    return month, row["id"]


def recat(month, tx_id):
    return [BIN / "dkt-edits", "recat", "--month", month, "--tx-id", tx_id, "--category",
            "Charity", "--subcategory", "Donations", "--update-cache"]


# Each writer is set up on the disk and answers its command line, the environment it runs in
# and the check of a cut under it.

def import_writer(disk, work, env, stack):
    """An import over months of which one holds the user's recategorisation."""
    every, half = statements(work, 6)
    data = seeded(disk)
    run([BIN / "dkt-process_month", "--input-dir", half], sidecar_env(env, data))
    month, tx_id = latest_row(data)
    run(recat(month, tx_id), sidecar_env(env, data))

    def check(cut):
        problems = cut.problems() + cut.order("data/dashboard_data.json", cut.months())
        doc = cut.parsed(f"data/processed/{month}.json")
        if doc and not any(t.get("id") == tx_id and t.get("category") == "Charity"
                           for t in doc.get("transactions", [])):
            problems.append(f"the recategorisation in {month} is lost")
        return problems
    return [BIN / "dkt-process_month", "--input-dir", every], sidecar_env(env, data), check


def edit_writer(disk, work, env, stack):
    """A recategorisation with "Save & cache"."""
    every, _ = statements(work, 4)
    data = seeded(disk)
    run([BIN / "dkt-process_month", "--input-dir", every], sidecar_env(env, data))
    return recat(*latest_row(data)), sidecar_env(env, data), \
        lambda cut: cut.problems() + cut.order("data/dashboard_data.json", cut.months())


def bundle_writer(disk, work, env, stack):
    """The desktop program rebuilding the bundle from the month documents."""
    every, _ = statements(work, 4)
    data, cfg = seeded(disk), disk.mount / "cfg"
    run(invoke(cfg, "set_data_folder", {"folder": str(data)}), env)
    run([BIN / "dkt-process_month", "--input-dir", every], sidecar_env(env, data))
    return invoke(cfg, "rebuild_bundle"), env, Cut.problems


def seeds_writer(disk, work, env, stack):
    """The desktop program preparing a new data folder: the seed files, then the settings."""
    data, cfg = disk.mount / "data", disk.mount / "cfg"
    data.mkdir()
    # Settings that name the folder while a seed is not on the disk keep it out for good:
    # seeds are written only while a folder is being set.
    return invoke(cfg, "set_data_folder", {"folder": str(data)}), env, \
        lambda cut: cut.problems() + cut.order("cfg/config.json", [f"data/{n}" for n in SEEDS])


class Feed:
    """What a linked bank is checked by: when its store record shows the sync done, the raw
    row key of its transaction ids, the rows it sent, its sync and status commands and the
    status member that counts links."""

    def __init__(self, done, key, expected, sync, status, count):
        self.done, self.key, self.expected = done, key, expected
        self.sync, self.status, self.count = sync, status, count

    def problems(self, cut, env, data):
        """The store lists the link; when it shows the sync done, the month documents hold
        its rows; the status counts the link; then a plain sync brings every row exactly
        once."""
        problems = cut.problems()
        if not {"data/aggregators.json"} & (cut.before.keys() | cut.kept.keys()):
            return problems  # halted before there was a link to keep
        store = cut.parsed("data/aggregators.json")
        if store is None:
            problems.append("aggregators.json cannot be read: the bank link is lost")
        elif not store.get("items"):
            problems.append("aggregators.json lists no bank")
        elif self.done(store["items"][0]):
            problems += self.row_problems("the store shows the sync done, but", data)
        reply = run(self.status, env, check=False)
        if reply.returncode != 0 or not json.loads(reply.stdout).get(self.count):
            problems.append(f"the status forgets the link: {reply.stdout.strip()}"
                            f"{reply.stderr.strip()}")
        again = run(self.sync, env, check=False)
        if again.returncode != 0:
            problems.append(f"the next sync failed: {again.stderr.strip()}")
        else:
            problems += self.row_problems("after the next sync", data, once=True)
        return problems

    def row_problems(self, when, data, once=False):
        """Rows of the feed that no readable month holds (with `once`: or that one holds
        twice)."""
        unreadable = []
        counts = imported(data, self.key, unreadable)
        missing = [t for t in self.expected if not counts.get(t)]
        twice = [t for t in self.expected if counts.get(t, 0) > 1] if once else []
        return ([f"{when} {', '.join(unreadable)} cannot be read"] if unreadable else []) + \
            ([f"{when} {len(missing)} rows are in no month, as {missing[:3]}"]
             if missing else []) + \
            ([f"{when} {len(twice)} rows are there twice"] if twice else [])


def plaid_writer(disk, work, env, stack, link_only):
    """A sync of a linked Plaid item, or with `link_only` the linking with its first sync."""
    plaid = CursorPlaid()
    stack.callback(plaid.close)
    env = dict(env, **plaid.env())
    data, cfg = disk.mount / "data", disk.mount / "cfg"
    data.mkdir()
    run(invoke(cfg, "set_data_folder", {"folder": str(data)}), env)
    run(invoke(cfg, "plaid_save_credentials",
               {"args": {"client_id": CLIENT_ID, "secret": SECRET, "env": "sandbox"}}), env)
    link = invoke(cfg, "plaid_exchange_public_token", {"args": {"public_token": "public-cut"}})
    expected = [t["transaction_id"] for t in plaid.batches[None][0]]
    if link_only:
        writer, cursor = link, "c1"
    else:
        run(link, env)
        expected += plaid.release_second_batch()
        writer, cursor = invoke(cfg, "plaid_sync"), "c2"
    feed = Feed(lambda item: item.get("cursor") == cursor, "plaid_transaction_id", expected,
                invoke(cfg, "plaid_sync"), invoke(cfg, "plaid_get_status"), "item_count")
    return writer, env, lambda cut: feed.problems(cut, env, data)


def simplefin_writer(disk, work, env, stack):
    """A SimpleFIN sync that brings rows posted since the last one."""
    bridge = WindowSimplefin()
    stack.callback(bridge.close)
    data, cfg = disk.mount / "data", disk.mount / "cfg"
    data.mkdir()
    run(invoke(cfg, "set_data_folder", {"folder": str(data)}), env)
    now = int(time.time())
    first = bridge.add("s1", [now - 86400 * (20 + i) for i in range(30)])
    run(invoke(cfg, "simplefin_save_token", {"args": {"setup_token": bridge.token()}}), env)
    synced_at = json.loads((data / "aggregators.json").read_text())["items"][0][
        "last_synced_at"]
    # Rows posted after that sync: only a fetch from its time on brings them.
    later = int(time.time()) + 1
    second = bridge.add("s2", [later + i % 3 for i in range(30)])
    time.sleep(max(0.0, later + 3 - time.time()))
    feed = Feed(lambda item: item.get("last_synced_at", "") > synced_at,
                "simplefin_transaction_id", first + second, invoke(cfg, "simplefin_sync"),
                invoke(cfg, "simplefin_get_status"), "institution_count")
    return invoke(cfg, "simplefin_sync"), env, lambda cut: feed.problems(cut, env, data)


WRITERS = [
    ("import (dkt-process_month)", import_writer),
    ("edit with Save & cache (dkt-edits recat --update-cache)", edit_writer),
    ("Plaid link (plaid_exchange_public_token)", partial(plaid_writer, link_only=True)),
    ("Plaid sync (plaid_sync)", partial(plaid_writer, link_only=False)),
    ("SimpleFIN sync (simplefin_sync)", simplefin_writer),
    ("desktop bundle (rebuild_bundle)", bundle_writer),
    ("desktop seed files (set_data_folder)", seeds_writer),
]


def halted(argv, env, counter, mount, at):
    """Runs a writer with its renames under `mount` counted in `counter`; with `at`, halts
    it before the at-th and kills it there."""
    stopped = Path(f"{counter}.stopped")
    counter.write_text("0\n")
    stopped.unlink(missing_ok=True)
    env = dict(env, LD_PRELOAD=str(SHIM), DKT_CUT_COUNTER=str(counter),
               DKT_CUT_UNDER=str(mount), DKT_CUT_AT=str(at))
    with open(counter.with_suffix(".err"), "w+") as err:
        proc = subprocess.Popen([str(a) for a in argv], env=env, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)
        deadline = time.monotonic() + TIMEOUT
        while proc.poll() is None and not stopped.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        if proc.poll() is None:
            stop_group(proc.pid)
            proc.wait()
            if not stopped.exists():
                raise RuntimeError(f"{argv[0]} did not end in {TIMEOUT} s")
        elif proc.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"{' '.join(map(str, argv))} failed: {err.read().strip()}")


def copy_folders(source, target):
    for top in ("cfg", "data"):
        shutil.rmtree(target / top, ignore_errors=True)
        if (source / top).exists():
            shutil.copytree(source / top, target / top, symlinks=True)


def cut_series(disk, work, argv, env, check):
    """Cuts after the writer's end, then before each of (at most CUTS of) its renames, each
    time from the same start; answers the cuts made and their problems, by where each was."""
    start, counter = work / "start", work / "renames"
    copy_folders(disk.mount, start)
    cut = Cut(disk, partial(halted, argv, env, counter, disk.mount, 0))
    renames = int(counter.read_text())
    found = [("after its end", check(cut))]
    count = min(CUTS, renames)
    for at in sorted({1 + i * (renames - 1) // max(count - 1, 1) for i in range(count)}):
        copy_folders(start, disk.mount)
        cut = Cut(disk, partial(halted, argv, env, counter, disk.mount, at))
        found.append((f"before rename {at} of {renames}", check(cut)))
    return found


def needs():
    """Why this machine cannot run the test, or None."""
    if os.geteuid() != 0:
        return "needs root to attach a loop device and mount a file system"
    missing = [tool for tool in ("mkfs.xfs", "xfs_io", "losetup", "mount", "umount")
               if shutil.which(tool) is None]
    if missing:
        return f"needs {', '.join(missing)} (scripts/install-deps installs xfsprogs)"
    return None


def main():
    reason = needs()
    if reason:
        print(f"SKIPPED: {reason}")
        return SKIPPED
    # ctest's time-out ends the test with SIGTERM: the mounts still come down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = Path(tempfile.mkdtemp(prefix="dkt-power-cut-"))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(no_proxy="127.0.0.1", HOME=str(work / "home"), TZ="UTC")
    losses = 0
    try:
        for number, (name, writer) in enumerate(WRITERS):
            scratch = work / f"w{number}"
            scratch.mkdir()
            with ExitStack() as stack:
                try:
                    disk = Disk(scratch)
                except Skip as e:
                    print(f"SKIPPED: {e}")
                    return SKIPPED
                stack.callback(disk.close)
                found = cut_series(disk, scratch, *writer(disk, scratch, env, stack))
            lost = [(where, problems) for where, problems in found if problems]
            print(f"{name}: {len(found)} cuts, {len(lost)} with loss" + "".join(
                f"\n  cut {where}:" + "".join(f"\n    LOSS: {p}" for p in problems)
                for where, problems in lost))
            losses += bool(lost)
        print(f"writers {len(WRITERS)}, writers with loss {losses}")
        return 1 if losses else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
