#!/usr/bin/env bash
# run_if.sh TOOL COMMAND...: runs COMMAND where TOOL is on PATH; elsewhere
# says so and exits 77, which ctest counts as skipped.
command -v "$1" >/dev/null || { echo "SKIPPED: no $1 here"; exit 77; }
shift
exec "$@"
