#!/usr/bin/env bash
# The load_bundle command on a synthetic data folder (120 months x 500 transactions unless
# told otherwise): the reply text made two ways in one process, then the whole command as
# the desktop program runs it (through dkt-invoke), with wall time and peak RSS.
# Usage: bench/load_bundle_bench.sh [build-dir] [months] [transactions-per-month]
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
months="${2:-120}"
per_month="${3:-500}"
for tool in dkt-edits dkt-invoke load_bundle_bench; do
  [ -x "$build/bin/$tool" ] || { echo "missing $build/bin/$tool: build first" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -o "$work/gen" "$src/bench/edits_data_gen.cpp"
"$work/gen" "$work/data" "$months" "$per_month"
# The sidecars' own bundle, written the way an edit writes it.
latest="$(ls "$work/data/processed" | sort | tail -n 1)"
tx_id="$(grep -m1 '"id"' "$work/data/processed/$latest" | sed 's/.*"id": "\([^"]*\)".*/\1/')"
DKT_DATA_DIR="$work/data" "$build/bin/dkt-edits" delete --month "${latest%.json}" \
  --tx-id "$tx_id" >/dev/null

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "data folder: $months months x $per_month transactions"
"$build/bin/load_bundle_bench" "$work/data/dashboard_data.json" 5

config="$work/config"
"$build/bin/dkt-invoke" --config-dir "$config" set_data_folder \
  "{\"folder\": \"$work/data\"}" >/dev/null
"$build/bin/dkt-invoke" --config-dir "$config" load_bundle >/dev/null
/usr/bin/time -v -o "$work/time" "$build/bin/dkt-invoke" --config-dir "$config" load_bundle \
  >"$work/reply"
wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
printf 'dkt-invoke load_bundle        wall %s  peak RSS %d MB  reply %d MB\n' "$wall" \
  $((rss / 1024)) $(($(stat -c %s "$work/reply") / 1000000))
