# shellcheck shell=bash
# Debian's own pipeline for the packages, one release at a time, as Debian's
# package CI runs it, each step a test of the run (scripts/harness), called
# by scripts/step.sh:
#   sbuild       builds them as a buildd does: unshare mode, from the
#                release's pristine tarball, as an unprivileged user, no network in the build, dependencies
#                from debian/control alone; the test suite runs in the build and
#                the release's lintian in the same chroot (an error or a
#                warning fails);
#   blhc         on sbuild's log, in its default mode: any finding fails;
#   autopkgtest  debian/tests on the built packages, in testbeds that its
#                unshare backend makes from the same tarball: every test
#                must pass;
#   piuparts     install, remove and purge in a clean tree of the tarball,
#                and the upgrade from release 1.1.0's packages (built from
#                the tree of the build dependencies: qa_build_tarball);
#   reprotest    two builds, the second varied, in an autopkgtest testbed of
#                the release (scripts/testbeds), from that tree too: every
#                package identical.
# A cross build for another architecture is sbuild --host, its compiled
# tests under qemu-user in the build; the fresh-machine check is an
# autopkgtest testbed of Debian 12 that runs the README's commands.
#
# Sourced by scripts/step.sh, as root (piuparts chroots; the build user is
# made here); sbuild and autopkgtest run as the build user. The base system
# of each release is made once with mmdebstrap into a tarball kept outside
# the clone (ENCRYPT_PASS_TREE_CACHE, default /var/cache/encrypt_pass-trees).
# The mirrors are the ones this machine's own apt sources name, read at run
# time.

tree_cache=${ENCRYPT_PASS_TREE_CACHE:-/var/cache/encrypt_pass-trees}
qa_user=encrypt-pass-build
# What the pipeline runs on this machine: test.sh installs it before a
# Debian stage starts.
# shellcheck disable=SC2034 # used by scripts/test.sh, which sources this file
# python3-debian: its deb822 reads debian/tests/control.
qa_machine_packages=(sbuild mmdebstrap uidmap dpkg-dev autopkgtest piuparts blhc python3-debian)

# Three tags that report how this one source is built for every release,
# not a fault of the package: sbuild writes the release it builds for into
# the .changes, while debian/changelog names unstable, as a package meant for
# upload does (the first two); and the source states the Standards-Version
# of the newest release, which an older release's lintian does not know yet
# (Debian 11's knows 4.5.1), as a backport's does.
lintian_local_build="--suppress-tags changelog-distribution-does-not-match-changes-file,distribution-and-changes-mismatch,newer-standards-version"

# The mirrors of this machine's apt sources (deb822 or one-line form) whose
# path ends in NAME (debian, debian-security).
apt_source_uri() {
  local name=$1 uri
  uri=$(grep -hsE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '{for (i = 2; i <= NF; i++) print $i}' | grep -E "/$name/?\$" | head -n 1)
  if [[ -z $uri ]]; then
    uri=$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
          awk '{for (i = 2; i <= NF; i++) if ($i !~ /^\[/) {print $i; break}}' |
          grep -E "/$name/?\$" | head -n 1)
  fi
  [[ -n $uri ]] && echo "${uri%/}"
}

