#!/usr/bin/env bash
# Builds the library and runs its tests, from a fresh clone.
#
#   scripts/test.sh           the contributor's check: the stages on this
#                             machine, in this order:
#     lint      clang-format, clang-tidy and shellcheck, all clean
#     release   gcc Release build with -Werror, all of ctest, the Java, Node.js,
#               Go and Rust hosts included (their runtimes are installed)
#     asan      clang with AddressSanitizer + UndefinedBehaviorSanitizer, all of ctest
#     tsan      clang with ThreadSanitizer, the tests that call from many threads
#     valgrind  memcheck on the C and C++ tests: no error, no byte lost
#     fuzz      each libFuzzer target for FUZZ_SECONDS (default 45) seconds, at once
#   scripts/test.sh all       every stage: those, then (as root)
#     debian11, debian12, debian13, unstable, openssl4
#               Debian's pipeline for the packages of that release
#               (scripts/debian_qa.sh): sbuild (the test suite, lintian),
#               blhc, autopkgtest of debian/tests in unshare testbeds,
#               piuparts (and the upgrade from 1.1.0), reprotest; openssl4
#               is unstable with experimental's OpenSSL 4.0
#     arm64, s390x (Debian 12): sbuild --host, the compiled tests under
#               qemu-user in the build; ppc64el (12) and riscv64 (13) the
#               same, on request only
#     fresh     a pristine Debian 12 testbed runs the README's first two
#               commands, demo.sh and test.sh, as root
#               These run side by side, each into build/logs/STAGE.log,
#               beside the machine's: all at once on 8 or more cores, two at
#               a time on fewer. On a Debian 12 machine, lint, asan, tsan,
#               valgrind and fuzz run in the fresh testbed only. The run
#               ends with tables of where its time went.
#   scripts/test.sh release asan   one or more stages by name
#
# Everything a run installs on this machine is installed in one step before
# its first stage, and one run at a time: a second run on the same machine
# stops at once and says so. A stage that cannot run here (a Debian stage
# without root) fails the run, and so does any test that is skipped, unless
# this release cannot have what it needs (said as "NOT RUN", with the
# reason). The last line says what passed, what did not run and why; "all
# stages passed" only when everything ran.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/debian_qa.sh

root=$PWD
keys=$root/build/test-keys
fuzz_seconds=${FUZZ_SECONDS:-45}
clang=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
# Tests that this release cannot host, with the reason: "NAME: why" a line.
# The Debian stages add what their testbeds reported.
unavailable=()

# libgmock-dev: GoogleTest's package file names gmock's library too, and on
# Debian 11 libgtest-dev does not bring it. python3-cryptography: the Python
# server example, for the system's Python. groff-base: the man page check.
# abigail-tools: the ABI check against 1.0.0. zlib1g-dev, libzstd-dev: what
# libcrypto's pkg-config file lists for a static link on Debian 13, which the
# static consumer's `pkg-config --static` takes in. (debian/tests/control
# names the same packages for the tests that run these stages.)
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
needs_lint() { echo "${base_packages[@]}" clang clang-format clang-tidy shellcheck; }
needs_asan() { needs_clang; }
needs_tsan() { needs_clang; }
needs_fuzz() { needs_clang; }
needs_valgrind() { echo "${base_packages[@]}" valgrind; }
needs_debian() { echo "${qa_machine_packages[@]}"; }

