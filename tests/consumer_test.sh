#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds a consumer
# against it with find_package and with pkg-config, and runs both against the
# installed library alone; a third takes the source tree with add_subdirectory.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR KEY_DIR
set -euo pipefail
build=$1 src=$2 keys=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libencrypt_pass.so.1' | head -n 1)")
for f in libencrypt_pass.so.1.0.0 libencrypt_pass.so.1 libencrypt_pass.so pkgconfig/encrypt_pass.pc \
         cmake/encrypt_pass/encrypt_passConfig.cmake cmake/encrypt_pass/encrypt_passConfigVersion.cmake; do
  [[ -e $libdir/$f ]] || { echo "FAIL: not installed: $f"; exit 1; }
done
[[ -e $prefix/include/encrypt_pass.h ]] || { echo "FAIL: header not installed"; exit 1; }
[[ $(readlink "$libdir/libencrypt_pass.so.1") == libencrypt_pass.so.1.0.0 ]]

# find_package, in a fresh project.
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# pkg-config, by hand as a Makefile would.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[[ $(pkg-config --modversion encrypt_pass) == 1.0.0 ]]
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs encrypt_pass) -lcrypto

# add_subdirectory: the library as part of another build; none of its tests.
cmake -S "$src/tests/subdir_consumer" -B "$work/subdir-build" -DENCRYPT_PASS_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/subdir-build" >/dev/null
# A parent that sets no build type keeps none.
parent_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$work/subdir-build/CMakeCache.txt")
[[ -z $parent_type ]] || { echo "FAIL: the subproject set the parent's build type: $parent_type"; exit 1; }
[[ ! -e $work/subdir-build/encrypt_pass/tests ]] || { echo "FAIL: subproject built its tests"; exit 1; }

decrypt() {  # decrypt RECORD MODE
  python3 -c 'import base64, json, sys; sys.stdout.buffer.write(base64.b64decode(json.loads(sys.argv[1])["enc_base64"]))' \
    "$1" >"$work/ct"
  openssl pkeyutl -decrypt -inkey "$keys/rsa2048.pem" -in "$work/ct" -pkeyopt rsa_padding_mode:"$2"
}

for consumer in "$work/cmake-build/consumer" "$work/pc-consumer"; do
  echo "consumer: $consumer"
  # The installed library only: no build tree on the search path.
  if env -u LD_LIBRARY_PATH ldd "$consumer" | grep -q "$build"; then
    echo "FAIL: resolves the build tree"; exit 1
  fi
  run() { env LD_LIBRARY_PATH="$libdir" "$consumer" "$keys/rsa2048.pub.pem" "$@"; }
  ldd_line=$(env LD_LIBRARY_PATH="$libdir" ldd "$consumer" | grep libencrypt_pass)
  [[ $ldd_line == *"$libdir/libencrypt_pass.so.1"* ]] || { echo "FAIL: $ldd_line"; exit 1; }
  [[ $(decrypt "$(run installed 1)" pkcs1) == installed ]]
  [[ $(decrypt "$(run oaep 4)" oaep) == oaep ]]
  [[ $(run refused 99) == null ]]
done
record=$(LD_LIBRARY_PATH=$work/subdir-build/encrypt_pass "$work/subdir-build/consumer" \
  "$keys/rsa2048.pub.pem" subdir 1)
[[ $(decrypt "$record" pkcs1) == subdir ]]
echo "ok: find_package, pkg-config and add_subdirectory consumers"
