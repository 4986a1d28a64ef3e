#!/usr/bin/env bash
# Debian's own QA on the packages, as Debian's CI runs it for a package:
#   sbuild    builds them as a buildd does: in unshare mode, from the
#             release's pristine tarball, as an unprivileged user, the build
#             without network and its dependencies from debian/control alone;
#             the test suite runs in the build (nocheck aside), and lintian of
#             that release runs in the same chroot: an error or a warning
#             fails the build;
#   blhc      on sbuild's log, in its default mode: any finding fails;
#   piuparts  install, remove and purge in a clean tree, and an upgrade from
#             release 1.1.0's packages, built the same way from the commit
#             that set that version in debian/changelog.
# Sourced by scripts/test.sh, on this machine as root (piuparts chroots);
# sbuild runs as the build user. reprotest and autopkgtest run inside the
# stage's tree (scripts/package.sh).

qa_user=encrypt-pass-build
# Three tags that report how this one source is built for every release,
# not a fault of the package: sbuild writes the release it builds for into
# the .changes, while debian/changelog names unstable, as a package meant for
# upload does (the first two); and the source states the Standards-Version
# of the newest release, which an older release's lintian does not know yet
# (Debian 11's knows 4.5.1), as a backport's does.
lintian_local_build="--suppress-tags changelog-distribution-does-not-match-changes-file,distribution-and-changes-mismatch,newer-standards-version"

# qa_build_user: the unprivileged build user, with subordinate ids for the
# user namespace of sbuild's unshare mode. A machine whose kernel refuses
# that user a namespace cannot build this way: the stage fails and says so.
qa_build_user() {
  ensure_packages sbuild mmdebstrap uidmap dpkg-dev
  if ! id "$qa_user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$qa_user"
  fi
  if ! grep -q "^$qa_user:" /etc/subuid 2>/dev/null || ! grep -q "^$qa_user:" /etc/subgid 2>/dev/null; then
    # usermod adds ranges only to files that exist.
    touch /etc/subuid /etc/subgid
    usermod --add-subuids 1065536-1131071 --add-subgids 1065536-1131071 "$qa_user"
  fi
  if ! runuser -u "$qa_user" -- unshare --user --map-root-user true 2>/dev/null; then
    echo "FAIL: user namespaces are not available to $qa_user here (sbuild's unshare mode needs them)"
    return 1
  fi
}

# qa_source_package COMMIT|- DIR: the source package (.dsc) of COMMIT, or
# of the working files for -, made in DIR; prints the .dsc's path.
qa_source_package() {
  local commit=$1 dir=$2 version tree
  tree=$(mktemp -d "$dir/tree.XXXXXX")
  if [[ $commit == - ]]; then
    tracked_files | tar --null -T - -cf - | tar -C "$tree" -xf -
  else
    git archive "$commit" | tar -C "$tree" -xf -
  fi
  version=$(cd "$tree" && dpkg-parsechangelog -S Version)
  mv "$tree" "$dir/encrypt-pass-$version"
  (cd "$dir" && dpkg-source -b "encrypt-pass-$version" >/dev/null)
  rm -rf "$dir/encrypt-pass-$version"
  echo "$dir/encrypt-pass_$version.dsc"
}

