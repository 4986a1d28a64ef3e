#!/usr/bin/env bash
# Builds the library and runs every test, from a fresh clone.
#
#   scripts/test.sh              every stage, in this order:
#     lint      clang-format and clang-tidy, both clean
#     release   gcc Release build with -Werror, all of ctest, the Java, Node.js,
#               Go and Rust hosts included (their runtimes are installed)
#     asan      clang with AddressSanitizer + UndefinedBehaviorSanitizer, all of ctest
#     tsan      clang with ThreadSanitizer, the tests that call from many threads
#     valgrind  memcheck on the C and C++ tests: no error, no byte lost
#     fuzz      each libFuzzer target for FUZZ_SECONDS (default 45) seconds, at once
#     debian11  Debian's QA of the packages for Debian 11 on this machine
#               (scripts/debian_qa.sh: sbuild with the tests and lintian, blhc,
#               piuparts with the upgrade from 1.1.0); then in a fresh Debian 11
#               tree: the demo, release and asan, instructions, and sbuild's
#               packages (scripts/package.sh): reprotest, apt install,
#               consumers, autopkgtest
#     debian12  as debian11 for Debian 12, without asan
#     debian13  as debian11 for Debian 13, the tree under fr_FR.UTF-8, and tsan
#     unstable  as debian13 for Debian unstable, in C.UTF-8
#     openssl4  as debian11 for unstable with experimental's OpenSSL 4.0 (sbuild,
#               piuparts and the tree all take it from experimental)
#     arm64, s390x (Debian 12): the packages cross-built and installed, the
#               compiled tests under qemu; ppc64el (12) and riscv64 (13) the
#               same, on request only
#   scripts/test.sh release asan one or more stages
#
# A stage that cannot run here (a Debian tree without root) fails the run,
# and so does any ctest test that is skipped, unless this release cannot have
# what it needs (said as "NOT RUN", with the reason). The last line says what
# passed, what did not run and why; "all stages passed" only when everything
# ran.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

root=$PWD
keys=$root/build/test-keys
fuzz_seconds=${FUZZ_SECONDS:-45}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# Tests that this release cannot host, with the reason: "NAME: why" a line.
# The Debian stages add what their tree's run reported.
unavailable=()

# libgmock-dev: GoogleTest's package file names gmock's library too, and on
# Debian 11 libgtest-dev does not bring it. python3-cryptography: the Python
# server example, for the system's Python. groff-base: the man page check.
# abigail-tools: the ABI check against 1.0.0. zlib1g-dev, libzstd-dev: what
# libcrypto's pkg-config file lists for a static link on Debian 13, which the
# static consumer's `pkg-config --static` takes in.
base_packages=(cmake make g++ pkg-config libssl-dev openssl libgtest-dev libgmock-dev
               nlohmann-json3-dev libbenchmark-dev python3 python3-cryptography groff-base
               abigail-tools zlib1g-dev libzstd-dev)

# What the Java and Node.js hosts and servers need, from Debian where the
# machine lacks it: a JDK (the test compiles the examples) with JNA, and
# Node.js with npm for koffi, at the version the lock files pin. npm reaches
# its registry over TLS, so the CA certificates come along.
example_runtimes() {
  command -v javac >/dev/null || ensure_packages default-jdk-headless
  ensure_packages libjna-java
  if ! command -v npm >/dev/null; then
    local node_version
    node_version=$(candidate_version nodejs)
    # The encrypt-pass package needs Node.js 18 or newer (its tests run
    # under node --test, which came with 18): not Debian 11's 12.
    if [[ -z $node_version || ${node_version%%.*} -lt 18 ]]; then
      local test
      for test in hosts_servers_node binding_node; do
        not_available "$test" "this release's Node.js is ${node_version:-missing}; the encrypt-pass package needs 18 or newer"
      done
      return 0
    fi
    ensure_packages ca-certificates nodejs npm
  fi
  # The package's own folder (its tests), and the examples that install it.
  local dir
  for dir in bindings/node examples/node; do
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  done
}

