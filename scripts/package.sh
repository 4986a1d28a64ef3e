#!/usr/bin/env bash
# The Debian packages that sbuild built (scripts/debian_qa.sh), inside a tree
# of their release, used as a user would use them:
#   1. reprotest: two builds of the source, the second under every variation
#      that this tree can make (below), with the test suite off (nocheck):
#      all three packages must come out bit-identical;
#   2. installs sbuild's packages with apt, then builds and runs consumers
#      with no path set: through pkg-config (calling RSA_free on a createRSA
#      key), through find_package(encrypt_pass 1 CONFIG REQUIRED), and linked
#      to the static library;
#   3. the language packages' own tests against the installed library (those
#      whose runtime this release has);
#   4. autopkgtest (debian/tests) on those packages, with the null backend,
#      as Debian's CI runs it: every test must pass.
# It installs into the system: it is meant for a throwaway tree (the Debian
# stages of scripts/test.sh).
# Usage: scripts/package.sh DEB_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD
debs=$(cd "${1:?usage: $0 DEB_DIR}" && pwd)

apt_update
ensure_packages reprotest faketime build-essential dpkg-dev debhelper fakeroot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)

echo "-- reprotest: two builds, the second varied; every package bit-identical"
(DEBIAN_FRONTEND=noninteractive as_root apt-get build-dep -y -qq -Pnocheck ./ </dev/null \
   >"$work/build-dep.log" 2>&1) || { tail -n 40 "$work/build-dep.log"; exit 1; }
src=$work/encrypt-pass-$version
mkdir -p "$src"
tracked_files | tar --null -T - -cf - | tar -C "$src" -xf -
# Every variation reprotest has, but three it cannot make here:
# domain_host (a UTS namespace of its own: unshare fails in a chroot),
# fileordering (disorderfs, a FUSE file system: no /dev/fuse in the tree)
# and user_group (reprotest runs the build through `sudo -h localhost`,
# which sudo 1.9.13 and later refuse for anything but listing). time moves
# the clock with faketime; kernel, aslr and num_cpus use setarch and taskset.
start=$SECONDS
status=0
(cd "$work" && reprotest --no-diffoscope \
   --variations='+all,-domain_host,-fileordering,-user_group' \
   --build-command 'DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage --no-sign -b -Pnocheck' \
   --store-dir="$work/reprotest" "$src" '../*.deb' -- null >"$work/reprotest.log" 2>&1) || status=$?
if [[ $status -ne 0 ]]; then
  grep -vE '^(Get|Hit|Ign):|^    ' "$work/reprotest.log" | tail -n 80
  echo "FAIL: reprotest (exit $status): the builds differ or one failed"; exit 1
fi
grep -aE '^[0-9a-f]{64}  ' "$work/reprotest.log" | sed 's/^/  /' || true
for package in libencrypt-pass1 libencrypt-pass-dev python3-encrypt-pass; do
  grep -aqE "^[0-9a-f]{64}  .*${package}_" "$work/reprotest.log" ||
    { echo "FAIL: reprotest compared no $package package"; exit 1; }
done
echo "reprotest: identical, all three packages, in $((SECONDS - start))s"

echo "-- apt install of sbuild's packages"
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$debs"/libencrypt-pass1_*.deb \
  "$debs"/libencrypt-pass-dev_*.deb "$debs"/python3-encrypt-pass_*.deb </dev/null >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log"; exit 1; }
dpkg-query -W libencrypt-pass1 libencrypt-pass-dev python3-encrypt-pass

echo "-- consumers of the installed packages, no path set"
# What the consumers build with, and the openssl CLI and Python that make the
# key and read the records (the package's own test dependencies).
ensure_packages openssl pkg-config cmake make gcc libc6-dev python3 zlib1g-dev libzstd-dev
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/server.pem" 2>/dev/null
openssl pkey -in "$work/server.pem" -pubout -out "$work/server.pub.pem"
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc-consumer" "$root/tests/consumer/consumer.c" \
  $(pkg-config --cflags --libs encrypt_pass)
