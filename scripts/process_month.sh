#!/bin/sh
# Development entry of the month processor: runs the built program, from build/bin beside
# this folder unless DKT_SIDECAR_BIN_DIR names another build.
bin_dir=${DKT_SIDECAR_BIN_DIR:-"$(dirname "$0")/../build/bin"}
case "${1:-}" in
  -h | --help)
    cat <<'EOF'
usage: scripts/process_month.sh [dkt-process_month arguments]

Runs the built dkt-process_month with the arguments given; its own usage follows when it is
built.

Environment: DKT_SIDECAR_BIN_DIR names the folder of the build to run (default build/bin
beside this folder); DKT_DATA_DIR is the data folder, as for dkt-process_month.
EOF
    if [ -x "$bin_dir/dkt-process_month" ]; then
      echo
      exec "$bin_dir/dkt-process_month" --help
    fi
    exit 0
    ;;
esac
exec "$bin_dir/dkt-process_month" "$@"
