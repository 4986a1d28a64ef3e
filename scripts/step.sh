#!/usr/bin/env bash
# One step of the run, by name: scripts/harness/CMakeLists.txt makes each a
# CTest test, and scripts/test.sh runs them with ctest. A step exits 0 when
# its check passed and non-zero, with the reason, when it failed or could
# not run here.
#
#   step.sh lint|release|asan|tsan|valgrind|fuzz   a stage of this machine
#   step.sh keys                                   the test keys, for those
#   step.sh upstream-tests                         debian/tests/upstream-tests
#   step.sh tarball SUITE                          a release's minimal tree
#   step.sh runtimes-tree SUITE                    its tree of the tests' runtimes
#   step.sh debian STAGE STEP [SKIP...]            a step of Debian's pipeline
#   step.sh cross STAGE                            sbuild --host for STAGE
#   step.sh fresh                                  the fresh Debian 12 testbed
#
# Sourced by scripts/test.sh for what the stages install.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh
source scripts/debian_qa.sh

root=$PWD
keys=$root/build/test-keys
fuzz_seconds=${FUZZ_SECONDS:-45}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# Tests of the project's ctest suite that this release cannot host, with
# the reason: "NAME: why" a line.
unavailable=()

# libgmock-dev: GoogleTest's package file names gmock's library too, and on
# Debian 11 libgtest-dev does not bring it. python3-cryptography: the Python
# server example, for the system's Python. groff-base: the man page check.
# abigail-tools: the ABI check against 1.0.0. zlib1g-dev, libzstd-dev: what
# libcrypto's pkg-config file lists for a static link on Debian 13, which the
# static consumer's `pkg-config --static` takes in. (debian/tests/control
# names the same packages for the tests that run these stages.)
# The run's own needs: its steps are the tests of a CMake project.
harness_packages=(cmake make)
base_packages=(cmake make g++ pkgconf libssl-dev openssl libgtest-dev libgmock-dev
               nlohmann-json3-dev libbenchmark-dev python3 python3-cryptography groff-base
               abigail-tools zlib1g-dev libzstd-dev)