cmake -S "$root/tests/consumer" -B "$work/cmake-consumer" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
for consumer in "$work/pc-consumer" "$work/cmake-consumer/consumer"; do
  LC_ALL=C ldd "$consumer" | grep -qE "libencrypt_pass.so.1 => (/usr)?/lib/" ||
    { echo "FAIL: $consumer does not use the installed library"; ldd "$consumer"; exit 1; }
  plain=$("$consumer" "$work/server.pub.pem" "from the package" 1 |
    "$root/debian/tests/decrypt-record" "$work/server.pem" pkcs1)
  [[ $plain == "from the package" ]] || { echo "FAIL: $consumer: $plain"; exit 1; }
  echo "ok: $(basename "$(dirname "$consumer")")/$(basename "$consumer") links the package and its record decrypts"
done
# The static library of the -dev package, which is installed beside the
# shared one: the archive named for the link, the rest from pkg-config.
static_libs=$(pkg-config --static --libs encrypt_pass)
cc -std=c99 -Wall -Wextra -Werror -o "$work/static-consumer" "$root/tests/consumer/consumer.c" \
  $(pkg-config --cflags encrypt_pass) -Wl,-Bstatic -lencrypt_pass -Wl,-Bdynamic \
  ${static_libs//-lencrypt_pass/}
echo "static consumer: ldd:"
LC_ALL=C ldd "$work/static-consumer" | sed 's/ (0x[0-9a-f]*)$//; s/^/  /'
if [[ $(LC_ALL=C ldd "$work/static-consumer") == *libencrypt_pass* ]]; then
  echo "FAIL: the static consumer needs libencrypt_pass.so"; exit 1
fi
plain=$("$work/static-consumer" "$work/server.pub.pem" "from the archive" 4 |
  "$root/debian/tests/decrypt-record" "$work/server.pem" oaep)
[[ $plain == "from the archive" ]] || { echo "FAIL: static consumer: $plain"; exit 1; }
echo "ok: pkg-config and find_package consumers of the installed packages, and one linked to libencrypt_pass.a"

echo "-- the language packages' own tests against the installed library, no path set"
# Each where this release has its runtime; the release stage installed them,
# and koffi into bindings/node.
(cd bindings/python && python3 -m unittest discover -s tests 2>&1 | tail -n 1 | sed 's/^/python: /')
if command -v go >/dev/null; then
  (cd bindings/go && GOPROXY=off GOTOOLCHAIN=local GOFLAGS=-mod=mod go test -race -count=1 . |
   sed 's/^/go: /')
fi
if command -v cargo >/dev/null; then
  (cd bindings/rust && CARGO_TARGET_DIR=$work/rust cargo test --offline --quiet 2>&1 |
   grep 'test result' | grep -v ' 0 passed' | sed 's/^/rust: /')
fi
if [[ -d bindings/node/node_modules/koffi ]] && command -v node >/dev/null; then
  (cd bindings/node && node --test 2>&1 | grep -E '^. (pass|fail) ' | tr '\n' ' ' | sed 's/^/node: /'; echo)
else
  echo "NOT RUN: binding_node against the installed library: this release's Node.js cannot host the encrypt-pass package"
fi

echo "-- autopkgtest (null backend) on sbuild's packages"
ensure_packages autopkgtest
start=$SECONDS
status=0
autopkgtest "$debs"/libencrypt-pass1_*.deb "$debs"/libencrypt-pass-dev_*.deb \
  "$debs"/python3-encrypt-pass_*.deb "$src" -- null \
  >"$work/autopkgtest.log" 2>&1 || status=$?
# Its summary: after the "@@@ summary" line, one line a test, "NAME RESULT"
# (PASS, FAIL, SKIP, FLAKY), up to its next line of its own.
results=$(LC_ALL=C awk '/@@@@@@@@@@ summary$/ {on = 1; next} on && /^autopkgtest \[/ {exit}
                        on {print}' "$work/autopkgtest.log")
echo "$results"
echo "autopkgtest: exit $status in $((SECONDS - start))s"
if [[ $status -ne 0 || -z $results ]] || grep -qvE '^[^ ]+ +PASS$' <<<"$results"; then
  # Its own lines and the tests' output, not apt's.
  grep -vE '^(Get|Hit|Ign|Err):' "$work/autopkgtest.log" | tail -n 60
  echo "FAIL: autopkgtest: not every test passed"; exit 1
fi
