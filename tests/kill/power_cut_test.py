#!/usr/bin/python3
"""Cuts the power under each writer of the data folder and checks what the disk kept.

The data folder and the settings folder live on an XFS file system in a loop file. Each writer
runs to its end: an import, a recategorisation that also updates the vendor cache, a Plaid
link and a Plaid and a SimpleFIN sync through loopback stand-ins, the desktop program's bundle
rebuild and its seed files. Then another program flushes a file of its own, which commits the file system's journal
with the writer's renames in it, and `xfs_io -x -c shutdown` stops the file system as a power
cut would: what was not on the disk by then is lost. Mounted again, every file must be byte for
byte its version from before the run or the one the run wrote, none that was there may be gone,
a document the run published after others (the bundle after its months, the settings after the
seeds) may be new only when those are, and a bank link must be kept with its cursor or sync
time not ahead of the rows the month documents hold; a plain sync then brings every row
exactly once.

Needs root, a loop device and xfsprogs; without them it says why and ends with status 77,
which ctest reports as skipped. Needs a Secret Service: run under tests/with_keyring.sh.
usage: power_cut_test.py BIN_DIR SEED_DIR
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from functools import partial
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from bank_standins import CLIENT_ID, SECRET  # noqa: E402
from feed_standins import CursorPlaid, WindowSimplefin, imported  # noqa: E402

BIN, SEED = Path(sys.argv[1]), Path(sys.argv[2])
SKIPPED = 77
TIMEOUT = 120
# The smallest XFS that mkfs makes without test-only options; the loop file stays sparse.
IMAGE_BYTES = 320 << 20
SEEDS = ("categories.json", "category_cache.json", "portals.json")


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
    """The files before a writer ran, as it wrote them, and as the disk kept them through the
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


def desktop(env, cfg, command, args=None, check=True):
    argv = [BIN / "dkt-invoke", "--config-dir", cfg, command]
    if args is not None:
        argv.append(json.dumps(args))
    return run(argv, env, check)


def sidecar(env, data, argv):
    return run(argv, dict(env, DKT_DATA_DIR=str(data), ANTHROPIC_API_KEY=""))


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


def import_cut(disk, work, env):
    """An import over months of which one holds the user's recategorisation."""
    every, half = statements(work, 6)
    data = seeded(disk)
    sidecar(env, data, [BIN / "dkt-process_month", "--input-dir", half])
    month, tx_id = latest_row(data)
    sidecar(env, data, recat(month, tx_id))
    cut = Cut(disk, lambda: sidecar(env, data, [BIN / "dkt-process_month", "--input-dir",
                                                 every]))
    problems = cut.problems() + cut.order("data/dashboard_data.json", cut.months())
    doc = cut.parsed(f"data/processed/{month}.json")
    if doc and not any(t.get("id") == tx_id and t.get("category") == "Charity"
                       for t in doc.get("transactions", [])):
        problems.append(f"the recategorisation in {month} is lost")
    return cut, problems


def edit_cut(disk, work, env):
    """A recategorisation with "Save & cache"."""
    every, _ = statements(work, 4)
    data = seeded(disk)
    sidecar(env, data, [BIN / "dkt-process_month", "--input-dir", every])
    month, tx_id = latest_row(data)
    cut = Cut(disk, lambda: sidecar(env, data, recat(month, tx_id)))
    return cut, cut.problems() + cut.order("data/dashboard_data.json", cut.months())


def bundle_cut(disk, work, env):
    """The desktop program rebuilding the bundle from the month documents."""
    every, _ = statements(work, 4)
    data = seeded(disk)
    cfg = disk.mount / "cfg"
    desktop(env, cfg, "set_data_folder", {"folder": str(data)})
    sidecar(env, data, [BIN / "dkt-process_month", "--input-dir", every])
    cut = Cut(disk, lambda: desktop(env, cfg, "rebuild_bundle"))
    return cut, cut.problems()


def seeds_cut(disk, work, env):
    """The desktop program preparing a new data folder: the seed files, then the settings."""
    data, cfg = disk.mount / "data", disk.mount / "cfg"
    data.mkdir()
    cut = Cut(disk, lambda: desktop(env, cfg, "set_data_folder", {"folder": str(data)}))
    # Settings that name the folder while a seed is not on the disk keep it out for good:
    # seeds are written only while a folder is being set.
    return cut, cut.problems() + cut.order("cfg/config.json", [f"data/{n}" for n in SEEDS])


def link_problems(cut, data, feed):
    """The store lists the link; when it shows the sync done, the month documents hold its
    rows; the status counts the link; then a plain sync brings every row exactly once."""
    problems = []
    store = cut.parsed("data/aggregators.json")
    if store is None:
        problems.append("aggregators.json cannot be read: the bank link is lost")
    elif not store.get("items"):
        problems.append("aggregators.json lists no bank")
    elif feed.done(store["items"][0]):
        problems += row_problems("the store shows the sync done, but", data, feed)
    reply = feed.status()
    if reply.returncode != 0 or not json.loads(reply.stdout).get(feed.count):
        problems.append(f"the status forgets the link: {reply.stdout.strip()}"
                        f"{reply.stderr.strip()}")
    again = feed.sync()
    if again.returncode != 0:
        problems.append(f"the next sync failed: {again.stderr.strip()}")
    else:
        problems += row_problems("after the next sync", data, feed, once=True)
    return problems


