#!/usr/bin/env bash
# The library on another architecture, as a distribution builder makes it:
#   1. cross-builds both Debian packages for ARCH with Debian's own tools
#      (dpkg --add-architecture, apt-get build-dep -a ARCH,
#      dpkg-buildpackage -a ARCH) and installs them with apt (multiarch);
#   2. cross-builds the compiled tests and the C and C++ example hosts for
#      ARCH and runs them through ctest under Debian's qemu-user-static,
#      called directly (binfmt_misc may not be there), against the installed
#      package's library. The keys are made and every ciphertext is
#      decrypted by this machine's native openssl CLI, padding 1 and 4.
# The C and C++ example hosts run under emulation through hosts_servers_c and
# hosts_servers_cpp, against every native server here. The Python, Java,
# Node.js, Go and Rust hosts stay native: their stages run them. Instruction counts are not taken here: emulated counts mean nothing.
#
#   scripts/cross.sh ARCH          arm64, ppc64el, s390x, riscv64
#   scripts/cross.sh --refuses ARCH  a 32-bit ARCH (i386): CMake must stop at
#                                  configure time with its one message
#
# It installs into the system: it is meant for a throwaway tree (the
# architecture stages of scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD
# dpkg-architecture names the triplets.
ensure_packages dpkg-dev

if [[ ${1:-} == --refuses ]]; then
  arch=${2:?usage: cross.sh --refuses ARCH}
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  ensure_packages cmake make "g++-$triplet" libssl-dev
  log=$(mktemp)
  if LC_ALL=C cmake -S . -B "build/cross-$arch" -DCMAKE_SYSTEM_NAME=Linux \
       -DCMAKE_SYSTEM_PROCESSOR="$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)" \
       -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++" >"$log" 2>&1; then
    cat "$log"; echo "FAIL: CMake configured a $arch build"; exit 1
  fi
  # CMake folds the message over several lines.
  if [[ $(tr -s ' \n' '  ' <"$log") != *'encrypt_pass needs a 64-bit target'* ]]; then
    cat "$log"; echo "FAIL: CMake stopped on $arch, but not with its 64-bit message"; exit 1
  fi
  echo "ok: a $arch configure stops at once:"
  sed -n '/CMake Error/,/^$/p' "$log"
  rm -f "$log" && rm -rf "build/cross-$arch"
  exit 0
fi

arch=${1:?usage: cross.sh ARCH}
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
cpu=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
# qemu names two CPUs its own way.
case $cpu in
  powerpc64le) qemu_cpu=ppc64le ;;
  *) qemu_cpu=$cpu ;;
esac
emulator=/usr/bin/qemu-$qemu_cpu-static
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- $arch ($triplet): multiarch, cross toolchain, qemu"
as_root dpkg --add-architecture "$arch"
apt_updated=
apt_update
ensure_packages build-essential dpkg-dev debhelper fakeroot "crossbuild-essential-$arch" \
  qemu-user-static cmake pkg-config openssl python3 python3-cryptography
"$emulator" --version | head -n 1

echo "-- cross build of the packages (apt-get build-dep -a $arch, dpkg-buildpackage -a $arch)"
version=$(dpkg-parsechangelog -S Version)
src=$work/encrypt-pass-$version
mkdir -p "$src"
tracked_files | tar --null -T - -cf - | tar -C "$src" -xf -
(cd "$src" && DEBIAN_FRONTEND=noninteractive as_root apt-get build-dep -y -qq -a "$arch" -Pnocheck ./ \
   </dev/null >"$work/build-dep.log" 2>&1) || { tail -n 40 "$work/build-dep.log"; exit 1; }
start=$SECONDS
if ! (cd "$src" && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -a "$arch" -Pnocheck -us -uc -b \
      >"$work/build.log" 2>&1); then
  tail -n 80 "$work/build.log"; exit 1
fi
echo "built in $((SECONDS - start))s:"
for deb in "$work"/*.deb; do
  printf '  %s  %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
done
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$work/libencrypt-pass1_${version}_$arch.deb" \
  "$work/libencrypt-pass-dev_${version}_$arch.deb" </dev/null >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log"; exit 1; }
dpkg-query -W "libencrypt-pass1:$arch" "libencrypt-pass-dev:$arch"
installed=$(dpkg -L "libencrypt-pass1:$arch" | grep '/libencrypt_pass\.so\.1$')
LC_ALL=C readelf -h "$installed" | sed -n 's/^ *\(Class\|Data\|Machine\): */  \1: /p'

echo "-- the compiled tests for $arch, under $emulator"
# The test programs are C++: they run on ARCH's own libstdc++.
ensure_packages "libgtest-dev:$arch" "libgmock-dev:$arch" "libstdc++6:$arch" nlohmann-json3-dev
build=build/cross-$arch
rm -rf "$build"
# What dh_auto_configure passes for a cross build, and the emulator. No
# build rpath: with the build tree's own library removed below, every test
# loads the installed package's.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DENCRYPT_PASS_WERROR=ON \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
  -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++" \
  -DCMAKE_LIBRARY_ARCHITECTURE="$multiarch" -DPKG_CONFIG_EXECUTABLE="/usr/bin/$triplet-pkg-config" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" -DCMAKE_SKIP_BUILD_RPATH=ON \
  -DENCRYPT_PASS_BENCH=OFF -DENCRYPT_PASS_TEST_KEYS="$root/build/test-keys" >/dev/null
start=$SECONDS
cmake --build "$build" -j "$(njobs)" --target unit_test host_test alloc_failure_test no_prompt_host \
  own_names_host leak_driver epwd_host epwd_host_cpp
echo "tests built in $((SECONDS - start))s"
rm -f "$build"/libencrypt_pass.so*
start=$SECONDS
(cd "$build" && ctest --no-tests=error --output-on-failure -j "$(njobs)" \
   -R '^(test_keys|unit_test|host_test|alloc_failure|no_prompt|own_names|leak_driver|hosts_servers_c|hosts_servers_cpp)$') |
  tee "$work/ctest.log"
if LC_ALL=C grep -q '^The following tests did not run:' "$work/ctest.log"; then
  echo "FAIL: tests did not run under emulation"; exit 1
fi
echo "$arch: tests ran under emulation in $((SECONDS - start))s, against $installed"
