#!/usr/bin/env bash
# One language package as its registry takes it, made offline by
# scripts/dist.sh (the command a user runs) and then installed and used in a
# fresh place, as a user outside this source tree would: the record it makes
# is decrypted by the openssl CLI.
#   python  the wheel and the sdist, each installed with pip --no-index into
#           a fresh venv; the wheel carries py.typed and the metadata
#           importlib reads
#   node    the npm tarball, types included, installed with npm into an
#           empty folder; a TypeScript user module compiles there
#   rust    the .crate, unpacked and used as a dependency by a fresh crate
#   java    the jar and its POM, in a fresh local Maven repository's layout;
#           a user's class is built and run against them
# Exits 77 (skipped, said on stdout) where that language's tools are missing.
# Usage: artifact_test.sh python|node|rust|java SOURCE_DIR LIBRARY_DIR BUILD_DIR
set -euo pipefail
lang=$1 src=$2 libdir=$3 build=$4
keys=${ENCRYPT_PASS_TEST_KEYS:?the test keys}
skip() { echo "SKIPPED: $lang artifacts: $1"; exit 77; }
out=$build/artifacts/$lang
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$out" && mkdir -p "$out"
version=$(sed -n 's/^#define ENCRYPT_PASS_VERSION_STRING "\(.*\)"$/\1/p' "$src/include/encrypt_pass.h")

# decrypts PASSWORD < RECORD: the record's password must come back.
decrypts() {
  local plain
  plain=$("$src/debian/tests/decrypt-record" "$keys/rsa2048.pem" pkcs1)
  [[ $plain == "$1" ]] || { echo "FAIL: $lang artifact: the record gave '$plain'"; exit 1; }
}

case $lang in
  python)
    # Debian's Python, whose build, venv and setuptools packages make and
    # install the artifacts offline.
    python=/usr/bin/python3
    # The installed package, not this tree's.
    unset PYTHONPATH
    "$python" -c 'import build, setuptools, venv, ensurepip' 2>/dev/null ||
      skip "no python3-build, python3-setuptools or python3-venv for $python"
    bash "$src/scripts/dist.sh" --only python "$out" >/dev/null
    wheel=$out/python/encrypt_pass-$version-py3-none-any.whl
    sdist=$out/python/encrypt_pass-$version.tar.gz
    [[ -f $wheel && -f $sdist ]] || { ls -l "$out"; echo "FAIL: no wheel or sdist of $version"; exit 1; }
    "$python" -c 'import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
assert "encrypt_pass/py.typed" in names, names' "$wheel"
    # The wheel into a bare venv; the sdist into one that sees the system's
    # setuptools, which pip builds it with (nothing is fetched).
    for artifact in "$wheel" "$sdist"; do
      venv=$work/venv-$(basename "$artifact")
      if [[ $artifact == "$wheel" ]]; then
        "$python" -m venv "$venv"
        "$venv/bin/pip" install --quiet --no-index "$artifact"
      else
        "$python" -m venv --system-site-packages "$venv"
        "$venv/bin/pip" install --quiet --no-index --no-build-isolation "$artifact"
      fi
      (cd "$work" && "$venv/bin/python" - "$keys/rsa2048.pub.pem" "$version" <<'PY'
import importlib.metadata, sys
import encrypt_pass
assert importlib.metadata.version("encrypt_pass") == sys.argv[2], importlib.metadata.version("encrypt_pass")
assert "/site-packages/encrypt_pass/" in encrypt_pass.__file__, encrypt_pass.__file__
sys.stdout.write(encrypt_pass.generate_epwd(bytearray(b"from the artifact"), open(sys.argv[1], "rb").read(), 1))
PY
      ) | decrypts "from the artifact"
      echo "ok: $(basename "$artifact"): pip install --no-index into a fresh venv; importlib.metadata sees $version"
    done ;;
  node)
    command -v npm >/dev/null || skip "no npm"
    [[ $(node --version | sed 's/^v\([0-9]*\).*/\1/') -ge 18 ]] || skip "Node.js $(node --version): 18 or newer"
    tsc=$src/bindings/node/node_modules/typescript/bin/tsc
    [[ -f $tsc ]] || skip "no typescript (npm ci in bindings/node)"
    bash "$src/scripts/dist.sh" --only node "$out" >/dev/null
    tarball=$out/encrypt-pass-$version.tgz
    listed=$(tar -tzf "$tarball")
    for file in index.mjs index.d.ts pool.mjs pool.d.ts package.json; do
      grep -qx "package/$file" <<<"$listed" || { echo "FAIL: $tarball has no $file"; exit 1; }
    done
    mkdir "$work/app"
    cd "$work/app"
    echo '{ "name": "app", "private": true, "type": "module" }' >package.json
    npm install --no-audit --no-fund --loglevel=error "$tarball" >/dev/null
    node --input-type=module -e "
      import { readFileSync } from 'node:fs';
      import { generateEpwd } from 'encrypt-pass';
      process.stdout.write(generateEpwd(Buffer.from('from the tarball'), readFileSync(process.argv[1]), 1));
    " "$keys/rsa2048.pub.pem" | decrypts "from the tarball"
    cat >app.ts <<'EOF'