# release_sources SUITE: apt's sources for SUITE, one line each, the suite
# itself first: its updates and security suites where this machine's
# sources name a security mirror, or, with qa_release_only set, the suite
# alone (a cross build installs packages of two architectures, which need
# one version of each Multi-Arch: same package, and the updates and
# security suites do not build every architecture at once: seen, libc6 and
# libssl3 of bookworm-security for amd64 but not yet for s390x).
#
# Unstable (sid) has neither; with qa_experimental set, experimental comes
# beside it (apt takes nothing from experimental unless asked by name).
# Their Release files are valid for a week after they are made; a mirror
# that serves a dated snapshot hands them out past that date, and apt
# refuses them as expired: these lines alone are told not to check that
# date, not the machine's apt.
qa_release_only=
qa_experimental=
release_sources() {
  local suite=$1 mirror security
  mirror=$(apt_source_uri debian) ||
    { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
  if [[ $suite == sid ]]; then
    printf 'deb [check-valid-until=no] %s sid main\n' "$mirror"
    [[ -z $qa_experimental ]] || printf 'deb [check-valid-until=no] %s experimental main\n' "$mirror"
    return 0
  fi
  printf 'deb %s %s main\n' "$mirror" "$suite"
  [[ -z $qa_release_only ]] || return 0
  printf 'deb %s %s-updates main\n' "$mirror" "$suite"
  if security=$(apt_source_uri debian-security); then
    printf 'deb %s %s-security main\n' "$security" "$suite"
  else
    echo "note: this machine's apt sources name no security mirror; $suite goes without $suite-security" >&2
  fi
}

# pristine_tarball SUITE: path of the release's base system (minbase, the
# suite alone, so that it holds one version of each package for every
# architecture), made by mmdebstrap on first use: sbuild, autopkgtest and
# piuparts all start from it. Uncompressed: every tree of a run unpacks it,
# where gzip cost 7 s to make and a second to read each time.
#
# Every tree made from it is thrown away after one build or test run, so
# none of them needs what it writes to reach the disk: dpkg unpacks without
# syncing each file (force-unsafe-io, kept in the tree's dpkg configuration,
# for sbuild's dependency installs too), and eatmydata is there for
# autopkgtest and piuparts, which run apt and dpkg under it where a tree has
# it.
pristine_tarball() {
  local suite=$1 tarball=$tree_cache/$1-minbase-eatmydata.tar
  mkdir -p "$tree_cache"
  # A run makes each tarball in a step of its own; a benchmark's testbed
  # outside a run waits for one being made.
  (
    exec 8>"$tree_cache/.$suite.lock"
    flock 8
    [[ -s $tarball ]] || make_tarball "$suite" "$tarball"
  ) || return 1
  echo "$tarball"
}
make_tarball() {
  local suite=$1 tarball=$2 release
  release=$(qa_release_only=yes qa_experimental='' release_sources "$suite") || return 1
  echo "mmdebstrap $suite (once; cached in $tarball)" >&2
  # The earlier forms: without eatmydata, and compressed.
  rm -f "$tree_cache/$suite-minbase.tar.gz" "$tree_cache/$suite-minbase-eatmydata.tar.gz"
  minbase_tree "$suite" "$tarball" "$release" >&2
}

# minbase_tree SUITE TARBALL SOURCES [MMDEBSTRAP ARGS...]: a minimal tree of
# SUITE from SOURCES (sources.list lines) with eatmydata, by debian_tree.
minbase_tree() {
  local suite=$1 tarball=$2 release=$3; shift 3
  debian_tree "$suite" "$tarball" "$release" --variant=minbase --include=eatmydata "$@"
}

# debian_tree SUITE TARBALL SOURCES [MMDEBSTRAP ARGS...]: a tree of SUITE
# made by mmdebstrap from SOURCES (sources.list lines), with dpkg's
# force-unsafe-io, written to TARBALL (its name says the compression) once
# mmdebstrap has made it whole.
debian_tree() {
  local suite=$1 tarball=$2 release=$3 work name; shift 3
  work=$(mktemp -d "$(dirname "$tarball")/.tree.XXXXXX")
  name=$work/${tarball##*/}
  if ! mmdebstrap --quiet --dpkgopt=force-unsafe-io \
       "$@" "$suite" "$name" - <<<"$release" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    rm -rf "$work"
    echo "FAIL: mmdebstrap $suite"
    return 1
  fi
  mv "$name" "$tarball"
  rm -rf "$work"
}

# qa_build_user: the unprivileged build user, with subordinate ids for the
# user namespaces of sbuild's and autopkgtest's unshare modes. A machine
# whose kernel refuses that user a namespace cannot build this way: the
# stage fails and says so.
qa_build_user() {
  if ! id "$qa_user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$qa_user"
  fi
  if ! grep -q "^$qa_user:" /etc/subuid 2>/dev/null || ! grep -q "^$qa_user:" /etc/subgid 2>/dev/null; then
    # usermod adds ranges only to files that exist.
    touch /etc/subuid /etc/subgid
    usermod --add-subuids 1065536-1131071 --add-subgids 1065536-1131071 "$qa_user"
  fi
  if ! runuser -u "$qa_user" -- unshare --user --map-root-user true 2>/dev/null; then
    echo "FAIL: user namespaces are not available to $qa_user here (the unshare modes need them)"
    return 1
  fi
}

# qa_work_dir NAME: the path of the build user's work directory NAME, where
# a stage puts everything that sbuild and autopkgtest read or write as that
# user: the source package, the testbeds' copies of the source, the built
# packages and the logs. It is outside the checkout, whose path may be
# closed to that user (a clone in /root, or under any home of mode 0700);
# build/qa-NAME in the checkout links to it. Makes the build user first.
qa_work_dir() {
  local work
  qa_build_user >&2 || return 1
  work=$(getent passwd "$qa_user" | cut -d: -f6)/work
  mkdir -p "$work" && chown "$qa_user:" "$work"
  mkdir -p build && ln -sfn "$work/$1" "build/qa-$1"
  echo "$work/$1"
}



# qa_as_user COMMAND...: COMMAND as the build user, in a clean environment.
qa_as_user() {
  runuser -u "$qa_user" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$(getent passwd "$qa_user" | cut -d: -f6)" LC_ALL=C.UTF-8 "$@"
}


# suite_revision SUITE: what a release's build adds to the Debian revision,
# so that each release's packages have a version of their own, ordered as
# the releases are: ~deb11+1 < ~deb12+1 < ~deb13+1 < unstable's, which adds
# nothing. A tilde sorts before the end of the version, so every one of them
# is older than the same revision without it: a machine upgraded from one
# release to the next, its repository's suite moved along, takes the next
# release's build, and the unsuffixed package (unstable's, or Debian's own
# upload of it) wins over them all, as backports' ~bpoNN+M do. The +1
# counts rebuilds of one revision for one release.
suite_revision() {
  case $1 in
    bullseye) echo '~deb11+1' ;;
    bookworm) echo '~deb12+1' ;;
    trixie) echo '~deb13+1' ;;
    sid) ;;
    *) echo "no revision of this release's build for $1" >&2; return 1 ;;
  esac
}

# orig_tarball TREE FILE: the upstream tarball of TREE, a copy of the
# working files, for a 3.0 (quilt) source package: the release's source
# tarball (source_tarball, byte for byte what scripts/dist.sh ships) where
# the working files are the commit; else (uncommitted changes, or a copy without git history) a tar of
# TREE's files, under the same top folder, without times or owners in it.
orig_tarball() {
  local tree=$1 file=$2 upstream
  upstream=$(header_version "$tree")
  if [[ $(source_stamp) =~ ^[0-9a-f]+$ ]]; then
    source_tarball "$file"
  else
    tar -C "$tree" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 \
      --transform="s|^\.|encrypt_pass-$upstream|" -cf - . | gzip -n -9 >"$file"
  fi
}

