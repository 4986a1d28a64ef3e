#!/usr/bin/env bash
# The ABI of the library just built against that of release 1.0.0
# (tests/abi/encrypt_pass-1.0.0.xml, written by abidw from the 1.0.0 library
# built with debug info). Any change but a pure addition fails, unless the
# SONAME has changed with it. Exits 77 (skipped, said on stdout) where abidiff
# is missing or the library has no debug info to compare types with.
# Usage: check_abi.sh BASELINE.xml LIBRARY HEADER_DIR
set -euo pipefail
# readelf and abidiff are read in the C locale.
export LC_ALL=C
baseline=$1 lib=$2 headers=$3
command -v abidiff >/dev/null || { echo "SKIPPED: no abidiff (abigail-tools)"; exit 77; }
# The whole listing first: grep -q would close the pipe early, and under
# pipefail readelf's SIGPIPE would read as "no debug info".
[[ $(readelf -S "$lib") == *.debug_info* ]] ||
  { echo "SKIPPED: $lib has no debug info (build with -g)"; exit 77; }

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
baseline_soname=$(sed -n "s/^<abi-corpus .*soname='\([^']*\)'.*/\1/p" "$baseline" | head -n 1)
if [[ $soname != "$baseline_soname" ]]; then
  echo "ok: the SONAME is $soname, the baseline's $baseline_soname: a new ABI may break the old"
  exit 0
fi

status=0
report=$(abidiff --headers-dir2 "$headers" "$baseline" "$lib") || status=$?
[[ -z $report ]] || echo "$report"
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an
# incompatible change.
if (( status & 3 )); then echo "FAIL: abidiff could not compare (status $status)"; exit 1; fi
if (( status & 8 )); then echo "FAIL: an incompatible ABI change under $soname"; exit 1; fi
# A change is allowed only when every summary counts nothing removed and
# nothing changed: added functions and variables alone.
broken=$(echo "$report" |
  sed -nE 's/.*changes summary: ([0-9]+) Removed[^,]*, ([0-9]+) Changed.*/\1 \2/p' | grep -v '^0 0$' || true)
if [[ -n $broken ]]; then
  echo "FAIL: the ABI of $soname changed (not a pure addition); a break needs a new SONAME"
  exit 1
fi
echo "ok: $soname keeps the ABI of 1.0.0${report:+ (additions only)}"
