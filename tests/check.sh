# shellcheck shell=bash
# Sourced by the checks that read the built library: check DESCRIPTION
# EXPECTED ACTUAL says ok or FAIL with both values, and a FAIL sets fail=1
# for the script's exit status.
# shellcheck disable=SC2034 # fail is read by the scripts that source this file
fail=0
# shellcheck disable=SC2034
check() {
  if [[ "$2" == "$3" ]]; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; echo "  expected: $2"; echo "  actual:   $3"; fail=1
  fi
}