# qa_source_package COMMIT|- DIR [SUITE]: the source package (.dsc) of
# COMMIT, or of the working files for -, made in DIR; prints the .dsc's
# path. For -, SUITE's build has its own revision (suite_revision), in a
# changelog entry of the copy alone, a minute after the packaging's own
# (its time is the build's: the same source makes the same packages). With qa_extra_arch set, the copy's
# debian/control lists that architecture too (the architectures tested on
# request only).
qa_extra_arch=
qa_source_package() {
  local commit=$1 dir=$2 suite=${3:-} version tree revision
  tree=$(mktemp -d "$dir/tree.XXXXXX")
  if [[ $commit == - ]]; then
    copy_source "$tree"
    # What the packages are built from, for scripts/dist.sh to check.
    echo "${qa_source_stamp-$(source_stamp)}" >"$dir/source-commit"
  else
    git archive "$commit" | tar -C "$tree" -xf -
  fi
  [[ -z $qa_extra_arch ]] ||
    sed -i "s/^Architecture: amd64 \(.*\)/Architecture: amd64 \1 $qa_extra_arch/" "$tree/debian/control"
  version=$(cd "$tree" && dpkg-parsechangelog -S Version)
  if [[ $commit == - && -n $suite ]] && revision=$(suite_revision "$suite") && [[ -n $revision ]]; then
    local entry
    entry=$(cd "$tree" && printf '%s (%s) %s; urgency=medium\n\n  * Built for %s.\n\n -- %s  %s\n\n' \
      "$(dpkg-parsechangelog -S Source)" "$version$revision" "$suite" "$suite" \
      "$(dpkg-parsechangelog -S Maintainer)" \
      "$(LC_ALL=C date -u -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 60))")")
    printf '%s\n' "$entry" | cat - "$tree/debian/changelog" >"$tree/debian/changelog.new"
    mv "$tree/debian/changelog.new" "$tree/debian/changelog"
    version+=$revision
  fi
  if [[ $(cat "$tree/debian/source/format") == "3.0 (quilt)" ]]; then
    orig_tarball "$tree" "$dir/encrypt-pass_${version%-*}.orig.tar.gz"
  fi
  mv "$tree" "$dir/encrypt-pass-${version%-*}"
  (cd "$dir" && dpkg-source -b "encrypt-pass-${version%-*}" >/dev/null)
  rm -rf "$dir/encrypt-pass-${version%-*}"
  echo "$dir/encrypt-pass_${version#*:}.dsc"
}

