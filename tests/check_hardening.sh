#!/usr/bin/env bash
# The built library's hardening, read off the binary: what the link always
# asks for (RELRO, BIND_NOW, no executable stack, no text relocations) and
# what the compile flags in effect promise (a stack protector, _FORTIFY_SOURCE's
# checked calls, the control-flow property notes in the object).
# Usage: check_hardening.sh LIBRARY OBJECT [EXPECT...]
#   EXPECT: stack-protector, fortify, cf-x86 (IBT and SHSTK), cf-arm64 (BTI and PAC)
set -euo pipefail
# readelf is read in the C locale (it translates its words).
export LC_ALL=C
lib=${1:?usage: check_hardening.sh LIBRARY OBJECT [EXPECT...]}
object=${2:?usage: check_hardening.sh LIBRARY OBJECT [EXPECT...]}
shift 2
# shellcheck source=tests/check.sh
source "$(dirname "$0")/check.sh"
dynamic=$(readelf -dW "$lib")
segments=$(readelf -lW "$lib")
# The dynamic symbols the library takes from others, by readelf, which reads
# any target's objects (a cross build's too).
undefined=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}')

check "RELRO" "yes" "$(grep -q '^ *GNU_RELRO ' <<<"$segments" && echo yes)"
check "BIND_NOW" "yes" "$(grep -qE 'BIND_NOW|Flags: .*NOW' <<<"$dynamic" && echo yes)"
check "no executable stack" "RW" "$(awk '$1 == "GNU_STACK" {print $7}' <<<"$segments")"
check "no TEXTREL" "" "$(grep -o TEXTREL <<<"$dynamic" || true)"

for expect in "$@"; do
  case $expect in
    stack-protector)
      check "stack protector (__stack_chk_fail)" "yes" \
        "$(grep -qw '__stack_chk_fail' <<<"$undefined" && echo yes)" ;;
    fortify)
      check "_FORTIFY_SOURCE (checked libc calls: $(grep -oE '__[a-z]+_chk' <<<"$undefined" |
        grep -v stack_chk | sort -u | tr '\n' ' '))" "yes" \
        "$(grep -E '__[a-z]+_chk' <<<"$undefined" | grep -qv stack_chk && echo yes)" ;;
    cf-x86)
      check "control-flow notes of the object: x86 IBT, SHSTK" "yes" \
        "$(readelf -n "$object" | grep -qE 'x86 feature: IBT, SHSTK' && echo yes)" ;;
    cf-arm64)
      check "control-flow notes of the object: AArch64 BTI, PAC" "yes" \
        "$(readelf -n "$object" | grep -qE 'AArch64 feature: BTI, PAC' && echo yes)" ;;
    *) echo "unknown expectation: $expect" >&2; exit 2 ;;
  esac
done
# A link keeps a property only where every object has it (the C runtime's
# start files too): reported, not required.
notes=$(readelf -n "$lib" | sed -n 's/^ *Properties: //p')
echo "the library's own property notes: ${notes:-none}"
exit $fail
