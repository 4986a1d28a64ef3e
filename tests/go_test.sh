#!/usr/bin/env bash
# The Go example's own tests: goroutines on every core, thousands of calls,
# each record its own (examples/go/epwd_test.go). Exits 77 (skipped, said on
# stdout) where there is no Go toolchain.
# Usage: go_test.sh SOURCE_DIR LIBRARY_DIR
set -euo pipefail
src=$1 libdir=$2
command -v go >/dev/null || { echo "SKIPPED: Go host: no go (golang-go)"; exit 77; }
cd "$src/examples/go"
CGO_ENABLED=1 CGO_CFLAGS="-I$src/include" CGO_LDFLAGS="-L$libdir" exec go test -count=1 -v .
