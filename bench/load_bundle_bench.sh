#!/usr/bin/env bash
# Times the desktop program's load_bundle on a synthetic data folder (120 months of 500
# transactions unless told otherwise): wall time and peak RSS of one dispatch through
# dkt-invoke, the same dispatcher and command body the window uses.
# Usage: bench/load_bundle_bench.sh [build-dir] [months] [transactions-per-month] [runs]
set -euo pipefail
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      cat <<'EOF'
usage: bench/load_bundle_bench.sh [build-dir] [months] [transactions-per-month] [runs]

Times the desktop program's load_bundle through dkt-invoke on a synthetic data folder of 120
months of 500 transactions unless told otherwise, 5 runs: wall time, peak memory and reply size
of each. build-dir (default build/) must hold built dkt-invoke and dkt-edits; g++ compiles the
data generator.

Environment: TMPDIR holds the data folder and the settings while it runs.
EOF
      exit 0
      ;;
  esac
done

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
months="${2:-120}"
per_month="${3:-500}"
runs="${4:-5}"
invoke="$build/bin/dkt-invoke"
[ -x "$invoke" ] || { echo "missing $invoke: build first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -o "$work/gen" "$src/bench/edits_data_gen.cpp"
"$work/gen" "$work/data" "$months" "$per_month"
# The sidecars' bundle (indented, each document's own key order), as a user's folder has it.
latest="$(ls "$work/data/processed" | sort | tail -n 1)"
tx_id="$(grep -m1 '"id"' "$work/data/processed/$latest" | sed 's/.*"id": "\([^"]*\)".*/\1/')"
DKT_DATA_DIR="$work/data" "$build/bin/dkt-edits" recat --month "${latest%.json}" \
  --tx-id "$tx_id" --category Shopping --subcategory Online >/dev/null
"$invoke" --config-dir "$work/config" set_data_folder "{\"folder\": \"$work/data\"}" >/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "bundle: $months months x $per_month transactions, $(du -m "$work/data/dashboard_data.json" | cut -f1) MB"

"$invoke" --config-dir "$work/config" load_bundle >/dev/null  # warm the page cache
for i in $(seq "$runs"); do
  /usr/bin/time -v -o "$work/time" "$invoke" --config-dir "$work/config" load_bundle >"$work/out"
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  printf 'load_bundle run %d: wall %s  peak RSS %d MB  reply %d MB\n' "$i" "$wall" \
    $((rss / 1024)) $(($(stat -c %s "$work/out") / 1048576))
done
