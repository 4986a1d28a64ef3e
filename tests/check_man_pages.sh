#!/usr/bin/env bash
# The manual: the overview page renders under groff -man -ww without a single
# warning, names every symbol, and each name's page is a link to it.
# Usage: check_man_pages.sh OVERVIEW.3 MAN_SOURCE_DIR NAME...
#        check_man_pages.sh --page PAGE NAME...   another page: it renders
#                                                 cleanly and names each NAME
set -euo pipefail
command -v groff >/dev/null || { echo "FAIL: groff is not installed (groff-base)"; exit 1; }
renders() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z "$1" 2>&1)
  [[ -z $warnings ]] || { echo "FAIL: groff warns on $1:"; echo "$warnings"; exit 1; }
}
if [[ $1 == --page ]]; then
  page=$2; shift 2
  renders "$page"
  for name in "$@"; do
    grep -E '^\.(B|BI|BR) ' "$page" | grep -qw -- "$name" ||
      { echo "FAIL: $page does not name $name in bold"; exit 1; }
  done
  echo "ok: $(basename "$page") renders cleanly and names $# names"
  exit 0
fi
page=$1 dir=$2; shift 2
renders "$page"
for name in "$@"; do
  grep -q "^\.SS $name\$" "$page" || { echo "FAIL: no section for $name"; exit 1; }
  [[ $(cat "$dir/$name.3") == ".so man3/encrypt_pass.3" ]] || { echo "FAIL: $name.3"; exit 1; }
done
echo "ok: encrypt_pass(3) renders cleanly; $# names link to it"