# qa_sbuild SUITE DSC OUT [SBUILD ARGS...]: the binary packages of DSC,
# built by sbuild for SUITE into OUT, with lintian unless qa_lintian is
# empty; qa_log is then the build's log. The release's other suites
# (release_sources) are extra repositories. qa_tarball, where set, is the
# chroot's tarball in place of the release's.
qa_lintian=yes
qa_sbuild() {
  local suite=$1 dsc=$2 out=$3; shift 3
  local tarball line extra=() status=0 lintian=(--no-run-lintian)
  [[ -z $qa_lintian ]] ||
    lintian=(--run-lintian "--lintian-opts=--fail-on error,warning --display-info --pedantic $lintian_local_build")
  tarball=${qa_tarball:-$(pristine_tarball "$suite")} || return 1
  while read -r line; do
    [[ -n $line ]] && extra+=(--extra-repository="$line")
  done < <(release_sources "$suite" | tail -n +2)
  mkdir -p "$out"
  chown -R "$qa_user:" "$out" "$(dirname "$dsc")"
  # lintian's warnings fail the build; lintian_require_success has no
  # command-line option, so it goes in a configuration file of the run's.
  # shellcheck disable=SC2016 # a Perl variable, for sbuild to read
  printf '$lintian_require_success = 1;\n1;\n' >"$out/sbuild.conf"
  (cd "$out" && qa_as_user SBUILD_CONFIG="$out/sbuild.conf" \
     ${DEB_BUILD_OPTIONS:+DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} \
     sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$suite" \
       --no-run-piuparts --no-run-autopkgtest "${lintian[@]}" \
       ${extra[@]+"${extra[@]}"} "$@" "$dsc" >"$out/sbuild.out" 2>&1) || status=$?
  # sbuild's log (the link without a time stamp): its summary, and
  # lintian's findings.
  qa_log=$(find "$out" -maxdepth 1 -name '*.build' ! -name '*Z.build' | head -n 1)
  if [[ -n $qa_log ]]; then
    sed -n '/^Running lintian/,/^+---/p' "$qa_log" | grep -E '^[EWIPX]: ' || true
    sed -n '/^| Summary /,$p' "$qa_log" | grep -E '^(Status|Lintian|Build-Time|Fail-Stage):' || true
  fi
  if [[ $status -ne 0 ]]; then
    tail -n 60 "${qa_log:-$out/sbuild.out}"
    echo "FAIL: sbuild (exit $status); its log: ${qa_log:-$out/sbuild.out}"
    return 1
  fi
}

# qa_ctest_report LOG: what ctest ran in the package build, and what it
# skipped: a skipped test fails.
qa_ctest_report() {
  LC_ALL=C awk '/Test +#[0-9]+: / {sub(/.*Test +#[0-9]+: /, ""); sub(/ \.+.*/, ""); ran = ran " " $0; next}
       /tests passed, .* tests failed out of/ {print "tests:" ran; print; list = 1; next}
       /^The following tests did not run:/ {print; list = 1; next}
       list && /^\t/ {print; next} {list = 0}' "$1"
  if ! LC_ALL=C grep -q 'tests passed, 0 tests failed out of' "$1"; then
    echo "FAIL: no ctest run passed in the package build"; return 1
  fi
  if LC_ALL=C grep -q '^The following tests did not run:' "$1"; then
    echo "FAIL: the package build skipped tests (listed above)"; return 1
  fi
}

# qa_blhc LOG: blhc in its default mode on a build log; any finding fails.
qa_blhc() {
  local findings status=0
  findings=$(LC_ALL=C blhc "$1" 2>&1) || status=$?
  if [[ $status -ne 0 || -n $findings ]]; then
    echo "$findings"
    echo "FAIL: blhc reports the build log's flags (exit $status)"
    return 1
  fi
}

# qa_autopkgtest SUITE OUT [AUTOPKGTEST ARGS...] -- PACKAGES...: autopkgtest
# as the build user, in testbeds of the release's tarball (unshare backend)
# with the release's other suites; its results land in OUT. Prints
# autopkgtest's summary, a line a test; every test must pass: the tests
# that a release cannot run are left out by the step (--skip-test), so a
# test that skipped itself (exit 77, skippable) fails the step too. What a
# test says it could not run of its own parts ("NOT RUN: ...") is printed.
# qa_tarball, where set, is the testbed's tarball in place of the release's.
#
# machine_certs: whether this machine adds CA certificates of its own (in
# $machine_certs), which every testbed gets.
machine_certs=/usr/local/share/ca-certificates
machine_certs() { compgen -G "$machine_certs/*.crt"; }
qa_tarball=
qa_autopkgtest() {
  local suite=$1 out=$2; shift 2
  local args=() tarball line status=0
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  tarball=${qa_tarball:-$(pristine_tarball "$suite")} || return 1
  while read -r line; do
    [[ -n $line ]] && args+=(--add-apt-source="$line")
  done < <(release_sources "$suite" | tail -n +2)
  rm -rf "$out" && mkdir -p "$(dirname "$out")"
  chown "$qa_user:" "$(dirname "$out")"
  # autopkgtest copies its stderr to /dev/stderr by name: the build user
  # must be able to open the log for writing.
  : >"$out.log" && chown "$qa_user:" "$out.log"
  # The CA certificates that this machine adds, into each testbed, where
  # npm needs them if the network inspects TLS: ca-certificates takes them
  # in when a test's Depends installs it. The build jobs: njobs, as CMake's
  # own variable, which the tests' builds read.
  ! machine_certs >/dev/null || args+=(--copy="$machine_certs:$machine_certs")
  # The tarball has no package lists: -U updates them (and the base system,
  # from the release's updates), as Debian's CI does.
  args+=(-U --env=CMAKE_BUILD_PARALLEL_LEVEL="$(njobs)" --build-parallel="$(njobs)")
  qa_as_user autopkgtest --output-dir="$out" ${args[@]+"${args[@]}"} "$@" \
    -- unshare --release="$suite" --tarball="$tarball" >"$out.log" 2>&1 || status=$?
  # autopkgtest's summary: "NAME RESULT [DETAIL]" a line.
  if [[ ! -s $out/summary ]]; then
    grep -vE '^(Get|Hit|Ign|Err):' "$out.log" | tail -n 60
    echo "FAIL: autopkgtest (exit $status) ran no test; its log: $out.log"
    return 1
  fi
  # Every line but PASS fails: a test's FAIL, SKIP or badpkg, and
  # autopkgtest's own word on the run as a whole (blame: ...).
  sed 's/^/autopkgtest: /' "$out/summary"
  LC_ALL=C grep -ah '^NOT RUN: ' "$out.log" | LC_ALL=C sort -u || true
  if LC_ALL=C grep -qv '^[^ ]* *PASS' "$out/summary" || [[ $status -ne 0 ]]; then
    grep -vE '^(Get|Hit|Ign|Err):' "$out.log" | tail -n 80
    echo "FAIL: autopkgtest (exit $status): not every test passed; its log: $out.log"
    return 1
  fi
}

# qa_piuparts SUITE OLD_DIR DEB...: piuparts on the packages, in a tree of
# the release's pristine tarball with the release's sources and OLD_DIR,
# 1.1.0's packages, as a repository that apt sees: install and purge; then
# install 1.1.0 with apt, upgrade to DEB... and purge. Without OLD_DIR (-),
# the upgrade test is left out.
qa_piuparts() {
  local suite=$1 old=$2; shift 2
  local tarball base log status=0 upgrade=()
  tarball=$(pristine_tarball "$suite") || return 1
  base=$(mktemp -d "${TMPDIR:-/var/tmp}/encrypt_pass-piuparts.XXXXXX")
  tar -C "$base" -xf "$tarball"
  release_sources "$suite" >"$base/etc/apt/sources.list"
  if [[ $old == - ]]; then
    upgrade=(--no-upgrade-test)
  else
    (cd "$old" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
    echo "deb [trusted=yes] file://$old ./" >>"$base/etc/apt/sources.list"
    upgrade=(--bindmount="$old")
  fi
  log=$(mktemp)
  # /var/cache/debconf/tmp.ci/ is debconf's own scratch folder, left by the
  # debconf of unstable (seen there), which piuparts 1.1.7 (Debian 12's)
  # does not know to ignore; it belongs to no package of ours.
  piuparts --existing-chroot="$base" --distribution="$suite" --keep-sources-list \
    --ignore=/var/cache/debconf/tmp.ci/ "${upgrade[@]}" "$@" >"$log" 2>&1 || status=$?
  rm -rf "$base"
  local ok=yes
  if grep -q 'PASS: Installation and purging test' "$log"; then
    echo "piuparts install and purge: PASS"
  else
    echo "piuparts install and purge: FAIL"; ok=
  fi
  if [[ $old != - ]]; then
    if grep -q 'PASS: Installation, upgrade and purging tests' "$log"; then
      echo "piuparts upgrade from 1.1.0: PASS"
    else
      echo "piuparts upgrade from 1.1.0: FAIL"; ok=
    fi
  fi
  if [[ $status -ne 0 || -z $ok ]]; then
    grep -E 'ERROR|FAIL' "$log" | tail -n 40
    echo "FAIL: piuparts (exit $status; its log: $log)"
    return 1
  fi
  rm -f "$log"
}

# qa_old_packages SUITE OUT [SBUILD ARGS...]: 1.1.0's packages for the
# upgrade test, in OUT: built once for each release (and OpenSSL) by sbuild
# without tests, from the commit that set that version in debian/changelog,
# and kept beside the release's tarball. A copy without that history (a
# shallow clone, a source tarball) that has none kept prints nothing and
# returns 3.
qa_old_packages() {
  local suite=$1 out=$2; shift 2
  local kept=$tree_cache/old-packages/$suite${qa_experimental:+-experimental}-1.1.0 old_commit dsc
  mkdir -p "$out"
  if compgen -G "$kept/*.deb" >/dev/null; then
    cp "$kept"/*.deb "$out/"
    echo "1.1.0: the packages built before, from $kept"
    return 0
  fi
  old_commit=$(git log --format=%H --reverse -S'encrypt-pass (1.1.0)' -- debian/changelog 2>/dev/null |
               head -n 1)
  [[ -n $old_commit ]] || return 3
  mkdir -p "$out/src"
  dsc=$(qa_extra_arch='' qa_source_package "$old_commit" "$out/src") || return 1
  DEB_BUILD_OPTIONS=nocheck qa_lintian='' qa_sbuild "$suite" "$dsc" "$out" --profiles=nocheck "$@" ||
    return 1
  mkdir -p "$kept.tmp" && cp "$out"/*.deb "$kept.tmp/" && rm -rf "$kept" && mv "$kept.tmp" "$kept"
  echo "1.1.0 (commit ${old_commit:0:12}) built"
}

# ---- The steps of a release (scripts/step.sh debian STAGE STEP) ----------
# Each works in OUT, the stage's work directory (qa_work_dir), and finds
# there what the steps before it made: the source package in OUT/src (the
# source step, which empties OUT first), the packages and sbuild's log in
# OUT/new, the build tree OUT/build.tar, 1.1.0's packages in OUT/old; the
# release's tree of runtimes is runtimes_tarball's. qa_sbuild_args go to sbuild, qa_autopkgtest_args to autopkgtest;
# qa_release_check, where set, is a command run on the log of the tests from
# the source (the OpenSSL stage's proof).
qa_sbuild_args=()
qa_autopkgtest_args=()
qa_release_check=

qa_dsc() {
  compgen -G "$1/src/*.dsc" || { echo "FAIL: no source package in $1/src" >&2; return 1; }
}

qa_step_source() {
  local out=$2 dsc
  rm -rf "$out" && mkdir -p "$out/src" "$out/new"
  dsc=$(qa_source_package - "$out/src" "$suite")
  echo "source package: $dsc"
}

# The packages, with the test suite and lintian (unless qa_lintian is empty);
# with --from-build-tree, from the stage's build tree.
qa_step_sbuild() {
  local suite=$1 out=$2 dsc
  dsc=$(qa_dsc "$out")
  [[ ${3:-} != --from-build-tree ]] || qa_tarball=$out/build.tar
  echo "-- sbuild (unshare mode, as $qa_user, no network in the build): the packages, the test suite${qa_lintian:+, lintian}"
  DEB_BUILD_OPTIONS="parallel=$(njobs)" qa_sbuild "$suite" "$dsc" "$out/new" --arch-all --source \
    ${qa_sbuild_args[@]+"${qa_sbuild_args[@]}"}
  qa_ctest_report "$qa_log"
}

qa_step_blhc() {
  local log
  log=$(find "$2/new" -maxdepth 1 -name '*.build' ! -name '*Z.build' | head -n 1)
  [[ -n $log ]] || { echo "FAIL: no sbuild log in $2/new"; return 1; }
  echo "-- blhc (default mode) on $log"
  qa_blhc "$log"
  echo "blhc: no finding"
}

# runtimes_tarball SUITE: the path of the release's tree of runtimes, which
# the runtimes-tree step makes (qa_tests_tarball) for every stage of it.
runtimes_tarball() { echo "$(qa_work_dir trees)/runtimes-$1.tar"; }
qa_step_build-tree() { qa_build_tarball "$1" "$(qa_dsc "$2")" "$2/build.tar"; }

# The tests as users install the packages, in a testbed of the minimal tree.
qa_step_autopkgtest-minbase() {
  local suite=$1 out=$2
  echo "-- autopkgtest (unshare backend, the minimal tree): the users' installs"
  qa_autopkgtest "$suite" "$out/autopkgtest-minbase" -B ${qa_autopkgtest_args[@]+"${qa_autopkgtest_args[@]}"} \
    --test-name=bind-by-name --test-name=pkg-config-consumer --test-name=cmake-consumer \
    --test-name=python-module --test-name=command-line --test-name=installed-docs \
    -- "$out"/new/*.deb "$(qa_dsc "$out")"
}

# The tests from the source, with every runtime, in a testbed of the tree
# that holds their Depends, but the sanitizer builds; SKIP... are left out.
qa_step_autopkgtest() {
  local suite=$1 out=$2 test skip=(); shift 2
  for test in bind-by-name pkg-config-consumer cmake-consumer python-module command-line installed-docs \
              asan tsan "$@"; do
    skip+=(--skip-test="$test")
  done
  [[ $# -eq 0 ]] || echo "left out here: $*"
  echo "-- autopkgtest (unshare backend, the runtimes' tree): the tests from the source"
  qa_tarball=$(runtimes_tarball "$suite") qa_autopkgtest "$suite" "$out/autopkgtest" -B \
    ${qa_autopkgtest_args[@]+"${qa_autopkgtest_args[@]}"} "${skip[@]}" -- "$out"/new/*.deb "$(qa_dsc "$out")"
  [[ -z $qa_release_check ]] || $qa_release_check "$out/autopkgtest.log"
}

# The sanitizer builds TEST... (asan, tsan), in a testbed of their own of
# the same tree, beside the other tests from the source.
qa_step_autopkgtest-sanitizers() {
  local suite=$1 out=$2 test chosen=(); shift 2
  for test in "$@"; do chosen+=(--test-name="$test"); done
  echo "-- autopkgtest (unshare backend, the runtimes' tree): $*"
  qa_tarball=$(runtimes_tarball "$suite") qa_autopkgtest "$suite" "$out/autopkgtest-sanitizers" -B \
    ${qa_autopkgtest_args[@]+"${qa_autopkgtest_args[@]}"} "${chosen[@]}" -- "$out"/new/*.deb "$(qa_dsc "$out")"
}

# 1.1.0's packages, for piuparts' upgrade test, built from the build tree.
qa_step_old-packages() {
  local suite=$1 out=$2
  echo "-- 1.1.0's packages, for piuparts' upgrade test"
  qa_tarball=$out/build.tar qa_old_packages "$suite" "$out/old" ${qa_sbuild_args[@]+"${qa_sbuild_args[@]}"}
}

# With --no-upgrade (a copy without the history to build 1.1.0 from), the
# upgrade is left out.
qa_step_piuparts() {
  local suite=$1 out=$2 old=$2/old
  [[ ${3:-} != --no-upgrade ]] || old=-
  echo "-- piuparts: install, remove, purge"
  [[ $old == - ]] || echo "-- piuparts: the upgrade from 1.1.0"
  qa_piuparts "$suite" "$old" "$out"/new/*.deb
}

# reprotest in an autopkgtest testbed of the build tree.
qa_step_reprotest() {
  local suite=$1 out=$2
  echo "-- reprotest (in an autopkgtest testbed of the release): two builds, the second varied"
  # The control file as the build user reads it: a copy in the work directory.
  cp scripts/testbeds/reprotest.control "$out/reprotest.control"
  qa_tarball=$out/build.tar qa_autopkgtest "$suite" "$out/reprotest" -B \
    --override-control="$out/reprotest.control" -- "$(qa_dsc "$out")"
  LC_ALL=C grep -ah '^reprotest: identical: ' "$out/reprotest.log" | sort -u | sed 's/^reprotest: identical: /  /'
  echo "reprotest: every package identical"
}

# qa_tests_tarball SUITE TARBALL: the release's minimal tree (as
# pristine_tarball makes it) with the Depends of every test of
# debian/tests but the ones that users' installs test (bind-by-name and
# the consumers) already installed, from the release and its updates: the
# testbed of those tests then starts with them (each test's Depends are
# still resolved by autopkgtest, and install nothing). Uncompressed: it is
# unpacked once, in this run.
qa_tests_tarball() {
  local suite=$1 tarball=$2 release depends hook hooks=()
  echo "-- the runtimes testbed's tree: the tests' Depends in the minimal tree"
  release=$(qa_experimental='' release_sources "$suite") || return 1
  # Debian's Python, whose module python3-debian is, isolated (-I): the
  # source's debian/ folder would hide the module of the same name.
  depends=$(/usr/bin/python3 -I - "$(dpkg --print-architecture)" <<'PY'
# The Depends of debian/tests/control's stanzas that apply to this
# architecture and name none of the users' installs' tests, without the
# source's own packages (autopkgtest installs those from the build).
import sys
from debian.deb822 import Deb822
arch = sys.argv[1]
users = {"bind-by-name", "pkg-config-consumer", "cmake-consumer", "python-module"}
own = {p["Package"] for p in Deb822.iter_paragraphs(open("debian/control")) if "Package" in p}
union = []
for stanza in Deb822.iter_paragraphs(open("debian/tests/control")):
    if set(stanza.get("Tests", "").replace(",", " ").split()) & users:
        continue
    archs = stanza.get("Architecture", "any").split()
    if "any" not in archs and arch not in archs:
        continue
    for dep in (d.strip() for d in stanza.get("Depends", "").split(",")):
        if dep and dep != "@" and dep.split()[0] not in own and dep not in union:
            union.append(dep)
print(", ".join(union))
PY
) || return 1
  [[ -n $depends ]] || { echo "FAIL: no Depends read from debian/tests/control"; return 1; }
  # shellcheck disable=SC2016 # $1 is mmdebstrap's, the tree's root
  hook='chroot "$1" apt-get satisfy --yes --no-install-recommends '
  hook+=$(printf '%q' "$depends")
  # The machine's extra CA certificates, which the testbeds get, go in
  # before ca-certificates is installed, which takes them in (npm needs them
  # where the network inspects TLS).
  ! machine_certs >/dev/null ||
    hooks+=("--customize-hook=copy-in $machine_certs $(dirname "$machine_certs")")
  minbase_tree "$suite" "$tarball" "$release" ${hooks[@]+"${hooks[@]}"} --customize-hook="$hook" ||
    return 1
  chmod 0644 "$tarball"
}

# qa_build_tarball SUITE DSC TARBALL: the release's minimal tree
# (pristine_tarball's, unpacked as it is) with DSC's build dependencies
# installed, as apt-get build-dep reads them from the .dsc (Build-Depends
# and Build-Depends-Indep, build-essential; an alternative as apt resolves
# it), from the release and its updates. 1.1.0's sbuild and reprotest's
# testbed start from it: each still resolves the build dependencies it
# reads, and finds them installed, where each installed all of them anew
# (measured on 2 cores: 30 to 90 s each). The tree holds
# nothing that the source does not name, so a missing build dependency
# still fails the build. Its apt sources are the suite alone, as the
# minimal tree's: each tool adds the release's other suites itself.
# Uncompressed: it is unpacked a few times, in this run.
qa_build_tarball() {
  local suite=$1 dsc=$2 tarball=$3 base dir release hook hooks=()
  echo "-- the build tree: the build dependencies in the minimal tree"
  base=$(pristine_tarball "$suite") || return 1
  dir=$(dirname "$tarball")
  release=$(release_sources "$suite") || return 1
  printf '%s\n' "$release" >"$dir/sources.list"
  qa_release_only=yes qa_experimental='' release_sources "$suite" >"$dir/sources.only" || return 1
  # The minimal tree, but for the device nodes, which mmdebstrap makes; then
  # the release's sources, and its updates.
  # shellcheck disable=SC2016 # $1 is mmdebstrap's, the tree's root
  hooks=("--setup-hook=tar -C \"\$1\" --exclude='./dev/*' -xf $(printf '%q' "$base")"
         "--customize-hook=upload $dir/sources.list /etc/apt/sources.list"
         '--customize-hook=chroot "$1" apt-get update -qq'
         '--customize-hook=chroot "$1" apt-get dist-upgrade --yes -qq'
         "--customize-hook=copy-in $dsc /tmp")
  # shellcheck disable=SC2016 # as above
  hook='chroot "$1" apt-get build-dep --yes --no-install-recommends '
  hooks+=("--customize-hook=$hook$(printf '%q' "/tmp/${dsc##*/}")")
  # shellcheck disable=SC2016 # as above
  hooks+=('--customize-hook=rm -f "$1"/tmp/*.dsc'
          "--customize-hook=upload $dir/sources.only /etc/apt/sources.list")
  debian_tree "$suite" "$tarball" "$release" --variant=custom --skip=update "${hooks[@]}" || return 1
  rm -f "$dir/sources.list" "$dir/sources.only"
  chmod 0644 "$tarball"
}