import { generateEpwd } from 'encrypt-pass';
import { EpwdPool } from 'encrypt-pass/pool';
const record: string = generateEpwd('pw', 'pem', 7);
const later: Promise<string> = new EpwdPool({ size: 1 }).generate('pw', 'pem', 7);
void later.then(() => record);
EOF
    node "$tsc" --strict --noEmit --module node16 --moduleResolution node16 --target es2022 app.ts
    echo "ok: $(basename "$tarball"): npm install into an empty folder; its types compile under strict"
    # The README's other way, from a checkout, as its line says: a copy
    # with its dependencies (a plain npm install of a folder links it, and
    # the link finds no koffi).
    line=$(grep -m1 '^npm install .*<checkout>/bindings/node' "$src/bindings/node/README.md") ||
      { echo "FAIL: bindings/node/README.md has no install line for a checkout"; exit 1; }
    line=${line%%#*}
    # A checkout as cloned, without the node_modules that a test run adds.
    mkdir -p "$work/checkout/bindings"
    tar -C "$src/bindings" --exclude=node_modules -cf - node | tar -C "$work/checkout/bindings" -xf -
    mkdir "$work/from-checkout"
    cd "$work/from-checkout"
    echo '{ "name": "app", "private": true, "type": "module" }' >package.json
    eval "${line//<checkout>/$work/checkout} --no-audit --no-fund --loglevel=error" >/dev/null
    node --input-type=module -e "
      import { readFileSync } from 'node:fs';
      import { generateEpwd } from 'encrypt-pass';
      process.stdout.write(generateEpwd(Buffer.from('from a checkout'), readFileSync(process.argv[1]), 1));
    " "$keys/rsa2048.pub.pem" | decrypts "from a checkout"
    echo "ok: the README's install from a checkout ($line) into an empty folder" ;;
  rust)
    command -v cargo >/dev/null || skip "no cargo"
    export CARGO_TARGET_DIR=$build/artifacts/rust-target ENCRYPT_PASS_LIB_DIR=$libdir
    # Verified as cargo does: the packaged crate builds on its own.
    bash "$src/scripts/dist.sh" --only rust "$out" >/dev/null
    crate=$out/encrypt_pass-$version.crate
    mkdir -p "$work/vendor" "$work/app/src"
    tar -xzf "$crate" -C "$work/vendor"
    cat >"$work/app/Cargo.toml" <<EOF
[package]
name = "app"
version = "0.0.0"
edition = "2018"

[dependencies]
encrypt_pass = { path = "../vendor/encrypt_pass-$version" }
EOF
    cat >"$work/app/src/main.rs" <<'EOF'
fn main() {
    let key = std::fs::read(std::env::args().nth(1).unwrap()).unwrap();
    print!("{}", encrypt_pass::generate_epwd("from the crate", &key, "1").unwrap());
}
EOF
    (cd "$work/app" && cargo run --offline --quiet -- "$keys/rsa2048.pub.pem") | decrypts "from the crate"
    echo "ok: $(basename "$crate"): cargo package --offline, used as a fresh crate's dependency" ;;
  java)
    { command -v jar && command -v javac; } >/dev/null || skip "no jar and javac (default-jdk-headless)"
    jna=${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar}
    [[ -e $jna ]] || skip "no $jna (libjna-java)"
    # The jar as a Maven repository takes it, Java 11's bytecode and the
    # module name in its manifest, and its POM beside it.
    ENCRYPT_PASS_JNA_JAR=$jna bash "$src/scripts/dist.sh" --only java "$out" >/dev/null
    grep -q "<version>$version</version>" "$out/encrypt-pass-$version.pom" ||
      { echo "FAIL: the POM is not of version $version"; exit 1; }
    # Into a fresh local Maven repository's layout; a user's class built and
    # run against the jar there and JNA's alone.
    repo=$work/m2/encryptpass/encrypt-pass/$version
    mkdir -p "$repo"
    cp "$out/encrypt-pass-$version.jar" "$out/encrypt-pass-$version.pom" "$repo/"
    python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("META-INF/MANIFEST.MF").decode())' \
      "$repo/encrypt-pass-$version.jar" | grep -q '^Automatic-Module-Name: encryptpass' ||
      { echo "FAIL: no module name in the jar"; exit 1; }
    javac -d "$work/user" -cp "$repo/encrypt-pass-$version.jar" "$src/tests/consumer/Consumer.java"
    (cd "$work" && ENCRYPT_PASS_LIBRARY=$libdir/libencrypt_pass.so.1 \
      java -cp "$repo/encrypt-pass-$version.jar:$jna:$work/user" Consumer "$keys/rsa2048.pub.pem" "$keys/rsa2048.pem")
    echo "ok: encrypt-pass-$version.jar and its POM: a user's class built and run against them" ;;
  *) echo "unknown language: $lang" >&2; exit 2 ;;
esac
