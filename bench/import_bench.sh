#!/usr/bin/env bash
# Times whole runs of dkt-process_month on a synthetic statement set: an import into an empty
# data folder, then the same files again (every row a merge). Prints wall time and peak RSS.
# Usage: bench/import_bench.sh [format] [rows] [months]
set -euo pipefail
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      cat <<'EOF'
usage: bench/import_bench.sh [chase|generic|plaid|plaid_changes] [rows] [months]

Generates a synthetic statement set (default: chase, 100000 rows over 24 months) and times
dkt-process_month importing it into an empty data folder, then importing the same files again:
wall time, CPU time and peak memory of each run. plaid_changes adds, for each month, a later raw
file that lists every tenth transaction again with a new amount, and one removal file.
It first builds the two programs it runs in build-release/.

Environment: TMPDIR holds the statements and the data folder while it runs.
EOF
      exit 0
      ;;
  esac
done
cd "$(dirname "$0")/.."
format=${1:-chase}
rows=${2:-100000}
months=${3:-24}

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target dkt-process_month dkt-gen-statements >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-release/bin/dkt-gen-statements --format "$format" --rows "$rows" --months "$months" \
  --out "$work/in"
mkdir -p "$work/data"
cp seed/*.json "$work/data/"

run() {
  DKT_DATA_DIR="$work/data" ANTHROPIC_API_KEY="" /usr/bin/time -v \
    build-release/bin/dkt-process_month --input-dir "$work/in" >"$work/out" 2>"$work/time"
  local wall rss user sys
  wall=$(grep 'Elapsed (wall clock)' "$work/time" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/time" | awk '{print $NF}')
  user=$(grep 'User time' "$work/time" | awk '{print $NF}')
  sys=$(grep 'System time' "$work/time" | awk '{print $NF}')
  printf '%-10s wall %s  cpu %.2f s  peak RSS %d MB  ok=%s\n' "$1" "$wall" \
    "$(echo "$user + $sys" | bc)" $((rss / 1024)) \
    "$(tail -n 1 "$work/out" | grep -o '"ok": [a-z]*' | cut -d' ' -f2)"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "$rows rows, $months files, format $format"
run "import"
run "re-import"
