#!/usr/bin/env bash
# Builds the Debian packages the standard way and uses them as a user would:
#   1. installs the build dependencies that debian/control names
#      (apt-get build-dep), builds with dpkg-buildpackage -us -uc -b, which
#      runs the test suite, and checks the symbols file at the strictest level;
#   2. builds them again from a copy in another path, under another umask,
#      time zone and locale, and fails unless all three packages are
#      bit-identical to the first build's;
#   3. lintian: any error or warning fails;
#   4. installs the packages with apt, then builds and runs consumers with no
#      path set: through pkg-config (calling RSA_free on a createRSA key),
#      through find_package(encrypt_pass 1 CONFIG REQUIRED), and linked to
#      the static library;
#   5. autopkgtest (debian/tests) on the packages just built, with the null
#      backend, as Debian's CI runs it: every test must pass.
# Steps 4 and 5 install into the system: they are meant for a throwaway tree
# (the debian* stages of scripts/test.sh); --no-install stops after step 3.
# Usage: scripts/package.sh [--no-install]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
root=$PWD

apt_update
ensure_packages build-essential dpkg-dev debhelper fakeroot lintian
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)
src=$work/encrypt-pass-$version
mkdir -p "$src"
# The files that make up the source, not what earlier builds left here.
tracked_files | tar --null -T - -cf - | tar -C "$src" -xf -

echo "-- build dependencies (apt-get build-dep)"
(cd "$src" && DEBIAN_FRONTEND=noninteractive as_root apt-get build-dep -y -qq ./ </dev/null >"$work/build-dep.log" 2>&1) ||
  { tail -n 40 "$work/build-dep.log"; exit 1; }
echo "-- dpkg-buildpackage -us -uc -b (runs the tests)"
start=$SECONDS
if ! (cd "$src" && dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
  tail -n 80 "$work/build.log"; exit 1
fi
# What ctest ran, and what it skipped and why: a skipped test fails the step.
LC_ALL=C awk '/Test +#[0-9]+: / {sub(/.*Test +#[0-9]+: /, ""); sub(/ \.+.*/, ""); ran = ran " " $0; next}
     /tests passed, .* tests failed out of/ {print "tests:" ran; print; list = 1; next}
     /^The following tests did not run:/ {print; list = 1; next}
     list && /^\t/ {print; next} {list = 0}' "$work/build.log"
if LC_ALL=C grep -q '^The following tests did not run:' "$work/build.log"; then
  echo "FAIL: the package build skipped tests (listed above)"; exit 1
fi
echo "built in $((SECONDS - start))s:"
for deb in "$work"/*.deb; do
  printf '  %s  %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
  LC_ALL=C dpkg-deb -c "$deb" | awk '{print "    " $6 ($7 ? " " $7 " " $8 : "")}'
done

echo "-- reproducible: a second build in another path, umask, time zone and locale"
# The second build skips the tests (nocheck): they leave nothing in the
# packages.
again=$work/again/other/path/encrypt-pass-$version
mkdir -p "$again"
tracked_files | tar --null -T - -cf - | tar -C "$again" -xf -
[[ ${LC_ALL:-} == C ]] && other_locale=C.UTF-8 || other_locale=C
start=$SECONDS
if ! (cd "$again" && umask 0002 && TZ=UTC-14 LC_ALL=$other_locale DEB_BUILD_OPTIONS=nocheck \
      dpkg-buildpackage -us -uc -b >"$work/again.log" 2>&1); then
  tail -n 80 "$work/again.log"; exit 1
fi
echo "second build (umask 0002, TZ=UTC-14, LC_ALL=$other_locale) in $((SECONDS - start))s"
for package in libencrypt-pass1 libencrypt-pass-dev python3-encrypt-pass; do
  first=$(sha256sum "$work/${package}_"*.deb | cut -d' ' -f1)
  second=$(sha256sum "$(dirname "$again")/${package}_"*.deb | cut -d' ' -f1)
  echo "  $package: $first / $second"
  if [[ $first != "$second" ]]; then
    # What differs, file by file: the members' listings, then the contents.
    for build in first second; do
      deb=$work/${package}_*.deb
      [[ $build == second ]] && deb=$(dirname "$again")/${package}_*.deb
      mkdir -p "$work/diff/$build"
      # shellcheck disable=SC2086
      dpkg-deb -R $deb "$work/diff/$build"
      LC_ALL=C dpkg-deb -c $deb | awk '{print $1, $2, $6}' >"$work/diff/$build.list"
    done
    diff "$work/diff/first.list" "$work/diff/second.list" || true
    LC_ALL=C diff -r "$work/diff/first" "$work/diff/second" | head -n 40 || true
    echo "FAIL: $package differs between the two builds"; exit 1
  fi
done
echo "reproducible: all three packages are bit-identical"

echo "-- lintian"
lintian --version
if ! lintian --fail-on error,warning --display-info "$work"/*.deb; then
  echo "FAIL: lintian reports errors or warnings"; exit 1
fi
echo "lintian: no error, no warning"

[[ ${1:-} == --no-install ]] && { echo "stopped before installing the packages, as --no-install asks"; exit 0; }

echo "-- apt install of the packages"
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$work"/libencrypt-pass1_*.deb \
  "$work"/libencrypt-pass-dev_*.deb "$work"/python3-encrypt-pass_*.deb </dev/null >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log"; exit 1; }
dpkg-query -W libencrypt-pass1 libencrypt-pass-dev python3-encrypt-pass

echo "-- consumers of the installed packages, no path set"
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

echo "-- autopkgtest (null backend) on the packages just built"
ensure_packages autopkgtest
start=$SECONDS
status=0
autopkgtest "$work"/*.deb "$src" -- null \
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