# The Go (cgo) and Rust hosts: this release's own toolchains, where the
# machine has none.
native_toolchains() {
  command -v go >/dev/null || ensure_packages golang-go
  command -v rustc >/dev/null || ensure_packages rustc cargo
}

# not_available TEST REASON: this release cannot run TEST; it is reported,
# never counted as passed.
not_available() {
  echo "NOT RUN: $1: $2"
  unavailable+=("$1: $2")
}

# cannot_run REASON: the stage that was asked for cannot run here.
cannot_run() {
  echo "CANNOT RUN: $stage: $1"
  echo "$1" >"$notes.cannot"
  exit 3
}

# clang with its sanitizer and libFuzzer runtimes: on Debian 11 they come with
# the clang package; from 12 on they are a package of their own, which
# libclang-rt-dev names for the release's default clang.
clang_packages() {
  echo clang "$(first_available libclang-rt-dev)"
}

# configure_build DIR [CMAKE ARGS...] [-- TARGETS...]
configure_build() {
  local dir=$1; shift
  local args=() targets=()
  while [[ $# -gt 0 && $1 != -- ]]; do args+=("$1"); shift; done
  [[ $# -gt 0 ]] && { shift; targets=("$@"); }
  cmake -S "$root" -B "$dir" -DENCRYPT_PASS_WERROR=ON -DENCRYPT_PASS_TEST_KEYS="$keys" "${args[@]}" \
    >/dev/null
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
  git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find src include tests examples fuzz bench -name '*.[ch]' -o -name '*.cpp'
}

stage_lint() {
  echo "== lint: clang-format, clang-tidy"
  ensure_packages "${base_packages[@]}" clang-format clang-tidy
  mapfile -t sources < <(c_sources)
  clang-format --dry-run --Werror "${sources[@]}"
  cmake -S "$root" -B build/ci-lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF >/dev/null
  # clang-tidy counts the warnings it suppressed in system headers on stderr;
  # what it reports of ours goes to stdout and fails the stage.
  clang-tidy --quiet -p build/ci-lint src/encrypt_pass.cpp 2> >(grep -v ' warnings generated\.$' >&2)
  echo "lint: clang-format and clang-tidy clean"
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
}

stage_release() {
  echo "== release: gcc, -Werror, every test"
  ensure_packages "${base_packages[@]}"
  example_runtimes
  native_toolchains
  # -g: the ABI check compares types, which it reads from the debug info.
  configure_build build/ci-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DENCRYPT_PASS_BENCH=ON
  # In a Debian stage sbuild's build has run every test not labelled
  # buildd_skip already, on this same tree's release: only the rest here.
  local only=()
  if [[ -n ${ENCRYPT_PASS_SBUILD_RAN_TESTS:-} ]]; then
    echo "release: the tests labelled buildd_skip; sbuild's build ran the others"
    only=(-L buildd_skip)
  fi
  run_ctest build/ci-release --output-on-failure -j "$(njobs)" ${only[@]+"${only[@]}"}
  tool_versions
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
  line+="; the library links $(LC_ALL=C ldd build/ci-release/libencrypt_pass.so.1 |
    awk '/libcrypto/ {print $1}')"
  echo "tools of this stage: $line"
}

stage_asan() {
  echo "== asan: AddressSanitizer + UndefinedBehaviorSanitizer, every test but" \
       "unit_test_huge (gigabytes), consumer and demo (plain builds of their own)"
  ensure_packages "${base_packages[@]}" $(clang_packages)
  configure_build build/ci-asan "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=address,undefined
  # The gigabyte-sized tests are left to the release stage; consumer and demo
  # are disabled in sanitizer builds and ctest lists them as not run.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest build/ci-asan --output-on-failure -j "$(njobs)" -LE huge
}

stage_tsan() {
  echo "== tsan: ThreadSanitizer, the threaded tests"
  ensure_packages "${base_packages[@]}" $(clang_packages)
  configure_build build/ci-tsan "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=thread -- unit_test host_test leak_driver
  local tsan_options=halt_on_error=1:second_deadlock_stack=1
  # OpenSSL 3.3 and newer synchronise some of their tables in ways that an
  # uninstrumented libcrypto keeps from ThreadSanitizer (see the file).
  if openssl_at_least 3.3; then
    tsan_options+=:suppressions=$root/tests/tsan-openssl-rcu.supp
    echo "tsan: OpenSSL $(openssl version | cut -d' ' -f2): with tests/tsan-openssl-rcu.supp"
  fi
  TSAN_OPTIONS=$tsan_options \
    run_ctest build/ci-tsan --output-on-failure -j "$(njobs)" -R '^(test_keys|unit_test|host_test|leak_driver)$'
}

stage_valgrind() {
  echo "== valgrind: memcheck, no errors, nothing definitely or indirectly lost"
  ensure_packages "${base_packages[@]}" valgrind
  configure_build build/ci-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -- unit_test host_test leak_driver
  run_ctest build/ci-valgrind -R '^test_keys$' >/dev/null
  local vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
            --show-leak-kinds=definite,indirect)
  export ENCRYPT_PASS_TEST_KEYS=$keys LD_LIBRARY_PATH=$root/build/ci-valgrind
  "${vg[@]}" build/ci-valgrind/tests/leak_driver "$keys"
  "${vg[@]}" build/ci-valgrind/tests/unit_test --gtest_filter=-*Huge* --gtest_brief=1
  "${vg[@]}" build/ci-valgrind/tests/host_test --gtest_brief=1
  echo "valgrind: clean"
}

stage_fuzz() {
  echo "== fuzz: each target for ${fuzz_seconds}s"
  ensure_packages "${base_packages[@]}" $(clang_packages)
  configure_build build/ci-fuzz "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=address,undefined -DENCRYPT_PASS_FUZZ=ON -- fuzz_key fuzz_base64 fuzz_record
  # The three targets at once: each is one process for the same time, so the
  # stage takes one target's time on any machine.
  local target work pids=() failed=0 i
  local targets=(fuzz_key fuzz_base64 fuzz_record)
  for target in "${targets[@]}"; do
    work=build/ci-fuzz/run-$target
    rm -rf "$work" && mkdir -p "$work/corpus"
    LD_LIBRARY_PATH=$root/build/ci-fuzz build/ci-fuzz/fuzz/$target -max_total_time="$fuzz_seconds" \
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

# A Debian release: Debian's own QA of the packages, on this machine
# (scripts/debian_qa.sh: sbuild with the test suite and the release's
# lintian, blhc, piuparts with the upgrade from 1.1.0), and at the same time,
# inside a fresh minimal tree of the release, the given stages of this
# script and the instruction count against the floor; then, once the QA has
# passed, scripts/package.sh in the tree on sbuild's packages (reprotest,
# apt install, the consumers, autopkgtest), last because it installs the
# library into the tree. With tree_setup set, that command runs in the tree
# first; qa_sbuild_args go to sbuild.
tree_setup=
qa_sbuild_args=()
stage_in_release() {  # stage_in_release SUITE LOCALE [STAGE...]
  local suite=$1 locale=$2; shift 2
  [[ $(id -u) -eq 0 ]] || cannot_run "building a Debian $suite tree needs root (chroot, mount)"
  local log=$root/build/$stage.log line qa=$root/build/$stage-qa handoff=$root/build/$stage-debs
  local qa_pid qa_status=0 tree_status=0
  mkdir -p "$root/build"
  rm -rf "$handoff" && mkdir -p "$handoff"
  source scripts/debian_tree.sh
  source scripts/debian_qa.sh
  # The QA's verdict reaches the tree through the handoff folder: sbuild's
  # packages and "passed", or "failed".
  (
    # However it ends, the tree hears of it and stops waiting.
    trap '[ -s "$handoff/.qa-status" ] || echo failed >"$handoff/.qa-status"' EXIT
    if qa_release "$suite" "$qa" ${qa_sbuild_args[@]+"${qa_sbuild_args[@]}"}; then
      cp "$qa"/new/*.deb "$handoff/" && echo passed >"$handoff/.qa-status"
    else
      echo failed >"$handoff/.qa-status"
      exit 1
    fi
  ) >"$qa.log" 2>&1 &
  qa_pid=$!
  tree_import=$handoff
  in_tree "$suite" "${tree_setup:+$tree_setup && }bash scripts/demo.sh &&
    ENCRYPT_PASS_SBUILD_RAN_TESTS=yes bash scripts/test.sh release $* &&
    bash scripts/bench.sh instructions && echo '-- waiting for the Debian QA of this release' &&
    until [ -s /debs/.qa-status ]; do sleep 3; done &&
    if [ \"\$(cat /debs/.qa-status)\" = passed ]; then bash scripts/package.sh /debs;
    else echo 'the Debian QA failed: no packages to test'; exit 1; fi" "$locale" | tee "$log" ||
    tree_status=$?
  wait "$qa_pid" || qa_status=$?
  echo "-- Debian QA of $suite (sbuild, lintian, blhc, piuparts), run beside the tree:"
  cat "$qa.log"
  [[ $qa_status -eq 0 ]] || { echo "FAIL: the Debian QA of $suite"; return 1; }
  [[ $tree_status -eq 0 ]] || return "$tree_status"
  # What the tree's run could not host is this stage's report too.
  while read -r line; do
    unavailable+=("$suite: ${line#NOT RUN: }")
  done < <(LC_ALL=C grep -a '^NOT RUN: ' "$log" | LC_ALL=C sort -u)
}
# The architectures besides amd64 that the default run builds and tests,
# each its own stage below; debian/control names exactly these and amd64.
# arm64 and the big-endian s390x: the whole run stays near 20 minutes on 2
# cores with these two. ppc64el and riscv64 have stages of their own, run on
# request (scripts/test.sh ppc64el riscv64), and are not in the field.
cross_architectures=(arm64 s390x)

# stage_cross SUITE ARCH [EXTRA COMMAND]: in a fresh tree of SUITE, the
# packages cross-built for ARCH, installed, and the compiled tests run under
# qemu (scripts/cross.sh).
stage_cross() {
  local suite=$1 arch=$2 extra=${3:+ && $3}
  [[ $(id -u) -eq 0 ]] || cannot_run "building a Debian $suite tree needs root (chroot, mount)"
  source scripts/debian_tree.sh
  # The release alone: both architectures need the same versions.
  tree_release_only=yes
  in_tree "$suite" "bash scripts/cross.sh $arch$extra"
}
stage_arm64() {
  echo "== arm64: Debian 12, packages cross-built, tests under qemu-aarch64; a 32-bit" \
       "(i386) configure refused"
  stage_cross bookworm arm64 "bash scripts/cross.sh --refuses i386"
}
stage_ppc64el() {
  echo "== ppc64el: Debian 12, packages cross-built, tests under qemu-ppc64le"
  stage_cross bookworm ppc64el
}
stage_s390x() {
  echo "== s390x (big-endian): Debian 12, packages cross-built, tests under qemu-s390x"
  stage_cross bookworm s390x
}
stage_riscv64() {
  echo "== riscv64: Debian 13, packages cross-built, tests under qemu-riscv64"
  stage_cross trixie riscv64
}

stage_debian11() {
  echo "== debian11: Debian 11 (OpenSSL 1.1.1, gcc 10, CMake 3.18) in a fresh tree:" \
       "demo, release, asan, instructions; Debian QA: sbuild, lintian, blhc, piuparts, reprotest, autopkgtest"
  stage_in_release bullseye C.UTF-8 asan
}
stage_debian12() {
  echo "== debian12: Debian 12 (OpenSSL 3.0, gcc 12, CMake 3.25) in a fresh tree:" \
       "demo, release, instructions; Debian QA: sbuild, lintian, blhc, piuparts, reprotest, autopkgtest"
  stage_in_release bookworm C.UTF-8
}
stage_debian13() {
  echo "== debian13: Debian 13 (OpenSSL 3.5, gcc 14, CMake 3.31) in a fresh tree under" \
       "fr_FR.UTF-8: demo, release, asan, tsan, instructions; Debian QA as for debian11"
  stage_in_release trixie fr_FR.UTF-8 asan tsan
}

stage_unstable() {
  echo "== unstable: Debian unstable (OpenSSL 3.6, gcc 16, CMake 4) in a fresh tree:" \
       "demo, release, asan, tsan, instructions; Debian QA as for debian11"
  stage_in_release sid C.UTF-8 asan tsan
}
# OpenSSL's next major release, from experimental, in an unstable tree: the
# development files and the CLI (the tests' independent decryptor) of 4.0,
# installed before anything else so that every build and test of the stage
# uses them. A stage that got any other OpenSSL fails: it never passes
# without 4.0.
stage_openssl4() {
  echo "== openssl4: Debian unstable with experimental's OpenSSL 4.0 in a fresh tree:" \
       "demo, release, asan, instructions; Debian QA as for debian11"
  tree_experimental=yes
  # sbuild takes libssl-dev from experimental only when told: apt's resolver
  # stays with unstable's candidate, aptitude's looks further.
  qa_sbuild_args=(--build-dep-resolver=aptitude "--add-depends=libssl-dev (>= 4)")
  tree_setup='apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends -t experimental libssl-dev openssl >/dev/null &&
    case $(openssl version) in
      "OpenSSL 4."*) echo "OpenSSL of the tree: $(openssl version)" ;;
      *) echo "FAIL: experimental holds no OpenSSL 4: got $(openssl version)"; exit 1 ;;
    esac'
  stage_in_release sid C.UTF-8 asan
}

stages=("$@")
[[ ${#stages[@]} -gt 0 ]] ||
  stages=(lint release asan tsan valgrind fuzz debian11 debian12 debian13 unstable openssl4
          "${cross_architectures[@]}")
for stage in "${stages[@]}"; do
  declare -F "stage_$stage" >/dev/null || { echo "unknown stage: $stage" >&2; exit 2; }
done

passed=() cannot=() failed=
# The last line of every run: what passed, what did not run and why.
summary() {
  local status=$? entry
  if [[ -n $failed ]]; then
    echo "FAILED: stage $failed${passed[*]:+; passed before it: ${passed[*]}}"
  elif [[ ${#cannot[@]} -gt 0 || ${#unavailable[@]} -gt 0 ]]; then
    local why=
    for entry in "${cannot[@]}"; do why+="; stage $entry"; done
    for entry in "${unavailable[@]}"; do why+="; $entry"; done
    [[ ${#cannot[@]} -gt 0 ]] && status=1
    echo "${passed[*]:+stages passed: ${passed[*]}; }not run: ${why#; }"
  elif [[ $status -eq 0 ]]; then
    echo "all stages passed: ${passed[*]}"
  fi
  exit $status
}
trap summary EXIT

for stage in "${stages[@]}"; do
  start=$SECONDS
  # Each stage in a subshell that stops at its first failing command; what
  # it learns of unavailable tests comes back through a file.
  notes=$(mktemp)
  before=${#unavailable[@]}
  set +e
  (
    set -e
    trap 'printf "%s\n" "${unavailable[@]:$before}" >"$notes"' EXIT
    "stage_$stage"
  )
  status=$?
  set -e
  while read -r line; do [[ -n $line ]] && unavailable+=("$line"); done <"$notes"
  if [[ $status -eq 3 && -s $notes.cannot ]]; then
    cannot+=("$stage: $(cat "$notes.cannot")")
    rm -f "$notes" "$notes.cannot"
    echo "-- stage $stage did not run"
    continue
  fi
  rm -f "$notes"
  if [[ $status -ne 0 ]]; then
    failed="$stage, after $((SECONDS - start))s"
    exit "$status"
  else
    passed+=("$stage")
    echo "-- stage $stage passed in $((SECONDS - start))s"
  fi
done
