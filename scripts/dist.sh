#!/usr/bin/env bash
# Makes every language package's artifact from a checkout, offline, into one
# folder (dist/ by default):
#   encrypt_pass-VERSION-py3-none-any.whl, encrypt_pass-VERSION.tar.gz
#             the wheel and the sdist (python3 -m build --no-isolation, with
#             Debian's Python and setuptools 61 or newer: Debian 12 and later)
#   encrypt-pass-VERSION.tgz     the npm tarball (npm pack)
#   encrypt_pass-VERSION.crate   the crate (cargo package --offline, which
#             builds it against the library: ENCRYPT_PASS_LIB_DIR, or the
#             installed one through pkg-config, or one built here)
#   encrypt-pass-VERSION.jar, encrypt-pass-VERSION.pom
#             the jar (Java 11's bytecode, module name encryptpass) and its POM
# Each package's README says how to install its file. Installs the Debian
# packages it needs where their commands are missing.
# Usage: scripts/dist.sh [--only python|node|rust|java]... [DIR]
set -euo pipefail
export LC_ALL=C
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/scripts/common.sh"
languages=() out=
while [[ $# -gt 0 ]]; do
  case $1 in
    --only) languages+=("$2"); shift 2 ;;
    -*) echo "usage: $0 [--only python|node|rust|java]... [DIR]" >&2; exit 2 ;;
    *) out=$1; shift ;;
  esac
done
[[ ${#languages[@]} -gt 0 ]] || languages=(python node rust java)
out=${out:-$src/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^#define ENCRYPT_PASS_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/encrypt_pass.h")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What the languages asked for need, where their commands are missing.
needed=()
for lang in "${languages[@]}"; do
  case $lang in
    python) /usr/bin/python3 -c 'import build, setuptools, wheel' 2>/dev/null ||
              needed+=(python3-build python3-setuptools python3-wheel) ;;
    node) command -v npm >/dev/null || needed+=(nodejs npm) ;;
    rust) command -v cargo >/dev/null || needed+=(cargo rustc)
          command -v cmake >/dev/null || needed+=(cmake make g++ libssl-dev pkgconf) ;;
    java) command -v javac >/dev/null || needed+=(default-jdk-headless)
          [[ -e ${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar} ]] || needed+=(libjna-java) ;;
    *) echo "unknown language: $lang" >&2; exit 2 ;;
  esac
done
[[ ${#needed[@]} -eq 0 ]] || ensure_packages "${needed[@]}"

dist_python() {
  # A copy: setuptools writes its build folders beside the sources.
  cp -a "$src/bindings/python" "$work/python"
  rm -rf "$work/python/tests"
  /usr/bin/python3 -m build --no-isolation --sdist --wheel --outdir "$out" "$work/python" \
    >"$work/python-build.log" 2>&1 || { cat "$work/python-build.log"; exit 1; }
  echo "$out/encrypt_pass-$version-py3-none-any.whl"
  echo "$out/encrypt_pass-$version.tar.gz"
}

dist_node() {
  (cd "$out" && npm pack --silent "$src/bindings/node" >/dev/null)
  echo "$out/encrypt-pass-$version.tgz"
}

dist_rust() {
  # cargo verifies the crate by building it, which links the library.
  if [[ -z ${ENCRYPT_PASS_LIB_DIR:-} ]] && ! pkg-config --exists encrypt_pass 2>/dev/null; then
    cmake -S "$src" -B "$work/library" -DBUILD_TESTING=OFF -DENCRYPT_PASS_BENCH=OFF \
      -DENCRYPT_PASS_CLI=OFF >/dev/null
    cmake --build "$work/library" -j "$(nproc)" >/dev/null
    export ENCRYPT_PASS_LIB_DIR=$work/library
  fi
  CARGO_TARGET_DIR=$work/rust cargo package --offline --quiet --allow-dirty \
    --manifest-path "$src/bindings/rust/Cargo.toml" >/dev/null
  cp "$work/rust/package/encrypt_pass-$version.crate" "$out/"
  echo "$out/encrypt_pass-$version.crate"
}

dist_java() {
  local jna=${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar}
  javac --release 11 -Xlint:all,-options -d "$work/classes" -cp "$jna" \
    "$src"/bindings/java/src/main/java/encryptpass/*.java
  printf 'Automatic-Module-Name: encryptpass\n' >"$work/manifest"
  jar --create --file "$out/encrypt-pass-$version.jar" --manifest "$work/manifest" -C "$work/classes" .
  cp "$src/bindings/java/pom.xml" "$out/encrypt-pass-$version.pom"
  echo "$out/encrypt-pass-$version.jar"
  echo "$out/encrypt-pass-$version.pom"
}

for lang in "${languages[@]}"; do
  "dist_$lang" >"$work/$lang.files"
  while read -r file; do
    [[ -f $file ]] || { echo "FAIL: $lang: no $file" >&2; exit 1; }
    echo "$file"
  done <"$work/$lang.files"
done
