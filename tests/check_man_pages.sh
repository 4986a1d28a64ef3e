#!/usr/bin/env bash
# The manual: the overview page renders under groff -man -ww without a single
# warning, names every symbol, and each name's page is a link to it.
# Usage: check_man_pages.sh OVERVIEW.3 MAN_SOURCE_DIR NAME...
set -euo pipefail
page=$1 dir=$2; shift 2
command -v groff >/dev/null || { echo "FAIL: groff is not installed (groff-base)"; exit 1; }
warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$page" 2>&1)
[[ -z $warnings ]] || { echo "FAIL: groff warns:"; echo "$warnings"; exit 1; }
for name in "$@"; do
  grep -q "^\.SS $name\$" "$page" || { echo "FAIL: no section for $name"; exit 1; }
  [[ $(cat "$dir/$name.3") == ".so man3/encrypt_pass.3" ]] || { echo "FAIL: $name.3"; exit 1; }
done
echo "ok: encrypt_pass(3) renders cleanly; $# names link to it"
