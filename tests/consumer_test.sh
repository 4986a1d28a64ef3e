#!/usr/bin/env bash
# Installs the built tree into a temporary prefix, then builds a consumer
# against it with find_package and with pkg-config, and runs both against the
# installed library alone; a third takes the source tree with add_subdirectory.
# Usage: consumer_test.sh BUILD_DIR SOURCE_DIR KEY_DIR
set -euo pipefail
# ldd and the other tools are read in the C locale.
export LC_ALL=C
build=$1 src=$2 keys=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# The release's version, as the header states it.
version=$(sed -n 's/^#define ENCRYPT_PASS_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/encrypt_pass.h")
[[ -n $version ]] || { echo "FAIL: no ENCRYPT_PASS_VERSION_STRING in the header"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libencrypt_pass.so.1' | head -n 1)")
for f in "libencrypt_pass.so.$version" libencrypt_pass.so.1 libencrypt_pass.so pkgconfig/encrypt_pass.pc \
         cmake/encrypt_pass/encrypt_passConfig.cmake cmake/encrypt_pass/encrypt_passConfigVersion.cmake; do
  [[ -e $libdir/$f ]] || { echo "FAIL: not installed: $f"; exit 1; }
done
for header in encrypt_pass.h encrypt_pass.hpp; do
  [[ -e $prefix/include/$header ]] || { echo "FAIL: header not installed: $header"; exit 1; }
done
[[ $(readlink "$libdir/libencrypt_pass.so.1") == "libencrypt_pass.so.$version" ]]
for page in encrypt_pass generate_epwd createRSA public_encrypt base64 convert_json padding; do
  [[ -e $prefix/share/man/man3/$page.3 ]] || { echo "FAIL: man page not installed: $page(3)"; exit 1; }
done

# find_package, in a fresh project.
cmake -S "$src/tests/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
# pkg-config, by hand as a Makefile would.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
[[ $(pkg-config --modversion encrypt_pass) == "$version" ]]
# Exactly the README's line: libcrypto, which the consumer calls itself
# (RSA_free), must come from the .pc file.
read -ra pc_flags <<<"$(pkg-config --cflags --libs encrypt_pass)"
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" "$src/tests/consumer/consumer.c" "${pc_flags[@]}"
# A C++17 user of the C++ layer, with the same flags.
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/pc-consumer-cpp" "$src/tests/consumer/consumer.cpp" \
  "${pc_flags[@]}"

# The C++ layer through find_package in a C++14 project (encrypt_pass::cxx
# brings C++17), and through encrypt_pass.hpp(3)'s own c++ line.
cmake -S "$src/tests/cxx14_consumer" -B "$work/cxx14-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cxx14-build" >/dev/null
c++ -std=c++17 "$src/examples/cpp/record.cpp" -o "$work/record-cpp" "${pc_flags[@]}"

# add_subdirectory: the library as part of another build; none of its tests.
cmake -S "$src/tests/subdir_consumer" -B "$work/subdir-build" -DENCRYPT_PASS_SOURCE_DIR="$src" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$work/subdir-build" >/dev/null
# Warnings are errors in the project's own builds only: neither a parent
# project nor a plain configure of the source compiles anything with -Werror.
cmake -S "$src" -B "$work/plain-build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
for commands in "$work/subdir-build/compile_commands.json" "$work/plain-build/compile_commands.json"; do
  grep -q 'encrypt_pass\.cpp' "$commands" || { echo "FAIL: no compile command in $commands"; exit 1; }
  # A plain -Werror; -Werror=format-security and the like come from the
  # builder's own flags (dpkg-buildflags).
  if grep -qE -- '-Werror([[:space:]]|"|$)' "$commands"; then
    echo "FAIL: -Werror in a build that is not the project's own: $commands"; exit 1
  fi
done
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
  [[ $(env LD_LIBRARY_PATH="$libdir" "$consumer" --version) == "$version $version" ]] ||
    { echo "FAIL: the header's version macros disagree with the build's $version"; exit 1; }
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
cpp_run() { env LD_LIBRARY_PATH="$libdir" "$work/pc-consumer-cpp" "$@"; }
[[ $(decrypt "$(cpp_run "$keys/rsa2048.pub.pem" "c++ layer" 1)" pkcs1) == "c++ layer" ]]
[[ $(decrypt "$(cpp_run "$keys/rsa2048.pub.pem" "c++ oaep" 4)" oaep) == "c++ oaep" ]]
bad=$(cpp_run "$keys/ec.pub.pem" pw 1) && { echo "FAIL: the C++ consumer took an EC key"; exit 1; }
[[ $bad == "encrypt_pass::error: encrypt_pass: no record"* ]] || { echo "FAIL: $bad"; exit 1; }
for record_cpp in "$work/cxx14-build/record" "$work/record-cpp"; do
  [[ $(decrypt "$(printf 'c++14 project\n' | LD_LIBRARY_PATH=$libdir "$record_cpp" "$keys/rsa2048.pub.pem" 7)" oaep) \
     == "c++14 project" ]] || { echo "FAIL: $record_cpp"; exit 1; }
done
record=$(LD_LIBRARY_PATH=$work/subdir-build/encrypt_pass "$work/subdir-build/consumer" \
  "$keys/rsa2048.pub.pem" subdir 1)
[[ $(decrypt "$record" pkcs1) == subdir ]]

# The static library: BUILD_SHARED_LIBS=OFF installs libencrypt_pass.a alone,
# and consumers through find_package and pkg-config --static link it in.
static_prefix=$work/static-prefix
cmake -S "$src" -B "$work/static-lib" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/static-lib" >/dev/null
cmake --install "$work/static-lib" --prefix "$static_prefix" >/dev/null
static_libdir=$(dirname "$(find "$static_prefix" -name libencrypt_pass.a | head -n 1)")
[[ -e $static_libdir/libencrypt_pass.a ]] || { echo "FAIL: no libencrypt_pass.a installed"; exit 1; }
if compgen -G "$static_libdir/libencrypt_pass.so*" >/dev/null; then
  echo "FAIL: a static build installed a shared library"; exit 1
fi
cmake -S "$src/tests/consumer" -B "$work/static-cmake" -DCMAKE_PREFIX_PATH="$static_prefix" >/dev/null
cmake --build "$work/static-cmake" >/dev/null
read -ra static_flags <<<"$(PKG_CONFIG_PATH=$static_libdir/pkgconfig pkg-config --static --cflags --libs encrypt_pass)"
cc -std=c99 -Wall -Wextra -Werror -o "$work/static-pc" "$src/tests/consumer/consumer.c" "${static_flags[@]}"
for consumer in "$work/static-cmake/consumer" "$work/static-pc"; do
  echo "static consumer: $consumer"
  if [[ $(env -u LD_LIBRARY_PATH ldd "$consumer") == *libencrypt_pass* ]]; then
    echo "FAIL: a static consumer needs libencrypt_pass.so"; ldd "$consumer"; exit 1
  fi
  [[ $(decrypt "$("$consumer" "$keys/rsa2048.pub.pem" static 1)" pkcs1) == static ]]
  [[ $(decrypt "$("$consumer" "$keys/rsa2048.pub.pem" "static oaep" 4)" oaep) == "static oaep" ]]
done
# In a static link a host's own definition of one of the six names is a link
# error, not the silent takeover a shared link allows.
printf '#include <encrypt_pass.h>\nint padding = 4;\nint main(void) { return generate_epwd("", "", "") != 0; }\n' \
  >"$work/own_padding.c"
if cc -o "$work/own_padding" "$work/own_padding.c" "${static_flags[@]}" 2>"$work/own_padding.log"; then
  echo "FAIL: a host's own padding linked against the static library"; exit 1
fi
grep -q 'multiple definition of .padding' "$work/own_padding.log" ||
  { cat "$work/own_padding.log"; echo "FAIL: not the multiple-definition error"; exit 1; }
echo "ok: find_package, pkg-config (C, and C++ through encrypt_pass.hpp; a C++14 project through encrypt_pass::cxx) and add_subdirectory" \
  "consumers; static find_package and pkg-config --static consumers"
