#!/usr/bin/env bash
# Times dkt-process_month on one large statement file (about 200 MB by default): an import into
# an empty data folder, then the same file again. Prints wall time and peak RSS.
# Usage: bench/big_csv_bench.sh [rows] [months] [chase|generic]
set -euo pipefail
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      cat <<'EOF'
usage: bench/big_csv_bench.sh [rows] [months] [chase|generic]

Times dkt-process_month on one large statement file (default: 3300000 chase rows in one month,
about 200 MB): an import into an empty data folder, then the same file again, each with its
wall time and peak memory. It first builds the two programs it runs in build-release/.

Environment: TMPDIR holds the statement and the data folder, and the rows a run keeps out of
memory: about 300 bytes a row of free room.
EOF
      exit 0
      ;;
  esac
done
cd "$(dirname "$0")/.."
rows=${1:-3300000}
months=${2:-1}
format=${3:-chase}

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-release -j"$(nproc)" --target dkt-process_month dkt-gen-statements >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build-release/bin/dkt-gen-statements --format "$format" --rows "$rows" --months "$months" \
  --out "$work/parts" >/dev/null
# One file: the first part whole, then every other part's rows (the lines from the first that
# starts with a date's digit).
first=1
for part in "$work"/parts/*.csv; do
  if [ "$first" = 1 ]; then
    cat "$part"
    first=0
  else
    tail -n +"$(grep -n -m1 '^[0-9]' "$part" | cut -d: -f1)" "$part"
  fi
done >"$work/statement.csv"
rm -rf "$work/parts"
mkdir -p "$work/data"
cp seed/*.json "$work/data/"

run() {
  DKT_DATA_DIR="$work/data" ANTHROPIC_API_KEY="" /usr/bin/time -v \
    build-release/bin/dkt-process_month --input-file "$work/statement.csv" >"$work/out" \
    2>"$work/time"
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/time" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/time" | awk '{print $NF}')
  printf '%-10s wall %s  peak RSS %d MB  ok=%s\n' "$1" "$wall" $((rss / 1024)) \
    "$(tail -n 1 "$work/out" | grep -o '"ok": [a-z]*' | cut -d' ' -f2)"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
}

echo "$rows $format rows over $months month(s) in one file of $(($(stat -c %s "$work/statement.csv") / 1048576)) MB"
run "import"
run "re-import"
