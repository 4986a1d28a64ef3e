#!/usr/bin/env bash
# Builds the Debian packages the standard way and uses them as a user would:
#   1. installs the build dependencies that debian/control names
#      (apt-get build-dep), builds with dpkg-buildpackage -us -uc -b, which
#      runs the test suite, and checks the symbols file at the strictest level;
#   2. lintian: any error or warning fails;
#   3. installs both packages with apt, then builds and runs consumers with no
#      path set: through pkg-config (calling RSA_free on a createRSA key) and
#      through find_package(encrypt_pass 1 CONFIG REQUIRED).
# Step 3 installs into the system: it is meant for a throwaway tree (the
# debian* stages of scripts/test.sh); --no-install stops after step 2.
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

echo "-- lintian"
lintian --version
if ! lintian --fail-on error,warning --display-info "$work"/*.deb; then
  echo "FAIL: lintian reports errors or warnings"; exit 1
fi
echo "lintian: no error, no warning"

[[ ${1:-} == --no-install ]] && { echo "SKIPPED: installing the packages (--no-install)"; exit 0; }

echo "-- apt install of both packages"
DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$work"/libencrypt-pass1_*.deb \
  "$work"/libencrypt-pass-dev_*.deb </dev/null >"$work/install.log" 2>&1 ||
  { tail -n 40 "$work/install.log"; exit 1; }
dpkg-query -W libencrypt-pass1 libencrypt-pass-dev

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
  record=$("$consumer" "$work/server.pub.pem" "from the package" 1)
  python3 -c 'import base64, json, sys; sys.stdout.buffer.write(base64.b64decode(json.loads(sys.argv[1])["enc_base64"]))' \
    "$record" >"$work/ct"
  plain=$(openssl pkeyutl -decrypt -inkey "$work/server.pem" -in "$work/ct")
  [[ $plain == "from the package" ]] || { echo "FAIL: $consumer: $plain"; exit 1; }
  echo "ok: $(basename "$(dirname "$consumer")")/$(basename "$consumer") links the package and its record decrypts"
done
echo "ok: pkg-config and find_package consumers of the installed packages"