# qa_sbuild SUITE DSC OUT [SBUILD ARGS...]: the binary packages of DSC,
# built by sbuild for SUITE into OUT, with lintian unless qa_lintian is
# empty; qa_log is then the build's log. Extra apt sources of the release
# (its updates and security suites, or experimental) come from tree_sources.
qa_lintian=yes
qa_sbuild() {
  local suite=$1 dsc=$2 out=$3; shift 3
  local tarball line extra=() status=0 lintian=(--no-run-lintian)
  [[ -z $qa_lintian ]] ||
    lintian=(--run-lintian "--lintian-opts=--fail-on error,warning --display-info $lintian_local_build")
  tarball=$(pristine_tarball "$suite") || return 1
  while read -r line; do
    [[ -n $line ]] && extra+=(--extra-repository="$line")
  done < <(tree_sources "$suite" | tail -n +2)
  mkdir -p "$out"
  chown -R "$qa_user:" "$out" "$(dirname "$dsc")"
  # lintian's warnings fail the build; lintian_require_success has no
  # command-line option, so it goes in a configuration file of the run's.
  printf '$lintian_require_success = 1;\n1;\n' >"$out/sbuild.conf"
  (cd "$out" && runuser -u "$qa_user" -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
     HOME="$(getent passwd "$qa_user" | cut -d: -f6)" SBUILD_CONFIG="$out/sbuild.conf" LC_ALL=C.UTF-8 \
     ${DEB_BUILD_OPTIONS:+DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} \
     sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$suite" --arch-all \
       --no-run-piuparts --no-run-autopkgtest "${lintian[@]}" \
       "${extra[@]}" "$@" "$dsc" >"$out/sbuild.out" 2>&1) || status=$?
  # sbuild's log (the link without a time stamp): its summary, and
  # lintian's findings.
  qa_log=$(ls "$out"/*.build 2>/dev/null | grep -v -- '-[0-9T:-]*Z\.build$' | head -n 1)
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
  ensure_packages blhc
  local findings status=0
  findings=$(LC_ALL=C blhc "$1" 2>&1) || status=$?
  if [[ $status -ne 0 || -n $findings ]]; then
    echo "$findings"
    echo "FAIL: blhc reports the build log's flags (exit $status)"
    return 1
  fi
  echo "blhc: clean"
}

# qa_piuparts SUITE OLD_DIR DEB...: piuparts on the packages, in a tree of
# the release's pristine tarball with the release's sources (tree_sources)
# and OLD_DIR, 1.1.0's packages, as a repository that apt sees: install and
# purge; then install 1.1.0 with apt, upgrade to DEB... and purge.
qa_piuparts() {
  local suite=$1 old=$2; shift 2
  ensure_packages piuparts dpkg-dev
  local tarball base log status=0
  tarball=$(pristine_tarball "$suite") || return 1
  (cd "$old" && dpkg-scanpackages --multiversion . /dev/null 2>/dev/null >Packages)
  base=$(mktemp -d "${TMPDIR:-/var/tmp}/encrypt_pass-piuparts.XXXXXX")
  tar -C "$base" -xf "$tarball"
  { tree_sources "$suite"; echo "deb [trusted=yes] file://$old ./"; } >"$base/etc/apt/sources.list"
  log=$(mktemp)
  # /var/cache/debconf/tmp.ci/ is debconf's own scratch folder, left by the
  # debconf of unstable (seen there), which piuparts 1.1.7 (Debian 12's)
  # does not know to ignore; it belongs to no package of ours.
  piuparts --existing-chroot="$base" --distribution="$suite" --keep-sources-list \
    --ignore=/var/cache/debconf/tmp.ci/ --bindmount="$old" "$@" >"$log" 2>&1 || status=$?
  rm -rf "$base"
  # Its verdicts; both tests must have run and passed: install and purge,
  # and the upgrade from 1.1.0.
  grep -E '(PASS|FAIL|SKIP): |Can.t test upgrade' "$log" | sed 's/^[0-9m.]*s [A-Z]*: //'
  if [[ $status -ne 0 ]] || ! grep -q 'PASS: Installation and purging test' "$log" ||
     ! grep -q 'PASS: Installation, upgrade and purging tests' "$log"; then
    grep -E 'ERROR|FAIL' "$log" | tail -n 40
    echo "FAIL: piuparts (exit $status; its log: $log)"
    return 1
  fi
  rm -f "$log"
}

# qa_release SUITE OUT [SBUILD ARGS...]: every step above for SUITE: the
# packages land in OUT/new, 1.1.0's in OUT/old; times for each step.
qa_release() {
  local suite=$1 out=$2; shift 2
  local start dsc old_commit
  qa_build_user || return 1
  rm -rf "$out" && mkdir -p "$out/src" "$out/new" "$out/old"
  start=$SECONDS
  echo "-- sbuild (unshare mode, as $qa_user, no network in the build): the packages, the test suite, lintian"
  dsc=$(qa_source_package - "$out/src") || return 1
  qa_sbuild "$suite" "$dsc" "$out/new" "$@" || return 1
  qa_ctest_report "$qa_log" || return 1
  echo "sbuild: successful in $((SECONDS - start))s"
  echo "-- blhc (default mode) on sbuild's log"
  qa_blhc "$qa_log" || return 1
  echo "-- the packages of 1.1.0, for piuparts' upgrade test (sbuild, nocheck)"
  start=$SECONDS
  # They never change: built once for each release (and OpenSSL), from the
  # commit that set 1.1.0 in debian/changelog, and kept beside the release's
  # tarball.
  local kept=$tree_cache/old-packages/$suite${tree_experimental:+-experimental}-1.1.0
  if compgen -G "$kept/*.deb" >/dev/null; then
    cp "$kept"/*.deb "$out/old/"
    echo "1.1.0: the packages built before, from $kept"
  else
    old_commit=$(git log --format=%H --reverse -S'encrypt-pass (1.1.0)' -- debian/changelog | head -n 1)
    if [[ -z $old_commit ]]; then
      echo "FAIL: no commit here set 1.1.0 in debian/changelog (a shallow clone?)"; return 1
    fi
    dsc=$(qa_source_package "$old_commit" "$out/src") || return 1
    DEB_BUILD_OPTIONS=nocheck qa_lintian= qa_sbuild "$suite" "$dsc" "$out/old" --profiles=nocheck "$@" ||
      return 1
    mkdir -p "$kept.tmp" && cp "$out"/old/*.deb "$kept.tmp/" && rm -rf "$kept" && mv "$kept.tmp" "$kept"
    echo "1.1.0 (commit ${old_commit:0:12}) built in $((SECONDS - start))s"
  fi
  start=$SECONDS
  echo "-- piuparts: install, remove, purge; upgrade from 1.1.0"
  qa_piuparts "$suite" "$out/old" "$out"/new/*.deb || return 1
  echo "piuparts: PASS in $((SECONDS - start))s"
}