# qa_cross SUITE ARCH OUT: the packages cross-built for ARCH by sbuild
# --host (the cross profile, the test suite on), in unshare mode from the
# release's tarball (the suite alone: see release_sources); the build runs
# the tests labelled emulated under qemu-user (debian/rules).
qa_cross() {
  local suite=$1 arch=$2 out=$3 dsc
  qa_build_user || return 1
  rm -rf "$out" && mkdir -p "$out/src" "$out/new"
  dsc=$(qa_source_package - "$out/src" "$suite") || return 1
  echo "-- sbuild --host=$arch (unshare mode, as $qa_user): the packages, the tests under qemu-user"
  # DEB_BUILD_OPTIONS set keeps sbuild from adding nocheck to a cross build.
  DEB_BUILD_OPTIONS="parallel=$(njobs)" qa_lintian='' qa_release_only=yes \
    qa_sbuild "$suite" "$dsc" "$out/new" --host="$arch" --profiles=cross --no-arch-all || return 1
  qa_ctest_report "$qa_log" || return 1
  local deb
  for deb in "$out"/new/*.deb; do
    printf '  %s  %s bytes\n' "$(basename "$deb")" "$(stat -c %s "$deb")"
  done
  LC_ALL=C grep -m1 -oE '/usr/bin/qemu-[a-z0-9_]+-static' "$qa_log" | sed 's/^/emulator: /' || true
}

# qa_testbed SUITE OUT CONTROL [REPO]: the tests of the override control
# CONTROL (a path in the source) on a copy of the working files, in a
# testbed of SUITE that autopkgtest's unshare backend makes from the
# release's minimal tarball; their output in OUT/autopkgtest.log. REPO, a
# folder, goes into the copy as repo/.
qa_testbed() {
  local suite=$1 out=$2 control=$3 repo=${4:-} src
  qa_build_user || return 1
  rm -rf "$out" && mkdir -p "$out"
  src=$out/encrypt_pass
  mkdir -p "$src"
  # The fresh machine's source is what a user downloads, the release's
  # source tarball, where there is git history to make it from.
  if [[ -n ${qa_from_tarball:-} ]] && source_tarball "$out/source.tar.gz"; then
    tar -C "$src" --strip-components=1 -xzf "$out/source.tar.gz"
    echo "the source: the tarball of HEAD ($(git log -1 --format=%h)), unpacked"
    [[ -z $(git status --porcelain --untracked-files=no) ]] ||
      echo "note: the tarball is the committed tree: the checkout's uncommitted changes are not in it"
  else
    copy_source "$src"
  fi
  [[ -z $repo ]] || cp -a "$repo" "$src/repo"
  # debian/files marks a built tree, which autopkgtest hands to the testbed
  # as it is: a source package it would unpack (dpkg-dev) or build (its
  # build dependencies) first, and the testbed would not be minimal.
  : >"$src/debian/files"
  chown -R "$qa_user:" "$out"
  qa_autopkgtest "$suite" "$out/autopkgtest" --override-control="$src/$control" -- "$src//"
}


# repository_copy DIST COPY SUITE...: the apt repository that scripts/dist.sh
# made in DIST/debian, with its key, copied to the new folder COPY, for a
# testbed; each SUITE must be there, signed.
repository_copy() {
  local dist=$1 copy=$2 suite; shift 2
  for suite in "$@"; do
    [[ -s $dist/debian/dists/$suite/InRelease && -s $dist/encrypt_pass.gpg ]] ||
      { echo "FAIL: no signed suite $suite in $dist/debian"; return 1; }
  done
  rm -rf "$copy" && mkdir -p "$copy"
  cp -a "$dist/debian/." "$copy/"
  cp "$dist/encrypt_pass.gpg" "$copy/"
}

# qa_apt_repository SUITE OUT DIST: the apt repository that scripts/dist.sh
# made in DIST/debian, with the key DIST/encrypt_pass.gpg, taken by a user of
# SUITE in a testbed of it (scripts/testbeds/apt-repository).
qa_apt_repository() {
  local suite=$1 out=$2 dist=$3
  repository_copy "$dist" "$out.repo" "$suite" || return 1
  echo "$suite" >"$out.repo/SUITE"
  qa_testbed "$suite" "$out" scripts/testbeds/apt-repository.control "$out.repo" || return 1
  LC_ALL=C grep -ahE "^(installed from|apt-get source|the README's|records of|a Packages file)" "$out/autopkgtest.log" |
    sed 's/^/  /' || true
}

# qa_release_upgrade OUT DIST: a Debian 11 testbed that takes the apt
# repository that scripts/dist.sh made in DIST/debian, upgraded to Debian 12
# with it (scripts/testbeds/release-upgrade).
qa_release_upgrade() {
  local out=$1 dist=$2
  repository_copy "$dist" "$out.repo" bullseye bookworm || return 1
  qa_testbed bullseye "$out" scripts/testbeds/release-upgrade.control "$out.repo" || return 1
  LC_ALL=C grep -ahE "^(upgraded: |the upgraded command)" "$out/autopkgtest.log" | sed 's/^/  /' || true
}

# qa_doc_commands OUT DIST: every shell block of the pages run as written
# (scripts/testbeds/doc-commands) in a Debian 12 testbed, with the release's
# files that scripts/dist.sh made in DIST and the files the pages call the
# reader's own, made here: the README's key pair and the C program it
# shows, a Java class, files of passwords, a second key and a PKCS#1 one.
qa_doc_commands() {
  local out=$1 dist=$2 reader
  [[ -s $dist/debian/dists/bookworm/InRelease && -s $dist/encrypt_pass.gpg ]] ||
    { echo "FAIL: no signed release in $dist"; return 1; }
  rm -rf "$out.repo" && mkdir -p "$out.repo/reader"
  cp -a "$dist" "$out.repo/release"
  reader=$out.repo/reader
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$reader/server.pem" 2>/dev/null
  openssl pkey -in "$reader/server.pem" -pubout -out "$reader/server.pub.pem"
  openssl rsa -in "$reader/server.pem" -RSAPublicKey_out -out "$reader/server.pkcs1.pem" 2>/dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null |
    openssl pkey -pubout -out "$reader/new.pub.pem"
  printf '%s\n' 'a password' >"$reader/password.txt"
  printf '%s\n' first second third >"$reader/passwords.txt"
  cp examples/c/record.c "$reader/record.c"
  cp examples/c/record.c "$reader/app.c"
  cat >"$reader/MyHost.java" <<'JAVA'
import encryptpass.EncryptPass;
import java.nio.file.Files;
import java.nio.file.Path;

public class MyHost {
  public static void main(String[] args) throws Exception {
    String key = new String(Files.readAllBytes(Path.of("server.pub.pem")), "US-ASCII");
    System.out.println(EncryptPass.generateEpwd("from MyHost".toCharArray(), key, 7));
  }
}
JAVA
  qa_testbed bookworm "$out" scripts/testbeds/doc-commands.control "$out.repo" || return 1
  LC_ALL=C grep -ahE "^(ran: |left out: |doc commands: )" "$out/autopkgtest.log" | sed 's/^/  /' || true
}

# qa_dist_alone OUT: scripts/dist.sh alone from a clone, in a Debian 12
# testbed with nothing but the base and git (scripts/testbeds/dist-alone).
qa_dist_alone() {
  qa_testbed bookworm "$1" scripts/testbeds/dist-alone.control || return 1
  LC_ALL=C grep -ah '^dist-alone: ' "$1/autopkgtest.log" | sed 's/^/  /' || true
}

# qa_fresh OUT: a Debian 12 testbed as a new machine: autopkgtest's unshare
# backend makes it from the minimal tarball, and the unpacked source
# tarball (a copy of the source without git history) runs the README's
# first two commands in it as root (scripts/testbeds/fresh).
qa_fresh() {
  qa_from_tarball=yes qa_testbed bookworm "$1" scripts/testbeds/fresh.control || return 1
  # What the testbed's run said of itself: ctest's summary and each step's
  # line.
  LC_ALL=C grep -ahE "^(fresh: |   The server recovered|the README's |[0-9]+% tests passed|Total Test time| *[0-9]+/[0-9]+ Test +#)" \
    "$1/autopkgtest.log" | sed 's/^/  /' || true
}
