#!/usr/bin/env bash
# Builds the library and runs its tests, from a fresh clone.
#
#   scripts/test.sh           the contributor's check, the stages on this
#                             machine:
#     lint      clang-format, clang-tidy and shellcheck, all clean
#     release   gcc Release build with -Werror, all of ctest, the Java, Node.js,
#               Go and Rust hosts included (their runtimes are installed)
#     asan      clang with AddressSanitizer + UndefinedBehaviorSanitizer, all of ctest
#     tsan      clang with ThreadSanitizer, the tests that call from many threads
#     valgrind  memcheck on the C and C++ tests: no error, no byte lost
#     fuzz      each libFuzzer target for FUZZ_SECONDS (default 45) seconds, at once
#   scripts/test.sh all       every stage: those, then
#     dist      scripts/dist.sh, the release's files, signed by a throwaway
#               key and verified as a user does, a changed byte refused
#   and (as root)
#     debian11, debian12, debian13, unstable, openssl4
#               Debian's pipeline for the packages of that release
#               (scripts/debian_qa.sh): sbuild (the test suite, lintian),
#               blhc, autopkgtest of debian/tests in unshare testbeds, and on
#               Debian 11 and unstable piuparts (and the upgrade from 1.1.0)
#               and reprotest; openssl4 is unstable with experimental's
#               OpenSSL 4.0, the build and the tests that use libcrypto
#     arm64, s390x (Debian 12): sbuild --host, the compiled tests under
#               qemu-user in the build; ppc64el (12) and riscv64 (13) the
#               same, on request only
#     fresh     a pristine Debian 12 testbed runs the README's first two
#               commands, demo.sh and test.sh, as root, then builds its
#               packages and runs its first record with them; on a Debian
#               12 machine lint, asan, tsan, valgrind and fuzz run there only
#   scripts/test.sh release asan   one or more stages by name
#   scripts/test.sh --list [STAGE...]   the steps that run would take, one a line
#
# Each stage is a set of steps, each a CTest test (scripts/harness), run by
# one ctest on every machine: the same steps and verdicts on 2 cores as on
# 15, as many at once as there are cores; a step that fails stops only the
# steps that need what it makes. Every step has a time limit. ctest's
# summary closes the run; the output of each step is in
# build/run/Testing/Temporary/LastTest.log, and build/run/junit.xml has
# every step's verdict for a CI that reads JUnit.
#
# Everything a run installs on this machine is installed in one step before
# its first stage, and one run at a time: a second run on the same machine
# stops at once and says so. A step that cannot run here (a Debian stage
# without root) fails; what a release cannot have is listed by ctest as not
# run (Disabled), with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/step.sh

quick_stages=(lint release asan tsan valgrind fuzz)
release_stages=(debian11 debian12 debian13 unstable openssl4)
all_stages=("${quick_stages[@]}" dist "${release_stages[@]}" "${cross_architectures[@]}" fresh)
known=" ${all_stages[*]} ppc64el riscv64 "

list=
if [[ ${1:-} == --list ]]; then list=yes; shift; fi
stages=("$@")
[[ ${#stages[@]} -gt 0 ]] || stages=("${quick_stages[@]}")
[[ ${stages[*]} != all ]] || stages=("${all_stages[@]}")
for stage in "${stages[@]}"; do
  [[ $known == *" $stage "* ]] || { echo "unknown stage: $stage" >&2; exit 2; }
done
# The release's files hold the Debian packages of every release and
# architecture: dist takes the stages that build and test them.
if [[ " ${stages[*]} " == *" dist "* ]]; then
  for stage in debian11 debian12 debian13 unstable "${cross_architectures[@]}"; do
    [[ " ${stages[*]} " == *" $stage "* ]] || stages+=("$stage")
  done
fi

# The run's steps: the harness configured for these stages (a listing in
# a tree of its own, which a run that is going on, and calls dist.sh, which
# lists its stages' steps, does not share).
harness=build/run
[[ -z $list ]] || harness=build/run-list
configure_harness() {
  local IFS=';'
  cmake -S scripts/harness -B "$harness" -DSTAGES="${stages[*]}" >/dev/null
}

if [[ -n $list ]]; then
  ensure_packages "${harness_packages[@]}"
  configure_harness
  # ctest's own listing, read in the C locale, less what the run would
  # not take (Disabled: what a release cannot have).
  (cd "$harness" && LC_ALL=C ctest -N) | LC_ALL=C sed -n '/(Disabled)$/d; s/^ *Test *#[0-9]*: //p'
  exit 0
fi

# One run at a time on a machine: two would install packages, and share the
# Debian caches and the build user, at the same time.
lock=/tmp/encrypt_pass-test.lock
[[ -e $lock ]] || (umask 0 && : >>"$lock")
exec 9<"$lock"
if ! flock -n 9; then
  echo "error: another scripts/test.sh is running on this machine (it holds $lock)." >&2
  echo "Two at once would install packages and share the Debian caches at the same time;" \
       "run this one when that one has ended." >&2
  exit 4
fi

install_needs "${stages[@]}"
# The build user, once, before the steps that use it start.
for stage in "${stages[@]}"; do
  case $stage in
    debian*|unstable|openssl4|arm64|s390x|ppc64el|riscv64|fresh)
      [[ $(id -u) -ne 0 ]] || qa_build_user
      break ;;
  esac
done
configure_harness

# As many steps at once as the machine has cores; the builds in them share
# the cores, half each where more than two steps may run (a step's apt and
# dpkg use one core, its compiles the rest), all of them where there are
# fewer steps than that.
cores=$(nproc)
# The steps that will run: ctest's count less those a release cannot have
# (Disabled).
steps=$( (cd "$harness" && LC_ALL=C ctest -N) | LC_ALL=C grep -c '^ *Test *#.*[^)]$' || true)
if [[ -z ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]]; then
  export CMAKE_BUILD_PARALLEL_LEVEL=$cores
  [[ $steps -le 2 || $cores -le 2 ]] || CMAKE_BUILD_PARALLEL_LEVEL=$(((cores + 1) / 2))
fi
echo "== $steps steps of ${stages[*]}, up to $cores at once, $CMAKE_BUILD_PARALLEL_LEVEL build jobs each"
junit=()
# ctest writes JUnit from CMake 3.21 on (Debian 11 has 3.18).
if (cd "$harness" && ctest --help) | grep -q -- --output-junit; then junit=(--output-junit junit.xml); fi
cd "$harness"
# The steps do not inherit the run's lock: mmdebstrap's apt fails its
# downloads in a process that holds a descriptor with a lock on it (seen:
# every tarball, 3 s in, "apt download failed").
status=0
ctest --no-tests=error --output-on-failure -j "$cores" ${junit[@]+"${junit[@]}"} 9<&- || status=$?
exit "$status"
