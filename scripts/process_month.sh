#!/bin/sh
# Development entry of the month processor: runs the built program, from build/bin beside
# this folder unless DKT_SIDECAR_BIN_DIR names another build.
bin_dir=${DKT_SIDECAR_BIN_DIR:-"$(dirname "$0")/../build/bin"}
exec "$bin_dir/dkt-process_month" "$@"
