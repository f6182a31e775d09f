#!/usr/bin/env bash
# Imports statements that hold one record far longer than any bank writes, between ordinary
# rows: a quoted 200 MB cell, and an unquoted line of 1 GB. Prints wall time, peak RSS, whether
# the run ended ok and how many of the ordinary rows were saved.
# Usage: bench/long_cell_bench.sh [cell MB] [line MB]   (0 leaves that case out)
set -euo pipefail
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      cat <<'EOF'
usage: bench/long_cell_bench.sh [cell MB] [line MB]

Imports a statement holding one quoted cell of the given size (default 200 MB), then one
holding a line of the given size (default 1024 MB), each between ordinary rows, and prints wall
time, peak memory and how many of the ordinary rows were saved. 0 leaves that case out.
It first builds dkt-process_month in build-release/.

Environment: TMPDIR holds the statements and the data folder while it runs.
EOF
      exit 0
      ;;
  esac
done
cd "$(dirname "$0")/.."
cell_mb=${1:-200}
line_mb=${2:-1024}

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j3 --target dkt-process_month >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
header='Transaction Date,Post Date,Description,Category,Type,Amount,Memo'

# `long.csv` with two ordinary rows on each side of one long record, made by `record`.
statement() {
  {
    echo "$header"
    echo '01/03/2024,01/03/2024,FIRST,Food,Sale,-1.00,'
    echo '01/04/2024,01/04/2024,SECOND,Food,Sale,-2.00,'
    "$@"
    echo '01/05/2024,01/05/2024,THIRD,Food,Sale,-3.00,'
    echo '01/06/2024,01/06/2024,FOURTH,Food,Sale,-4.00,'
  } >"$work/long.csv"
}
quoted_cell() {
  printf '01/07/2024,01/07/2024,"'
  head -c $((cell_mb << 20)) /dev/zero | tr '\0' 'x'
  printf '",Food,Sale,-9.00,\n'
}
bare_line() {
  printf '01/08/2024,01/08/2024,'
  head -c $((line_mb << 20)) /dev/zero | tr '\0' 'y'
  printf ',Food,Sale,-9.00,\n'
}

run() {
  rm -rf "$work/data"
  mkdir -p "$work/data"
  cp seed/*.json "$work/data/"
  local status=0
  DKT_DATA_DIR="$work/data" ANTHROPIC_API_KEY="" /usr/bin/time -v \
    build-release/bin/dkt-process_month --input-file "$work/long.csv" >"$work/out" \
    2>"$work/time" || status=$?
  local wall rss saved
  wall=$(grep 'Elapsed (wall clock)' "$work/time" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/time" | awk '{print $NF}')
  saved=$(grep -o '"vendor_raw": "[A-Z]*"' "$work/data/processed/2024-01.json" 2>/dev/null |
    wc -l || true)
  printf '%-22s wall %s  peak RSS %d MB  exit %d  ok=%s  ordinary rows saved %d of 4\n' "$1" \
    "$wall" $((rss / 1024)) "$status" \
    "$(tail -n 1 "$work/out" | grep -o '"ok": [a-z]*' | cut -d' ' -f2)" "$saved"
  grep -o '[0-9]* record(s) longer[^"]*' "$work/out" | sed 's/^/  note: /' || true
  grep -i 'bad_alloc' "$work/out" "$work/time" | sed 's/^/  /' || true
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

if [ "$cell_mb" -gt 0 ]; then
  statement quoted_cell
  run "${cell_mb} MB quoted cell"
fi
if [ "$line_mb" -gt 0 ]; then
  statement bare_line
  run "${line_mb} MB line"
fi
