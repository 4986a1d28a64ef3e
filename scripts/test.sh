#!/usr/bin/env bash
# Builds the library and runs every test, from a fresh clone.
# Usage: scripts/test.sh [STAGE...]   (default: every stage)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

ensure_packages cmake make g++ pkg-config libssl-dev openssl libgtest-dev python3

root=$PWD
keys=$root/build/test-keys

# configure_build DIR [CMAKE ARGS...]
configure_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DENCRYPT_PASS_TEST_KEYS="$keys" "$@"
  cmake --build "$dir" -j "$(njobs)"
}

stage_release() {
  echo "== release build (gcc, -Werror), every test"
  configure_build build/release -DCMAKE_BUILD_TYPE=Release
  ctest --test-dir build/release --output-on-failure -j "$(njobs)"
}

stages=("$@")
[[ ${#stages[@]} -gt 0 ]] || stages=(release)
for stage in "${stages[@]}"; do "stage_$stage"; done
echo "all stages passed: ${stages[*]}"