def row_problems(when, data, feed, once=False):
    """The feed's rows that no readable month holds (or, with `once`, that one holds twice)."""
    unreadable = []
    counts = imported(data, feed.key, unreadable)
    missing = [t for t in feed.expected if not counts.get(t)]
    twice = [t for t in feed.expected if counts.get(t, 0) > 1] if once else []
    return ([f"{when} {', '.join(unreadable)} cannot be read"] if unreadable else []) + \
        ([f"{when} {len(missing)} rows are in no month, as {missing[:3]}"] if missing else []) + \
        ([f"{when} {len(twice)} rows are there twice"] if twice else [])


class Feed:
    """What a linked bank is checked by: when its store record shows the sync done, the raw
    row key of its transaction ids, the rows it sent, its sync and status commands and the
    status member that counts links."""

    def __init__(self, done, key, expected, sync, status, count):
        self.done, self.key, self.expected = done, key, expected
        self.sync, self.status, self.count = sync, status, count


def plaid_cut(disk, work, env, link_only):
    """A sync of a linked Plaid item, or with `link_only` the linking with its first sync."""
    plaid = CursorPlaid()
    try:
        env = dict(env, **plaid.env())
        data, cfg = disk.mount / "data", disk.mount / "cfg"
        data.mkdir()
        desktop(env, cfg, "set_data_folder", {"folder": str(data)})
        desktop(env, cfg, "plaid_save_credentials",
                {"args": {"client_id": CLIENT_ID, "secret": SECRET, "env": "sandbox"}})
        link = partial(desktop, env, cfg, "plaid_exchange_public_token",
                       {"args": {"public_token": "public-cut"}})
        expected = [t["transaction_id"] for t in plaid.batches[None][0]]
        if link_only:
            cursor, cut = "c1", Cut(disk, link)
        else:
            link()
            expected += plaid.release_second_batch()
            cursor, cut = "c2", Cut(disk, lambda: desktop(env, cfg, "plaid_sync"))
        return cut, cut.problems() + link_problems(cut, data, Feed(
            lambda item: item.get("cursor") == cursor, "plaid_transaction_id", expected,
            lambda: desktop(env, cfg, "plaid_sync", check=False),
            lambda: desktop(env, cfg, "plaid_get_status", check=False), "item_count"))
    finally:
        plaid.close()


def simplefin_cut(disk, work, env):
    bridge = WindowSimplefin()
    try:
        data, cfg = disk.mount / "data", disk.mount / "cfg"
        data.mkdir()
        desktop(env, cfg, "set_data_folder", {"folder": str(data)})
        now = int(time.time())
        first = bridge.add("s1", [now - 86400 * (20 + i) for i in range(30)])
        desktop(env, cfg, "simplefin_save_token", {"args": {"setup_token": bridge.token()}})
        synced_at = json.loads((data / "aggregators.json").read_text())["items"][0][
            "last_synced_at"]
        # Rows posted after that sync: only a fetch from its time on brings them.
        later = int(time.time()) + 1
        second = bridge.add("s2", [later + i % 3 for i in range(30)])
        time.sleep(max(0.0, later + 3 - time.time()))
        cut = Cut(disk, lambda: desktop(env, cfg, "simplefin_sync"))
        return cut, cut.problems() + link_problems(cut, data, Feed(
            lambda item: item.get("last_synced_at", "") > synced_at, "simplefin_transaction_id",
            first + second, lambda: desktop(env, cfg, "simplefin_sync", check=False),
            lambda: desktop(env, cfg, "simplefin_get_status", check=False),
            "institution_count"))
    finally:
        bridge.close()


SCENARIOS = [
    ("import (dkt-process_month)", import_cut),
    ("edit with Save & cache (dkt-edits recat --update-cache)", edit_cut),
    ("Plaid link (plaid_exchange_public_token)", partial(plaid_cut, link_only=True)),
    ("Plaid sync (plaid_sync)", partial(plaid_cut, link_only=False)),
    ("SimpleFIN sync (simplefin_sync)", simplefin_cut),
    ("desktop bundle (rebuild_bundle)", bundle_cut),
    ("desktop seed files (set_data_folder)", seeds_cut),
]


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
        for number, (name, scenario) in enumerate(SCENARIOS):
            scratch = work / f"s{number}"
            scratch.mkdir()
            disk = None
            try:
                disk = Disk(scratch)
                cut, problems = scenario(disk, scratch, env)
            except Skip as e:
                print(f"SKIPPED: {e}")
                return SKIPPED
            finally:
                if disk:
                    disk.close()
            fresh = sum(cut.changed(n) for n in cut.wrote)
            print(f"{name}: {len(cut.kept)} files after the cut, the run changed {fresh}"
                  + "".join(f"\n  LOSS: {p}" for p in problems))
            losses += bool(problems)
        print(f"writers {len(SCENARIOS)}, writers with loss {losses}")
        return 1 if losses else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
