#!/usr/bin/env bash
# One language package's own tests, in its folder under bindings/, with its
# language's own runner, against the library in LIBRARY_DIR. Exits 77
# (skipped, said on stdout) where that language's tools are missing.
# python-types checks the Python package's annotations with mypy instead.
# Usage: binding_test.sh python|python-types|go|rust|node|java SOURCE_DIR LIBRARY_DIR BUILD_DIR [PYTHON]
set -euo pipefail
lang=$1 src=$2 libdir=$3 build=$4 python=${5:-python3}
skip() { echo "SKIPPED: $lang package: $1"; exit 77; }
cd "$src/bindings/${lang%-types}"
case $lang in
  python)
    "$python" -c 'import cryptography' 2>/dev/null || skip "no cryptography module for $python"
    exec "$python" -m unittest discover -s tests -v ;;
  python-types)
    # Debian's mypy: the package under --strict, a user's module that must
    # pass, and one whose every misuse it must report.
    command -v mypy >/dev/null || skip "no mypy"
    mypy --strict --cache-dir="$build/mypy-cache" encrypt_pass tests/mypy_users/user_ok.py
    wrong=$(mypy --strict --cache-dir="$build/mypy-cache" tests/mypy_users/user_wrong.py || true)
    echo "$wrong"
    reported=$(grep -c '^tests/mypy_users/user_wrong.py:[0-9]*: error:' <<<"$wrong" || true)
    misuses=$(grep -cvE '^(#|import |$)' tests/mypy_users/user_wrong.py)
    [[ $reported -eq $misuses ]] ||
      { echo "FAIL: mypy reported $reported of the $misuses misuses"; exit 1; }
    echo "ok: mypy --strict: the package and a user's module clean, every misuse reported" ;;
  go)
    command -v go >/dev/null || skip "no go (golang-go)"
    # Without pkg-config too: the build tag takes the flags as given.
    CGO_ENABLED=1 CGO_CFLAGS="-I$src/include" CGO_LDFLAGS="-L$libdir -lencrypt_pass -lcrypto" \
      go test -tags encryptpass_nopkgconfig -count=1 -run TestVersionIsTheHeaders -v .
    # The race detector: goroutines of many calls each, on every core; cgo
    # finds the build tree's library through pkg-config
    # (encrypt_pass-uninstalled.pc).
    CGO_ENABLED=1 PKG_CONFIG_PATH=$build exec go test -race -count=1 -v . ;;
  rust)
    command -v cargo >/dev/null || skip "no cargo"
    CARGO_TARGET_DIR=$build/bindings/rust ENCRYPT_PASS_LIB_DIR=$libdir exec cargo test --offline ;;
  java)
    command -v javac >/dev/null || skip "no javac (default-jdk-headless)"
    jna=${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar}
    [[ -e $jna ]] || skip "no $jna (libjna-java)"
    # The jar as it ships (Java 11's bytecode, and the Foreign Function &
    # Memory form where this javac is 22 or later), run by this release's JVM.
    jar=$build/bindings/java/encrypt-pass.jar classes=$build/bindings/java/test-classes
    bash build-jar.sh "$jar" "$build/bindings/java/jar" "$jna"
    rm -rf "$classes"
    javac --release 11 -Xlint:all,-options,-serial -d "$classes" -cp "$jna:$jar" \
      src/test/java/encryptpass/*.java
    # Native access granted, as a host does from Java 24 on to run without the JVM's warning.
    access=()
    [[ $(LC_ALL=C javac -version 2>&1 | sed -n 's/^javac \([0-9]*\).*/\1/p') -lt 17 ]] ||
      access=(--enable-native-access=ALL-UNNAMED)
    ENCRYPT_PASS_LIBRARY=$libdir/libencrypt_pass.so.1 exec java "${access[@]}" -cp "$jna:$jar:$classes" \
      encryptpass.EncryptPassTest "${ENCRYPT_PASS_TEST_KEYS:?the test keys}" ;;
  node)
    command -v node >/dev/null || skip "no node"
    [[ -d node_modules/koffi ]] || skip "no koffi (npm ci in bindings/node)"
    exec node --test ;;
  *) echo "unknown language: $lang" >&2; exit 2 ;;
esac
