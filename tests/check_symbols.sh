#!/usr/bin/env bash
# The dynamic interface of the built library, as the loader sees it.
# Usage: check_symbols.sh path/to/libencrypt_pass.so
set -euo pipefail
# readelf and nm are read in the C locale (readelf translates its words).
export LC_ALL=C
lib=${1:?usage: check_symbols.sh LIBRARY}
# shellcheck source=tests/check.sh
source "$(dirname "$0")/check.sh"

# Defined dynamic symbols: exactly the five functions and the one object.
defined=$(nm -D --defined-only "$lib" | awk '{print $2, $3}' | sort | tr '\n' ' ')
check "exported symbols" "D padding T base64 T convert_json T createRSA T generate_epwd T public_encrypt " "$defined"

# Unversioned, so hosts bind the plain names.
versions=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $8 ~ /@/ {print $8}' | tr '\n' ' ')
check "no symbol versions on exports" "" "$versions"

check "SONAME" "libencrypt_pass.so.1" \
  "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"

# dlopen-safe thread-local storage: no static TLS model.
check "no STATIC_TLS flag" "" "$(readelf -d "$lib" | grep -o STATIC_TLS || true)"

# Nothing of ours runs at load or unload: no constructors, no registered
# destructors, no thread_local wrappers.
check "no global constructors" "" "$(nm "$lib" 2>/dev/null | grep -E '_GLOBAL__sub_I|_ZTH|_ZTW' || true)"
check "no destructor registration" "" \
  "$(nm -D --undefined-only "$lib" | grep -E '__cxa_atexit|__cxa_thread_atexit' || true)"

exit $fail
