#!/usr/bin/env bash
# Times one edit of the latest month on a synthetic data folder (bundle rewrite included):
# wall time and peak RSS of dkt-edits for each verb.
# Usage: bench/edits_bench.sh [build-dir] [months] [transactions-per-month]
set -euo pipefail
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      cat <<'EOF'
usage: bench/edits_bench.sh [build-dir] [months] [transactions-per-month]

Times one edit of the latest month (delete, recat with and without --update-cache, bundle
rewrite included) on a synthetic data folder of 120 months of 500 transactions unless told
otherwise: wall time, CPU time and peak memory of dkt-edits for each. build-dir (default
build/) must hold a built dkt-edits; g++ compiles the data generator.

Environment: TMPDIR holds the data folder while it runs.
EOF
      exit 0
      ;;
  esac
done

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$src/build}"
months="${2:-120}"
per_month="${3:-500}"
edits="$build/bin/dkt-edits"
[ -x "$edits" ] || { echo "missing $edits: build first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -o "$work/gen" "$src/bench/edits_data_gen.cpp"
"$work/gen" "$work/data" "$months" "$per_month"

export DKT_DATA_DIR="$work/data"
latest="$(ls "$work/data/processed" | sort | tail -n 1)"
latest="${latest%.json}"
tx_id="$(grep -m1 '"id"' "$work/data/processed/$latest.json" | sed 's/.*"id": "\([^"]*\)".*/\1/')"
folder_mb="$(du -sm "$work/data/processed" | cut -f1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo "data folder: $months months x $per_month transactions, processed/ ${folder_mb} MB"

# Warm the page cache the way a user's folder is warm, then time each verb.
"$edits" resolve-recon --month "$latest" --issue-index 0 >/dev/null || true
run() {
  local label="$1"
  shift
  /usr/bin/time -v -o "$work/time" "$edits" "$@" >"$work/out"
  local wall user sys rss
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/time")"
  user="$(sed -n 's/.*User time (seconds): //p' "$work/time")"
  sys="$(sed -n 's/.*System time (seconds): //p' "$work/time")"
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time")"
  # CPU time shows what the wall time would be on an idle machine.
  printf '%-22s wall %s  cpu %ss user + %ss sys  peak RSS %d MB  %s\n' "$label" "$wall" \
    "$user" "$sys" $((rss / 1024)) "$(tail -n 1 "$work/out" | head -c 24)"
}
run "delete" delete --month "$latest" --tx-id "$tx_id"
run "recat --update-cache" recat --month "$latest" --tx-id "$tx_id" --category Groceries \
  --subcategory Bakery --update-cache
run "recat" recat --month "$latest" --tx-id "$tx_id" --category Shopping --subcategory Online
echo "bundle: $(du -m "$work/data/dashboard_data.json" | cut -f1) MB"