# install_needs STAGE...: what those stages need, in one apt-get call.
install_needs() {
  local stage packages=() more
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

# cannot_run REASON: the stage that was asked for cannot run here.
cannot_run() {
  echo "CANNOT RUN: $stage: $1"
  echo "$1" >"$notes.cannot"
  exit 3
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
    find src include tests examples fuzz bench -name '*.[ch]' -o -name '*.cpp' -o -name '*.hpp'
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
  echo "== lint: clang-format, clang-tidy, shellcheck"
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
}

stage_release() {
  echo "== release: gcc, -Werror, every test"
  install_needs release
  example_runtimes
  python_artifacts ||
    not_available binding_artifacts_python "this release's setuptools is older than 61, which pyproject.toml needs (Debian 12 and later have it)"
  # -g: the ABI check compares types, which it reads from the debug info.
  configure_build build/ci-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DENCRYPT_PASS_BENCH=ON
  # In a Debian stage's autopkgtest, sbuild's build of the same source has
  # run every test not labelled buildd_skip already: only the rest here, and
  # not the demo, which is an autopkgtest of its own there.
  local only=()
  if [[ -n ${ENCRYPT_PASS_SBUILD_RAN_TESTS:-} ]]; then
    echo "release: the tests labelled buildd_skip but the demo; sbuild's build ran the others"
    only=(-L buildd_skip -E '^demo$')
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
    -DENCRYPT_PASS_SANITIZE=thread -- unit_test cpp_layer_test host_test leak_driver
  local tsan_options=halt_on_error=1:second_deadlock_stack=1
  # OpenSSL 3.3 and newer synchronise some of their tables in ways that an
  # uninstrumented libcrypto keeps from ThreadSanitizer (see the file).
  if openssl_at_least 3.3; then
    tsan_options+=:suppressions=$root/tests/tsan-openssl-rcu.supp
    echo "tsan: OpenSSL $(openssl version | cut -d' ' -f2): with tests/tsan-openssl-rcu.supp"
  fi
  TSAN_OPTIONS=$tsan_options \
    run_ctest build/ci-tsan --output-on-failure -j "$(njobs)" -R '^(test_keys|unit_test|cpp_layer_test|host_test|leak_driver)$'
}

stage_valgrind() {
  echo "== valgrind: memcheck, no errors, nothing definitely or indirectly lost"
  install_needs valgrind
  configure_build build/ci-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -- unit_test cpp_layer_test host_test \
    leak_driver
  run_ctest build/ci-valgrind -R '^test_keys$' >/dev/null
  # shellcheck disable=SC2054 # the commas are valgrind's own lists
  local vg=(valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect
            --show-leak-kinds=definite,indirect)
  export ENCRYPT_PASS_TEST_KEYS=$keys LD_LIBRARY_PATH=$root/build/ci-valgrind
  "${vg[@]}" build/ci-valgrind/tests/leak_driver "$keys"
  "${vg[@]}" build/ci-valgrind/tests/unit_test --gtest_filter=-*Huge* --gtest_brief=1
  "${vg[@]}" build/ci-valgrind/tests/host_test --gtest_brief=1
  "${vg[@]}" build/ci-valgrind/tests/cpp_layer_test --gtest_brief=1
  echo "valgrind: clean"
}

stage_fuzz() {
  echo "== fuzz: each target for ${fuzz_seconds}s"
  install_needs fuzz
  configure_build build/ci-fuzz "${clang[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DENCRYPT_PASS_SANITIZE=address,undefined -DENCRYPT_PASS_FUZZ=ON -- fuzz_key fuzz_base64 fuzz_record
  # The three targets at once: each is one process for the same time, so the
  # stage takes one target's time on any machine.
  local target work pids=() failed=0 i
  local targets=(fuzz_key fuzz_base64 fuzz_record)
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
# stage below; debian/control names exactly these and amd64. arm64 and the
# big-endian s390x; ppc64el and riscv64 have stages of their own, run on
# request (scripts/test.sh ppc64el riscv64), and are not in the field.
cross_architectures=(arm64 s390x)

require_root() {
  [[ $(id -u) -eq 0 ]] || cannot_run "$1 needs root (piuparts chroots; the build user is made here)"
}

# debian_stage SUITE [asan] [tsan]: the pipeline for SUITE. autopkgtest runs
# every test of debian/tests but the sanitizer builds, which run where named
# (Debian 12's are the machine's own stages): the others are left out of
# from-source (debian/tests/in-turn). qa_may_skip, qa_experimental,
# qa_sbuild_args, qa_build_packages, qa_autopkgtest_args and
# qa_release_check are the stage's settings; qa_leave_out, the tests of
# from-source that the stage leaves to another (commas between them). What
# the testbeds could not host is the stage's report too.
qa_sbuild_args=()
debian_stage() {
  local suite=$1; shift
  local test out line leave_out=${qa_leave_out:-}
  require_root "Debian's pipeline"
  out=$(qa_work_dir "$stage")
  for test in asan tsan; do
    [[ " $* " == *" $test "* ]] || leave_out+=${leave_out:+,}$test
  done
  [[ -z $leave_out ]] || qa_autopkgtest_args+=(--env=ENCRYPT_PASS_LEAVE_OUT="$leave_out")
  DEB_BUILD_OPTIONS="parallel=$(njobs)" qa_release "$suite" "$out" ${qa_sbuild_args[@]+"${qa_sbuild_args[@]}"} |
    tee "$out.log"
  while read -r line; do
    unavailable+=("$suite: ${line#NOT RUN: }")
  done < <(LC_ALL=C grep -a '^NOT RUN: ' "$out.log" | LC_ALL=C sort -u)
}

stage_debian11() {
  echo "== debian11: Debian 11 (OpenSSL 1.1.1, gcc 10, CMake 3.18): Debian's pipeline, autopkgtest with asan"
  # Its Node.js 12 cannot host the Node.js package (18 or newer). It has no
  # pybuild-plugin-pyproject: sbuild takes the next alternative, as a
  # backport's build does.
  qa_may_skip=node-package
  qa_sbuild_args=(--resolve-alternatives)
  debian_stage bullseye asan
}
stage_debian12() {
  echo "== debian12: Debian 12 (OpenSSL 3.0, gcc 12, CMake 3.25): Debian's pipeline"
  if [[ -n ${ENCRYPT_PASS_RELEASE_IN_FRESH:-} ]]; then
    echo "upstream-tests: in the fresh stage of this run, whose Debian 12 testbed runs scripts/test.sh release (every test)"
    qa_leave_out=upstream-tests
  fi
  debian_stage bookworm
}
stage_debian13() {
  echo "== debian13: Debian 13 (OpenSSL 3.5, gcc 14, CMake 3.31): Debian's pipeline, autopkgtest" \
       "under fr_FR.UTF-8 with asan and tsan"
  # Every test in another language's locale: the scripts read tools' output
  # in the C locale, and the library has no locale of its own.
  qa_autopkgtest_args=(--env=LC_ALL=fr_FR.UTF-8
    "--setup-commands=apt-get update -qq && apt-get install -y -qq --no-install-recommends locales-all >/dev/null")
  debian_stage trixie asan tsan
}
stage_unstable() {
  echo "== unstable: Debian unstable (OpenSSL 3.6, gcc 15, CMake 4): Debian's pipeline, autopkgtest with asan and tsan"
  debian_stage sid asan tsan
}
# OpenSSL's next major release, from experimental, on unstable: sbuild builds
# against its libssl-dev, and autopkgtest takes its libssl-dev, libssl4 and
# CLI (the tests' independent decryptor). A stage that got any other OpenSSL
# fails: it never passes without 4.0.
stage_openssl4() {
  echo "== openssl4: Debian unstable with experimental's OpenSSL 4.0: Debian's pipeline, autopkgtest with asan"
  qa_experimental=yes
  # sbuild takes libssl-dev from experimental only when told: apt's resolver
  # stays with unstable's candidate, aptitude's looks further.
  qa_sbuild_args=(--build-dep-resolver=aptitude "--add-depends=libssl-dev (>= 4)")
  # The build tree: experimental's libssl-dev, as sbuild would take it.
  qa_build_packages=(--target-release=experimental libssl-dev)
  # shellcheck disable=SC2054 # autopkgtest's own list of packages
  qa_autopkgtest_args=(--pin-packages=experimental=openssl,libssl-dev,libssl4,openssl-provider-legacy)
  qa_release_check=openssl4_check
  debian_stage sid asan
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

# stage_cross SUITE ARCH: sbuild --host=ARCH, the compiled tests under qemu.
stage_cross() {
  require_root "the cross build"
  qa_cross "$@" "$(qa_work_dir "$stage")"
}
stage_arm64() {
  echo "== arm64: Debian 12, sbuild --host=arm64, the tests under qemu-aarch64"
  stage_cross bookworm arm64
}
stage_s390x() {
  echo "== s390x (big-endian): Debian 12, sbuild --host=s390x, the tests under qemu-s390x"
  stage_cross bookworm s390x
}
stage_ppc64el() {
  echo "== ppc64el: Debian 12, sbuild --host=ppc64el, the tests under qemu-ppc64le"
  qa_extra_arch=ppc64el stage_cross bookworm ppc64el
}
stage_riscv64() {
  echo "== riscv64: Debian 13, sbuild --host=riscv64, the tests under qemu-riscv64"
  qa_extra_arch=riscv64 stage_cross trixie riscv64
}

stage_fresh() {
  echo "== fresh: a pristine Debian 12 testbed (autopkgtest's unshare backend): demo.sh and test.sh as root"
  require_root "the fresh testbed"
  qa_fresh "$(qa_work_dir fresh)"
}

# ---- The run ------------------------------------------------------------

quick_stages=(lint release asan tsan valgrind fuzz)
release_stages=(debian11 debian12 debian13 unstable openssl4)
all_stages=("${quick_stages[@]}" "${release_stages[@]}" "${cross_architectures[@]}" fresh)
stages=("$@")
[[ ${#stages[@]} -gt 0 ]] || stages=("${quick_stages[@]}")
[[ ${stages[*]} != all ]] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  declare -F "stage_$stage" >/dev/null || { echo "unknown stage: $stage" >&2; exit 2; }
done

# One run at a time on a machine: two would install packages, and share the
# Debian caches and the build user, at the same time. A stage that this run
# starts as a run of its own (a lane, below) holds the same lock already.
lock=/tmp/encrypt_pass-test.lock
if [[ -z ${ENCRYPT_PASS_TEST_LOCK_HELD:-} ]]; then
  [[ -e $lock ]] || (umask 0 && : >>"$lock")
  exec 9<"$lock"
  if ! flock -n 9; then
    echo "error: another scripts/test.sh is running on this machine (it holds $lock)." >&2
    echo "Two at once would install packages and share the Debian caches at the same time;" \
         "run this one when that one has ended." >&2
    exit 4
  fi
  export ENCRYPT_PASS_TEST_LOCK_HELD=yes
fi

passed=() cannot=() failed=
# Each stage's steps and their times ("STAGE<tab>STEP<tab>SECONDS" a line,
# from qa_time), in one file for the run and its lanes; the run ends with
# them as tables.
if [[ -z ${ENCRYPT_PASS_TEST_REPORT:-} ]]; then
  mkdir -p build/logs
  export ENCRYPT_PASS_TIMINGS=$root/build/logs/timings.tsv
  : >"$ENCRYPT_PASS_TIMINGS"
fi

# time_tables: where the run's time went. The first table has a row a stage
# (its whole time, and its steps); the second a row for each step within
# one, as autopkgtest's testbed and each test, a column a stage.
time_tables() {
  [[ -z ${ENCRYPT_PASS_TEST_REPORT:-} && -s ${ENCRYPT_PASS_TIMINGS:-} ]] || return 0
  echo "== where the time went, in seconds (the stages in build/logs ran side by side; whole run: ${SECONDS} s)"
  LC_ALL=C awk -F'\t' '
    function add(list, key) { if (!((list, key) in seen)) { seen[list, key] = 1; order[list, ++n[list]] = key } }
    function cell(v) { return v == "" ? "-" : v }
    function width(s) { return length(s) > 5 ? length(s) : 5 }
    # A table: a row for each of list r, a column for each of list c; the
    # value t[stage, step], with the stage a row ("stage") or a column.
    function table(r, c, by,   i, j, w, line, v) {
      w = 8; for (i = 1; i <= n[r]; i++) if (length(order[r, i]) > w) w = length(order[r, i])
      line = sprintf("%-" w "s", ""); for (j = 1; j <= n[c]; j++) line = line sprintf(" %" width(order[c, j]) "s", order[c, j])
      print line
      for (i = 1; i <= n[r]; i++) {
        line = sprintf("%-" w "s", order[r, i])
        for (j = 1; j <= n[c]; j++) {
          v = by == "stage" ? t[order[r, i], order[c, j]] : t[order[c, j], order[r, i]]
          line = line sprintf(" %" width(order[c, j]) "s", cell(v))
        }
        print line
      }
    }
    {
      t[$1, $2] = $3; add("stages", $1)
      if (index($2, ": ")) { add("inner", $2); add("inner_stages", $1) } else add("steps", $2)
    }
    END {
      # The whole time first, then the steps.
      add("cols", "total"); for (i = 1; i <= n["steps"]; i++) if (order["steps", i] != "total") add("cols", order["steps", i])
      table("stages", "cols", "stage")
      if (n["inner"] > 0) { print ""; table("inner", "inner_stages", "step") }
    }' "$ENCRYPT_PASS_TIMINGS"
}
# The last line of every run: what passed, what did not run and why. A lane
# (ENCRYPT_PASS_TEST_REPORT) also writes what did not run there to a file.
summary() {
  local status=$? entry
  time_tables
  if [[ -n ${ENCRYPT_PASS_TEST_REPORT:-} ]]; then
    : >"$ENCRYPT_PASS_TEST_REPORT"
    for entry in ${unavailable[@]+"${unavailable[@]}"}; do echo "$entry"; done >>"$ENCRYPT_PASS_TEST_REPORT"
    for entry in ${cannot[@]+"${cannot[@]}"}; do echo "cannot: $entry"; done >>"$ENCRYPT_PASS_TEST_REPORT"
  fi
  if [[ -n $failed ]]; then
    echo "FAILED: stage $failed${passed[*]:+; passed: ${passed[*]}}"
  elif [[ ${#cannot[@]} -gt 0 || ${#unavailable[@]} -gt 0 ]]; then
    local why=
    for entry in ${cannot[@]+"${cannot[@]}"}; do why+="; stage $entry"; done
    for entry in ${unavailable[@]+"${unavailable[@]}"}; do why+="; $entry"; done
    [[ ${#cannot[@]} -gt 0 ]] && status=1
    echo "${passed[*]:+stages passed: ${passed[*]}; }not run: ${why#; }"
  elif [[ $status -eq 0 ]]; then
    echo "all stages passed: ${passed[*]}"
  fi
  exit $status
}
trap summary EXIT

# run_stage: the stage $stage in a subshell that stops at its first failing
# command (called on its own, never in a condition, which would turn that
# off); what it learns of unavailable tests comes back through a file. A
# failure is recorded in $failed.
run_stage() {
  local start=$SECONDS status before=${#unavailable[@]} line
  notes=$(mktemp)
  set +e
  (
    set -e
    trap 'printf "%s\n" ${unavailable[@]+"${unavailable[@]:$before}"} >"$notes"' EXIT
    "stage_$stage"
  )
  status=$?
  set -e
  while read -r line; do [[ -n $line ]] && unavailable+=("$line"); done <"$notes"
  if [[ $status -eq 3 && -s $notes.cannot ]]; then
    cannot+=("$stage: $(cat "$notes.cannot")")
    rm -f "$notes" "$notes.cannot"
    echo "-- stage $stage did not run"
    return 0
  fi
  rm -f "$notes"
  qa_record total "$((SECONDS - start))"
  if [[ $status -ne 0 ]]; then
    failed+="${failed:+, }$stage (after $((SECONDS - start))s)"
    return 0
  fi
  passed+=("$stage")
  echo "-- stage $stage passed in $((SECONDS - start))s"
}

# The stages that run in testbeds of their own and install nothing here
# once install_needs has run go side by side (lanes), each a run of this
# script into build/logs/STAGE.log, while the machine's stages run here: on a
# machine of 8 or more cores all at once, on a smaller one two at a time
# (their downloads and unpacking leave cores to the other). Each lane gets an
# even share of the cores for its builds.
lanes=()
if [[ -z ${ENCRYPT_PASS_TEST_REPORT:-} ]]; then
  for stage in "${stages[@]}"; do
    case $stage in
      debian*|unstable|openssl4|arm64|s390x|ppc64el|riscv64|fresh) lanes+=("$stage") ;;
    esac
  done
  [[ ${#lanes[@]} -ge 2 ]] || lanes=()
  # The longest first, so that the short cross builds fill the end where
  # fewer lanes than cores run: fresh (the quick tier again, in a testbed
  # that installs it all), then the releases, then the cross builds.
  ordered=()
  for stage in fresh debian11 debian12 debian13 unstable openssl4 "${cross_architectures[@]}" ppc64el riscv64; do
    [[ " ${lanes[*]} " == *" $stage "* ]] && ordered+=("$stage")
  done
  lanes=(${ordered[@]+"${ordered[@]}"})
fi

setup_start=$SECONDS
install_needs "${stages[@]}"
# The build user, once, before the lanes that use it start. Each release's
# tarball is made by the first stage that needs it (pristine_tarball).
for stage in "${stages[@]}"; do
  case $stage in
    debian*|unstable|openssl4|arm64|s390x|ppc64el|riscv64|fresh)
      [[ $(id -u) -ne 0 ]] || qa_build_user
      break ;;
  esac
done
# The packages installed here: a row of the time table.
[[ -n ${ENCRYPT_PASS_TEST_REPORT:-} ]] || qa_record total "$((SECONDS - setup_start))" setup

# run_lanes: every lane, $lane_limit at a time; each leaves its exit status
# in build/logs/STAGE.status. The arm64 lane runs from a copy of the source
# in a directory that only root may enter (as mktemp -d makes it, as /root
# is): every run shows that a Debian stage needs nothing of the checkout's
# path but root's own reading of it.
run_lanes() {
  local stage running=0
  for stage in "${lanes[@]}"; do
    if [[ $running -ge $lane_limit ]]; then
      wait -n || true
      running=$((running - 1))
    fi
    (
      status=0 from=$root closed=
      # The cross builds are the short lanes: they take the cores that the
      # releases' longer ones leave.
      [[ " ${cross_architectures[*]} ppc64el riscv64 " != *" $stage "* ]] || lower_priority
      if [[ $stage == arm64 ]]; then
        closed=$(mktemp -d "${TMPDIR:-/tmp}/encrypt_pass-closed.XXXXXX")
        chmod 0700 "$closed"
        from=$closed/encrypt_pass
        mkdir "$from"
        copy_source "$from"
        echo "arm64: from a copy of the source in $closed (mode $(stat -c %a "$closed"))" \
          >"build/logs/$stage.log"
      fi
      (cd "$from" && ENCRYPT_PASS_TEST_REPORT=$root/build/logs/$stage.report ENCRYPT_PASS_JOBS=$lane_jobs \
        ENCRYPT_PASS_RELEASE_IN_FRESH=$release_in_fresh bash scripts/test.sh "$stage") >>"build/logs/$stage.log" 2>&1 </dev/null || status=$?
      [[ -z $closed ]] || rm -rf "$closed"
      echo "$status" >"build/logs/$stage.status"
    ) &
    running=$((running + 1))
  done
  wait
}

# On a machine of the fresh stage's release (Debian 12), the quick stages
# that use nothing but that release's packages run once, in the fresh
# testbed, which runs every quick stage: the same checks on the same
# release twice would only cost time. release runs here as well: it uses
# this machine's own runtimes (its Node.js, Python, Go and Rust), which can
# differ from the release's. (Without root the fresh stage cannot run, and
# they run here.)
in_fresh=()
if [[ $(id -u) -eq 0 && " ${lanes[*]} " == *" fresh "* &&
      $(. /etc/os-release && echo "${VERSION_CODENAME:-}") == bookworm ]]; then
  for stage in lint asan tsan valgrind fuzz; do
    [[ " ${stages[*]} " == *" $stage "* ]] && in_fresh+=("$stage")
  done
  [[ ${#in_fresh[@]} -eq 0 ]] ||
    echo "== ${in_fresh[*]}: in the fresh stage's Debian 12 testbed only (this machine is Debian 12 too)"
fi

# Debian 12's upstream tests (debian/tests/upstream-tests: scripts/test.sh
# release in a testbed of Debian 12's packages) are what the fresh testbed's
# release stage runs (the same script on the same release and packages,
# every test): where both stages run, the debian12 stage leaves them to
# fresh.
release_in_fresh=
[[ " ${lanes[*]} " != *" fresh "* || " ${lanes[*]} " != *" debian12 "* ]] || release_in_fresh=yes

lanes_pid=
if [[ ${#lanes[@]} -gt 0 ]]; then
  mkdir -p build/logs
  lane_limit=${#lanes[@]}
  [[ $(nproc) -ge 8 || $lane_limit -le 2 ]] || lane_limit=2
  lane_jobs=$(( (2 * $(nproc) + lane_limit - 1) / lane_limit ))
  echo "== side by side, $lane_limit at a time, $lane_jobs build jobs each: ${lanes[*]}" \
       "(logs: build/logs/STAGE.log)"
  rm -f build/logs/*.status build/logs/*.log
  run_lanes &
  lanes_pid=$!
fi

for stage in "${stages[@]}"; do
  [[ " ${lanes[*]} " == *" $stage "* || " ${in_fresh[*]} " == *" $stage "* ]] && continue
  run_stage
  [[ -z $failed ]] || break
done

# Each lane's verdicts and last line, then this run's one summary.
[[ -z $lanes_pid ]] || wait "$lanes_pid" || true
for stage in "${lanes[@]}"; do
  status=$(cat "build/logs/$stage.status" 2>/dev/null || echo "no status")
  echo "== $stage (build/logs/$stage.log):"
  LC_ALL=C grep -aE '^(verdict: |NOT RUN: |FAIL: |CANNOT RUN: )' "build/logs/$stage.log" | sed 's/^/  /' || true
  echo "  $(tail -n 1 "build/logs/$stage.log")"
  while read -r line; do
    case $line in
      "") ;;
      "cannot: "*) cannot+=("${line#cannot: }") ;;
      *) unavailable+=("$line") ;;
    esac
  done < <(cat "build/logs/$stage.report" 2>/dev/null)
  if [[ $status == 0 ]]; then
    passed+=("$stage")
    # What the fresh testbed ran for this machine, by its own last line.
    if [[ $stage == fresh ]]; then
      for entry in ${in_fresh[@]+"${in_fresh[@]}"}; do
        if LC_ALL=C grep -aqE "^  (all )?stages passed: (.* )?$entry( |;|\$)" "build/logs/fresh.log"; then
          passed+=("$entry(in fresh)")
        else
          failed+="${failed:+, }$entry (in fresh)"
        fi
      done
    fi
  elif ! grep -qs '^cannot: ' "build/logs/$stage.report"; then
    failed+="${failed:+, }$stage"
  fi
done
[[ -z $failed ]]