# The Node.js major version this machine has, or the one apt would install.
node_major() {
  local version
  if command -v node >/dev/null; then
    version=$(node --version)
  else
    version=$(candidate_version nodejs)
  fi
  version=${version#v}
  version=${version#*:}
  echo "${version%%.*}"
}

# The encrypt-pass Node.js package needs Node.js 18 or newer (its tests run
# under node --test, which came with 18): not Debian 11's 12.
node_usable() {
  local major
  major=$(node_major)
  [[ -n $major && $major -ge 18 ]]
}

# What each stage needs installed on this machine, a package a word: all of
# them are installed in one step before the first stage starts (install_needs),
# and each stage checks them again (a no-op then; where the stage runs inside
# a testbed, the check that its Depends named them all).
# The Java and Node.js hosts and servers need a JDK (the test compiles the
# examples) with JNA, and Node.js with npm for koffi, at the version the lock
# files pin; npm reaches its registry over TLS, so the CA certificates come
# along. The Go (cgo) and Rust hosts: this release's own toolchains, where
# the machine has none.
needs_release() {
  echo "${base_packages[@]}" libjna-java mypy
  # gdb: the command's memory, searched after its records.
  echo gdb
  # The Python package's wheel and sdist, made and installed offline with
  # Debian's Python: its pyproject.toml needs setuptools 61 (Debian 12 and
  # later).
  echo python3-venv python3-setuptools python3-wheel
  ! python_artifacts || echo python3-build
  command -v javac >/dev/null || echo default-jdk-headless
  if ! command -v npm >/dev/null && node_usable; then echo ca-certificates nodejs npm; fi
  command -v go >/dev/null || echo golang-go
  command -v rustc >/dev/null || echo rustc cargo
}
# clang with its sanitizer and libFuzzer runtimes: on Debian 11 they come with
# the clang package; from 12 on they are a package of their own, which
# libclang-rt-dev names for the release's default clang.
python_artifacts() {
  dpkg --compare-versions "$(candidate_version python3-setuptools)" ge 61
}
needs_clang() { echo "${base_packages[@]}" clang "$(first_available libclang-rt-dev)"; }
needs_lint() { echo "${base_packages[@]}" clang clang-format clang-tidy shellcheck licensecheck python3-debian; }
needs_asan() { needs_clang; }
needs_tsan() { needs_clang; }
needs_fuzz() { needs_clang; }
needs_valgrind() { echo "${base_packages[@]}" valgrind; }
# Every language's toolchain, as the release stage has them, and gpg.
needs_dist() { needs_release; echo gpg gpgv; }
needs_debian() { echo "${qa_machine_packages[@]}"; }

# install_needs STAGE...: what those stages need, in one apt-get call, and
# what the run itself needs for any of them (its steps are CTest tests).
install_needs() {
  local stage packages=("${harness_packages[@]}") more
  for stage in "$@"; do
    case $stage in
      debian*|unstable|openssl4|arm64|s390x|ppc64el|riscv64|fresh) stage=debian ;;
    esac
    read -ra more -d '' <<<"$(needs_"$stage")" || true
    packages+=("${more[@]}")
  done
  mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
  ensure_packages "${packages[@]}"
}

# The Java and Node.js hosts' own packages: koffi into the Node.js package's
# folder and the examples that install it, where this release's Node.js can
# host them.
example_runtimes() {
  if ! node_usable; then
    local test
    for test in hosts_servers_node binding_node binding_artifacts_node binding_secrets_node; do
      not_available "$test" "this release's Node.js is $(node_major); the encrypt-pass package needs 18 or newer"
    done
    return 0
  fi
  local dir
  for dir in bindings/node examples/node; do
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  done
}


# not_available TEST REASON: this release cannot run TEST; it is reported,
# never counted as passed.
not_available() {
  echo "NOT RUN: $1: $2"
  unavailable+=("$1: $2")
}


# configure_build DIR [CMAKE ARGS...] [-- TARGETS...]: the stages' build
# trees share the test keys and Go's build cache (ENCRYPT_PASS_GOCACHE, or
# one in build/).
configure_build() {
  local dir=$1; shift
  local args=() targets=()
  while [[ $# -gt 0 && $1 != -- ]]; do args+=("$1"); shift; done
  [[ $# -gt 0 ]] && { shift; targets=("$@"); }
  cmake -S "$root" -B "$dir" -DENCRYPT_PASS_WERROR=ON -DENCRYPT_PASS_TEST_KEYS="$keys" \
    -DENCRYPT_PASS_GOCACHE="${ENCRYPT_PASS_GOCACHE:-$root/build/go-cache}" "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$(njobs)" ${targets[@]:+--target "${targets[@]}"}
}

# openssl_at_least MAJOR.MINOR: whether the OpenSSL installed is that or newer.
openssl_at_least() {
  local have
  have=$(openssl version | awk '{print $2}')
  [[ $(printf '%s\n%s\n' "$1" "$have" | sort -V | head -n 1) == "$1" ]]
}

# run_ctest DIR [CTEST ARGS...]: a stage whose selection finds no test fails,
# and so does one in which a test was skipped, unless not_available said why.
run_ctest() {
  local dir=$1; shift
  local log=$dir/ctest.log test ok entry
  (cd "$dir" && ctest --no-tests=error "$@") | tee "$log"
  # ctest's own words (it has no translations), read in the C locale.
  while read -r test; do
    ok=
    for entry in "${unavailable[@]}"; do [[ ${entry%%:*} == "$test" ]] && ok=yes; done
    [[ -n $ok ]] || { echo "FAIL: ctest did not run $test (see above)"; return 1; }
  done < <(LC_ALL=C sed -n '/^The following tests did not run:/,/^[^[:space:]]/s/^[[:space:]]*[0-9]* *- \([^ ]*\) .*/\1/p' "$log")
}

c_sources() {
  git ls-files '*.c' '*.cpp' '*.h' '*.hpp' 2>/dev/null ||
    find src include cli tests examples fuzz bench -name '*.[ch]' -o -name '*.cpp' -o -name '*.hpp'
}

# The shell scripts: *.sh, .ci/run, debian/tests and scripts/testbeds.
shell_scripts() {
  local file
  while IFS= read -r -d '' file; do
    file=${file#./}
    case $file in
      *.sh|.ci/run) echo "$file" ;;
      debian/tests/*|scripts/testbeds/*)
        [[ $(head -c 2 "$file") == '#!' ]] && echo "$file" ;;
    esac
  done < <(tracked_files)
}

stage_lint() {
  echo "== lint: clang-format, clang-tidy, shellcheck, licensecheck"
  install_needs lint
  mapfile -t sources < <(c_sources)
  clang-format --dry-run --Werror "${sources[@]}"
  # Configured for clang, whose front end clang-tidy is: the hardening
  # flags are then the ones clang takes.
  cmake -S "$root" -B build/ci-lint "${clang[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
    >/dev/null
  # clang-tidy counts the warnings it suppressed in system headers on stderr;
  # what it reports of ours goes to stdout and fails the stage.
  clang-tidy --quiet -p build/ci-lint src/encrypt_pass.cpp 2> >(grep -v ' warnings generated\.$' >&2)
  echo "lint: clang-format and clang-tidy clean"
  # Every shell script of the project: no finding, or a disable with its
  # reason on that line.
  mapfile -t scripts < <(shell_scripts)
  shellcheck --norc --external-sources "${scripts[@]}"
  echo "lint: shellcheck clean on ${#scripts[@]} scripts"
  # The packages name exactly the architectures that the stages build and
  # test: amd64 and one stage each for the others.
  local listed proven
  # (Architecture: all, the Python module's, is no architecture of its own.)
  listed=$(sed -n 's/^Architecture: //p' debian/control | tr ' ' '\n' | grep -vx all | sort -u |
           tr '\n' ' ')
  proven=$(printf '%s\n' amd64 "${cross_architectures[@]}" | sort -u | tr '\n' ' ')
  [[ $listed == "$proven" ]] ||
    { echo "FAIL: debian/control lists $listed; the stages prove $proven"; return 1; }
  echo "lint: debian/control's architectures are the ones the stages test: $listed"
  # Debian's python3, isolated: the source's debian/ would hide its module.
  /usr/bin/python3 -I tests/check_copyright.py "$root" | sed 's/^/lint: /'
}

# release_build: the gcc Release tree with -Werror that the release stage
# and the upstream tests run, configured for the benchmarks too.
release_build() {
  install_needs release
  example_runtimes
  python_artifacts ||
    not_available binding_artifacts_python "this release's setuptools is older than 61, which pyproject.toml needs (Debian 12 and later have it)"
  # -g: the ABI check compares types, which it reads from the debug info.
  configure_build build/ci-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DENCRYPT_PASS_BENCH=ON
}

stage_release() {
  echo "== release: gcc, -Werror, every test"
  release_build
  # The fresh testbed has just run the demo, as the README's first command.
  local again=()
  if [[ -n ${ENCRYPT_PASS_DEMO_RAN:-} ]]; then
    again=(-E '^demo$')
    echo "demo: not again here: $ENCRYPT_PASS_DEMO_RAN"
  fi
  run_ctest build/ci-release --output-on-failure -j "$(njobs)" ${again[@]+"${again[@]}"}
  tool_versions
}

# The tests from the source in a Debian stage's testbed, with the packages
# installed (debian/tests/upstream-tests): sbuild's build of the same source
# ran every test not labelled buildd_skip already, the language packages'
# own tests run against the installed library (language-packages,
# node-package) and the demo is an autopkgtest of its own, so the rest of
# buildd_skip here; then the instruction count, from the same build.
stage_upstream-tests() {
  echo "== upstream-tests: gcc, -Werror, the tests labelled buildd_skip but the language packages' and the demo"
  release_build
  run_ctest build/ci-release --output-on-failure -j "$(njobs)" -L buildd_skip -LE language_package -E '^demo$'
  tool_versions
  bash scripts/bench.sh instructions build/ci-release
}

# What the release stage built and ran with, one line: the README's table of
# tested releases is read off these.
tool_versions() {
  local line
  line="OpenSSL $(openssl version | cut -d' ' -f2); $(gcc -dumpfullversion 2>/dev/null | sed 's/^/gcc /')"
  line+="; $(cmake --version | head -n 1)"
  line+="; $(python3 --version 2>&1)"
  line+="; Node.js $(node --version 2>/dev/null || echo none)"
  line+="; Java $(java -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java.version = //p')"
  line+="; $(go version 2>/dev/null | cut -d' ' -f3)"
  line+="; $(rustc --version 2>/dev/null | cut -d' ' -f1,2)"
  line+="; locale ${LC_ALL:-${LANG:-unset}}"
  line+="; the library links $(LC_ALL=C ldd build/ci-release/libencrypt_pass.so.1 |
    awk '/libcrypto/ {print $1}')"
  echo "tools of this stage: $line"
}

stage_asan() {
  echo "== asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test but" \
       "unit_test_huge (gigabytes), consumer and demo (plain builds of their own)"
  install_needs asan
  configure_build build/ci-asan "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=address,undefined
  # The gigabyte-sized tests are left to the release stage; consumer and demo
  # are disabled in sanitizer builds and ctest lists them as not run.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build/ci-asan --output-on-failure -j "$(njobs)" -LE huge
}

stage_tsan() {
  echo "== tsan: ThreadSanitizer, the threaded tests"
  install_needs tsan
  configure_build build/ci-tsan "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=thread -- unit_test cpp_layer_test host_test leak_driver encrypt_pass_cli
  local tsan_options=halt_on_error=1:second_deadlock_stack=1
  # OpenSSL 3.3 and newer synchronise some of their tables in ways that an
  # uninstrumented libcrypto keeps from ThreadSanitizer (see the file).
  if openssl_at_least 3.3; then
    tsan_options+=:suppressions=$root/tests/tsan-openssl-rcu.supp
    echo "tsan: OpenSSL $(openssl version | cut -d' ' -f2): with tests/tsan-openssl-rcu.supp"
  fi
  TSAN_OPTIONS=$tsan_options \
    run_ctest build/ci-tsan --output-on-failure -j "$(njobs)" -R '^(test_keys|unit_test|cpp_layer_test|host_test|leak_driver|cli)$'
}

# The release's files as a maintainer makes them (scripts/dist.sh, signed by
# a key made here and thrown away) and as a user checks them: gpgv with the
# public key, then sha256sum; a byte changed in SHA256SUMS fails the first,
# one changed in a file the second. The source tarball is built and tested
# in the fresh stage's testbed, the apt repository taken by users in the
# apt-repository steps.
stage_dist() {
  echo "== dist: the release's files, signed, checked as a user checks them"
  install_needs dist
  local out=$root/build/ci-dist home
  rm -rf "$out" && mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' RETURN
  gpg --batch --quiet --homedir "$home" --passphrase '' \
    --quick-generate-key 'encrypt_pass release test key (throwaway) <test@invalid>' ed25519 sign never
  GNUPGHOME=$home bash scripts/dist.sh "$out/files" >"$out/made" 2>"$out/dist.err" ||
    { cat "$out/dist.err"; return 1; }
  cat "$out/dist.err"
  sed "s|^$out/files/|  |" "$out/made"
  local file
  for file in SHA256SUMS SHA256SUMS.asc encrypt_pass.gpg; do
    [[ -s $out/files/$file ]] || { echo "FAIL: dist.sh made no $file"; return 1; }
  done
  (cd "$out/files" && find . -path ./debian -prune -o -type f ! -name 'SHA256SUMS*' ! -name encrypt_pass.gpg -print |
     sed 's|^\./||' | sort) >"$out/present"
  LC_ALL=C awk '{print $2}' "$out/files/SHA256SUMS" | sort >"$out/summed"
  cmp -s "$out/present" "$out/summed" ||
    { echo "FAIL: SHA256SUMS does not list exactly the files made"; diff "$out/present" "$out/summed"; return 1; }
  # docs/install.md's check, read from the page, run as written where the
  # files are, in a clean environment: the fingerprint it shows must be the
  # one dist.sh printed for the release notes.
  python3 tests/doc_blocks.py docs/install.md "The release's files" |
    sed -n '/^gpg --show-keys encrypt_pass.gpg/,/^gpgv /p' >"$out/verify.sh"
  [[ $(grep -c . "$out/verify.sh") -eq 2 ]] ||
    { echo "FAIL: docs/install.md's check of the files is not where this stage reads it"; return 1; }
  (cd "$out/files" && env -i PATH=/usr/bin:/bin HOME="$home" sh -e "$out/verify.sh") >"$out/verify.out" 2>&1 ||
    { cat "$out/verify.out"; echo "FAIL: the files do not verify as docs/install.md says"; return 1; }
  local printed
  printed=$(sed -n 's/^signing key fingerprint: //p' "$out/dist.err")
  if [[ -z $printed ]] || ! grep -qx " *$printed" "$out/verify.out"; then
    cat "$out/verify.out"
    echo "FAIL: gpg --show-keys does not show the fingerprint dist.sh printed (${printed:-none})"
    return 1
  fi
  echo "dist: the files verify as docs/install.md says, read from the page; the key's fingerprint $printed"
  # A byte changed after signing (one bit of it): the sums, then a file they
  # cover.
  flip() { python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[int(sys.argv[2])] ^= 1
open(sys.argv[1], "wb").write(b)' "$@"; }
  cp -a "$out/files" "$out/changed"
  flip "$out/changed/SHA256SUMS" 0
  if (cd "$out/changed" && gpgv --keyring ./encrypt_pass.gpg SHA256SUMS.asc SHA256SUMS 2>/dev/null); then
    echo "FAIL: gpgv took a SHA256SUMS changed after signing"; return 1
  fi
  cp "$out/files/SHA256SUMS" "$out/changed/SHA256SUMS"
  local tarball
  tarball=$(sed -n 's/^[0-9a-f]*  \(encrypt_pass-[0-9.]*\.tar\.gz\)$/\1/p' "$out/files/SHA256SUMS")
  flip "$out/changed/$tarball" 100
  if (cd "$out/changed" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    echo "FAIL: sha256sum took a tarball changed after its sum"; return 1
  fi
  echo "dist: $(wc -l <"$out/summed") files, signed and verified; a changed byte refused in the sums and in a file"
  # A stage one of whose steps did not pass (its mark taken away here) is
  # not taken into a repository: dist.sh would run that stage first, which
  # this run, holding the machine's lock, refuses.
  local marks
  marks=$(getent passwd "$qa_user" | cut -d: -f6)/work/debian12/passed
  mv "$marks/blhc" "$out/blhc.mark"
  if GNUPGHOME=$home bash scripts/dist.sh --only debian "$out/unpassed" >/dev/null 2>"$out/unpassed.err" ||
     ! grep -q 'debian12 are not built and tested from HEAD' "$out/unpassed.err"; then
    mv "$out/blhc.mark" "$marks/blhc"
    cat "$out/unpassed.err"; echo "FAIL: dist.sh took the packages of a stage whose blhc step had not passed"; return 1
  fi
  mv "$out/blhc.mark" "$marks/blhc"
  echo "dist: a stage with a step that did not pass is not taken"
}

stage_valgrind() {
  echo "== valgrind: memcheck, no errors, nothing definitely or indirectly lost"
  install_needs valgrind
  configure_build build/ci-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -- unit_test cpp_layer_test host_test \
    leak_driver encrypt_pass_cli
  run_ctest build/ci-valgrind -R '^test_keys$' >/dev/null
  # shellcheck disable=SC2054 # the commas are valgrind's own lists
  local vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
            --show-leak-kinds=definite,indirect)
  export ENCRYPT_PASS_TEST_KEYS=$keys LD_LIBRARY_PATH=$root/build/ci-valgrind
  "${vg[@]}" build/ci-valgrind/tests/leak_driver "$keys"
  "${vg[@]}" build/ci-valgrind/tests/unit_test --gtest_filter=-*Huge* --gtest_brief=1
  "${vg[@]}" build/ci-valgrind/tests/host_test --gtest_brief=1
  "${vg[@]}" build/ci-valgrind/tests/cpp_layer_test --gtest_brief=1
  # The command: one password, --lines on four threads, and a run that a
  # line too long for the key stops (exit 1, its own message alone).
  local tool=("${vg[@]}" build/ci-valgrind/cli/encrypt-pass --key "$keys/rsa2048.pub.pem" --kvnopub 1)
  local records status=0
  printf 'pw\n' | "${tool[@]}" >/dev/null
  records=$(seq 1 500 | "${tool[@]}" --lines --jobs 4 | wc -l)
  [[ $records -eq 500 ]] || { echo "FAIL: encrypt-pass --lines: $records records of 500"; return 1; }
  { seq 1 100; printf '%0300d\n' 0; seq 1 100; } |
    "${tool[@]}" --lines --jobs 4 >/dev/null 2>build/ci-valgrind/cli.err || status=$?
  [[ $status -eq 1 && $(cat build/ci-valgrind/cli.err) == "encrypt-pass: line 101: the password is 300 bytes: a 2048-bit key takes at most 245 under --padding pkcs1" ]] ||
    { echo "FAIL: encrypt-pass stopped by line 101: exit $status"; cat build/ci-valgrind/cli.err; return 1; }
  echo "valgrind: clean"
}

stage_fuzz() {
  echo "== fuzz: each target for ${fuzz_seconds}s"
  install_needs fuzz
  configure_build build/ci-fuzz "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=address,undefined -DENCRYPT_PASS_FUZZ=ON -- fuzz_key fuzz_base64 fuzz_record fuzz_kvnopub
  # The targets at once: each is one process for the same time, so the
  # stage takes one target's time on any machine.
  local target work pids=() failed=0 i
  local targets=(fuzz_key fuzz_base64 fuzz_record fuzz_kvnopub)
  for target in "${targets[@]}"; do
    work=build/ci-fuzz/run-$target
    rm -rf "$work" && mkdir -p "$work/corpus"
    LD_LIBRARY_PATH=$root/build/ci-fuzz "build/ci-fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$root/fuzz/corpus/$target" >"$work/log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    target=${targets[$i]} work=build/ci-fuzz/run-${targets[$i]}
    echo "-- $target"
    if ! wait "${pids[$i]}"; then
      tail -n 60 "$work/log"
      for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
        [[ -e $crash ]] || continue
        echo "reproducer $crash:"; od -A x -t x1z "$crash" | head -n 64
      done
      failed=1
      continue
    fi
    grep -E '^stat::number_of_executed_units|^Done' "$work/log" || true
  done
  return $failed
}


# ---- Debian's pipeline (scripts/debian_qa.sh), as root -------------------

# The architectures besides amd64 that `all` builds and tests, each its own
# stage; debian/control names exactly these and amd64. arm64 and the
# big-endian s390x; ppc64el and riscv64 have stages of their own, run on
# request (scripts/test.sh ppc64el riscv64), and are not in the field.
cross_architectures=(arm64 s390x)

require_root() {
  [[ $(id -u) -eq 0 ]] || { echo "CANNOT RUN: $1 needs root (piuparts chroots; the build user is made here)"; exit 1; }
}

# debian_settings STAGE: the stage's release (suite) and its settings for
# the steps of scripts/debian_qa.sh.
debian_settings() {
  case $1 in
    debian11)
      suite=bullseye
      # It has no pybuild-plugin-pyproject: sbuild takes the next
      # alternative, as a backport's build does.
      qa_sbuild_args=(--resolve-alternatives) ;;
    debian12) suite=bookworm ;;
    debian13)
      suite=trixie
      # Every test in another language's locale: the scripts read tools'
      # output in the C locale, and the library has no locale of its own.
      qa_autopkgtest_args=(--env=LC_ALL=fr_FR.UTF-8
        "--setup-commands=apt-get update -qq && apt-get install -y -qq --no-install-recommends locales-all >/dev/null") ;;
    unstable) suite=sid ;;
    openssl4)
      # OpenSSL's next major release, from experimental, on unstable: sbuild
      # builds against its libssl-dev (lintian's verdict is unstable's), and
      # autopkgtest takes its libssl-dev, libssl4 and CLI (the tests'
      # independent decryptor). A stage that got any other OpenSSL fails:
      # it never passes without 4.0.
      suite=sid qa_experimental=yes qa_lintian=
      # sbuild takes libssl-dev from experimental only when told: apt's
      # resolver stays with unstable's candidate, aptitude's looks further.
      qa_sbuild_args=(--build-dep-resolver=aptitude "--add-depends=libssl-dev (>= 4)")
      # shellcheck disable=SC2054 # autopkgtest's own list of packages
      qa_autopkgtest_args=(--pin-packages=experimental=openssl,libssl-dev,libssl4,openssl-provider-legacy)
      qa_release_check=openssl4_check ;;
    *) echo "unknown Debian stage: $1" >&2; exit 2 ;;
  esac
}

# openssl4_check LOG: the tests ran on OpenSSL 4 and the library linked it.
openssl4_check() {
  local tools
  tools=$(LC_ALL=C grep -a -m1 '^tools of this stage: ' "$1" || true)
  echo "${tools:-no tools line in the autopkgtest log}"
  if [[ $tools != *"OpenSSL 4."* || $tools != *"links libcrypto.so.4"* ]]; then
    echo "FAIL: experimental holds no OpenSSL 4 for the tests: ${tools:-none}"
    return 1
  fi
}

# step_debian STAGE STEP [ARGS...]: one step of the stage's pipeline.
step_debian() {
  local stage=$1 step=$2 suite; shift 2
  require_root "Debian's pipeline"
  debian_settings "$stage"
  declare -F "qa_step_$step" >/dev/null || { echo "unknown step: $step" >&2; exit 2; }
  "qa_step_$step" "$suite" "$(qa_work_dir "$stage")" "$@"
  mark_passed "$stage" "$step"
}

# mark_passed STAGE STEP: the step's pass, for scripts/dist.sh, which takes
# a stage's packages only once every step of it has passed (the stage's
# first step empties its work directory, and its marks with it).
mark_passed() {
  local dir
  dir=$(qa_work_dir "$1")
  mkdir -p "$dir/passed" && : >"$dir/passed/$2"
}

step_tarball() {
  require_root "the release's tree"
  pristine_tarball "$1"
}

step_runtimes-tree() {
  local tarball
  require_root "the release's tree"
  tarball=$(runtimes_tarball "$1")
  mkdir -p "$(dirname "$tarball")"
  qa_tests_tarball "$1" "$tarball"
}

# step_remove KIND NAME: a tree the run made for itself, once its last user
# has ended (the cleanup of its fixture): a release's tree of runtimes
# (runtimes SUITE) or a stage's build tree (build-tree STAGE), each about
# 1 to 2.5 GB. The packages and the logs stay.
step_remove() {
  local tree
  case $1 in
    runtimes) tree=$(runtimes_tarball "$2") ;;
    build-tree) tree=$(qa_work_dir "$2")/build.tar ;;
    *) echo "unknown tree: $1" >&2; return 2 ;;
  esac
  [[ ! -e $tree ]] || echo "removing $tree ($(du -sh "$tree" | cut -f1))"
  rm -f "$tree"
}

# step_cross STAGE: sbuild --host for the stage's architecture, the
# compiled tests under qemu. arm64 runs from a copy of the source in a
# directory that only root may enter (as mktemp -d makes it, as /root is):
# every run shows that a Debian stage needs nothing of the checkout's path
# but root's own reading of it.
closed=
step_cross() {
  local stage=$1 suite=bookworm
  require_root "the cross build"
  [[ $stage != riscv64 ]] || suite=trixie
  [[ " ${cross_architectures[*]} " == *" $stage "* ]] || qa_extra_arch=$stage
  if [[ $stage == arm64 ]]; then
    qa_source_stamp=$(source_stamp)
    closed=$(mktemp -d "${TMPDIR:-/tmp}/encrypt_pass-closed.XXXXXX")
    chmod 0700 "$closed"
    trap 'rm -rf "$closed"' EXIT
    mkdir "$closed/encrypt_pass"
    copy_source "$closed/encrypt_pass"
    cd "$closed/encrypt_pass"
    echo "arm64: from a copy of the source in $closed (mode $(stat -c %a "$closed"))"
  fi
  qa_cross "$suite" "$stage" "$(qa_work_dir "$stage")"
  mark_passed "$stage" sbuild-host
}

step_apt-repository() {
  require_root "the apt repository's testbed"
  qa_apt_repository "$1" "$(qa_work_dir "apt-$1")" "$root/build/ci-dist/files"
}

step_dist-alone() {
  require_root "the fresh machine's testbed"
  qa_dist_alone "$(qa_work_dir dist-alone)"
}

step_doc-commands() {
  require_root "the pages' testbed"
  qa_doc_commands "$(qa_work_dir doc-commands)" "$root/build/ci-dist/files"
}

step_release-upgrade() {
  require_root "the release upgrade's testbed"
  qa_release_upgrade "$(qa_work_dir upgrade)" "$root/build/ci-dist/files"
}

step_fresh() {
  require_root "the fresh testbed"
  qa_fresh "$(qa_work_dir fresh)"
}

step_keys() {
  install_needs release
  bash tests/make_test_keys.sh "$keys"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  step=${1:?usage: step.sh STEP [ARGS...]}; shift
  case $step in
    debian|tarball|runtimes-tree|cross|fresh|keys|apt-repository|release-upgrade|dist-alone|doc-commands|remove) "step_$step" "$@" ;;
    lint|release|asan|tsan|valgrind|fuzz|dist|upstream-tests) "stage_$step" "$@" ;;
    *) echo "unknown step: $step" >&2; exit 2 ;;
  esac
fi
