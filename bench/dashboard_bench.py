"""Dashboard timings in the real program on a synthetic data folder (120 months x 500
transactions unless told otherwise): load_bundle through the bridge, boot to the drawn latest
month, switching to "All time", and one recategorisation from the click on "Save & cache" to
the redrawn page. The program runs its window without GPU compositing, except under
automation, where WebDriver's screenshots need it; both ways are timed, the first by WebKit's
own switch. Run under Xvfb after a build:

    xvfb-run -a /usr/bin/python3 bench/dashboard_bench.py [months] [transactions-per-month]
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

USAGE = """usage: bench/dashboard_bench.py [months] [transactions-per-month]

Times the dashboard in the real program on a synthetic data folder (120 months of 500
transactions unless told otherwise): load_bundle through the bridge, boot to the drawn latest
month, "All time" and one recategorisation, without and with GPU compositing. Run it under
Xvfb and a keyring after a build:

    tests/with_keyring.sh xvfb-run -a /usr/bin/python3 bench/dashboard_bench.py

Environment: DKT_BIN_DIR is the folder of the built programs (default build/bin); TMPDIR
holds the data folder while it runs."""

# Before the harness is imported, which would leave its compiled form beside it.
if any(arg in ("-h", "--help") for arg in sys.argv[1:]):
    print(USAGE)
    sys.exit(0)

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import BIN, App  # noqa: E402



def when_drawn(driver, condition):
    """The page time (ms) of the frame after the first one in which `condition` holds."""
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const ready = () => (" + condition + ");"
        "const tick = () => { let ok = false; try { ok = ready(); } catch (e) {}"
        " if (ok) requestAnimationFrame(() => done(performance.now()));"
        " else requestAnimationFrame(tick); };"
        "tick();")


GRID_DRAWN = ("(() => { const c = document.querySelector('#tx-grid .gridjs-container');"
              " return !!c && !c.classList.contains('gridjs-loading')"
              " && !!c.querySelector('tbody td'); })()")


def make_folder(work, months, per_month):
    gen = work / "gen"
    subprocess.run(["g++", "-std=c++20", "-O2", "-o", str(gen),
                    str(ROOT / "bench" / "edits_data_gen.cpp")], check=True)
    data = work / "data"
    subprocess.run([str(gen), str(data), str(months), str(per_month)], check=True)
    latest = sorted((data / "processed").iterdir())[-1]
    text = latest.read_text()
    tx_id = text.split('"id": "', 1)[1].split('"', 1)[0]
    # The sidecars' own bundle, written the way an edit writes it.
    subprocess.run([str(BIN / "dkt-edits"), "delete", "--month", latest.stem, "--tx-id", tx_id],
                   check=True, stdout=subprocess.DEVNULL, env=dict(os.environ, DKT_DATA_DIR=str(data)))
    return data


def main():
    months = int(sys.argv[1]) if len(sys.argv) > 1 else 120
    per_month = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    with tempfile.TemporaryDirectory() as tmp:
        data = make_folder(Path(tmp), months, per_month)
        bundle_mb = (data / "dashboard_data.json").stat().st_size / 1e6
        print(f"load average: {open('/proc/loadavg').read().split()[:3]}, {os.cpu_count()} cores")
        print(f"data folder: {months} months x {per_month} transactions, bundle {bundle_mb:.1f} MB")
        modes = [("without compositing, as the program runs", {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
                 ("composited, as under automation", {})]
        for mode, env in modes:
            print(mode)
            with App("dashboard_bench", data_folder=data, env=env) as app:
                d = app.driver
                d.set_script_timeout(120)
                drawn = when_drawn(d, "document.getElementById('status-pill').textContent"
                                   " === 'current month · editable' && " + GRID_DRAWN)
                print(f"boot to the drawn latest month      {drawn / 1000:.2f} s after navigation")

                t0 = d.execute_script(
                    "const t = performance.now(); const p = document.getElementById('month-picker');"
                    "p.value = 'all'; p.dispatchEvent(new Event('change', {bubbles: true}));"
                    "return t;")
                t1 = when_drawn(d, GRID_DRAWN)
                print(f'switch to "All time"                {(t1 - t0) / 1000:.2f} s')

                load = d.execute_async_script(
                    "const done = arguments[0]; const t0 = performance.now();"
                    "invokeBackend('load_bundle').then(() => done(performance.now() - t0));")
                print(f"load_bundle through the bridge      {load / 1000:.2f} s")

                d.execute_script(
                    "const p = document.getElementById('month-picker'); p.value = STATE.selectedMonth"
                    " = arguments[0]; p.dispatchEvent(new Event('change', {bubbles: true}));",
                    sorted(p.stem for p in (data / "processed").iterdir())[-1])
                when_drawn(d, "!!document.querySelector('#tx-grid button.recat')")
                t0 = d.execute_script(
                    "document.querySelector('#tx-grid button.recat').click();"
                    "window.__before = STATE.bundle; const t = performance.now();"
                    "document.getElementById('recat-save').click(); return t;")
                t1 = when_drawn(d, "STATE.bundle !== window.__before && " + GRID_DRAWN)
                print(f"recategorise, click to redrawn page {(t1 - t0) / 1000:.2f} s")


if __name__ == "__main__":
    main()
