#!/usr/bin/env bash
# Makes a release's files from a checkout into one folder (dist/ by
# default); it needs the network only for what it installs and the Debian
# stages it runs where their packages are not built yet:
#   encrypt_pass-VERSION.tar.gz  the library's source, the committed tree
#             (git archive of HEAD), tests included: it builds, tests and
#             installs with CMake alone, without git or network
#   python/encrypt_pass-VERSION-py3-none-any.whl, python/encrypt_pass-VERSION.tar.gz
#             the wheel and the sdist (python3 -m build --no-isolation, with
#             Debian's Python and setuptools 61 or newer: Debian 12 and later)
#   encrypt-pass-VERSION.tgz     the npm tarball (npm pack)
#   encrypt_pass-VERSION.crate   the crate (cargo package --offline, which
#             builds it against the library: ENCRYPT_PASS_LIB_DIR, or the
#             installed one through pkg-config, or one built here)
#   encrypt-pass-VERSION.jar, encrypt-pass-VERSION.pom
#             the jar (Java 11's bytecode, module name encryptpass) and its POM
#   debian/    an apt repository of the Debian packages of every release and
#             architecture, a suite for each release (bullseye, bookworm,
#             trixie, sid; arm64 and s390x in bookworm), made by
#             apt-ftparchive from the packages that the run's sbuild steps
#             built from this commit (~encrypt-pass-build/work/STAGE/new),
#             with each release's source package (deb-src: its
#             .orig.tar.gz is the source tarball above, byte for byte),
#             its InRelease
#             signed by the key below; a stage whose packages are not there
#             is run first (scripts/test.sh STAGE)
#   SHA256SUMS  the SHA-256 of every file above but debian/'s (the
#             repository is signed by itself), and SHA256SUMS.asc its
#             detached OpenPGP signature, with encrypt_pass.gpg the public
#             key that verifies it (docs/install.md has the one command).
#             The key is the maintainer's: the secret key in gpg's keyring
#             (GNUPGHOME, or gpg's own default), ENCRYPT_PASS_SIGNING_KEY
#             saying which where it holds more than one; or the armored
#             secret key in the file ENCRYPT_PASS_SIGNING_KEY_FILE. Without
#             one the files are left unsigned, and it says so. With --only
#             there is no SHA256SUMS: it covers a whole release.
# The CHANGELOG's newest release and the tag on HEAD, where there is one,
# must be the header's version, or it stops before it makes anything.
# Each package's README says how to install its file. Installs the Debian
# packages it needs where their commands are missing.
# Usage: scripts/dist.sh [--only source|python|node|rust|java|debian]... [DIR]
set -euo pipefail
export LC_ALL=C
src=$(cd "$(dirname "$0")/.." && pwd)
source "$src/scripts/common.sh"
languages=() out=
usage() { echo "usage: $0 [--only source|python|node|rust|java|debian]... [DIR]" >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --only) [[ $# -ge 2 ]] || usage
            languages+=("$2"); shift 2 ;;
    -*) usage ;;
    *) out=$1; shift ;;
  esac
done
whole=
[[ ${#languages[@]} -gt 0 ]] || { languages=(source python node rust java debian); whole=yes; }
out=${out:-$src/dist}
version=$(header_version "$src")
for lang in "${languages[@]}"; do
  case $lang in
    source|python|node|rust|java|debian) ;;
    *) echo "unknown language: $lang" >&2; exit 2 ;;
  esac
done

# The version a release says it is, in each place that says it.
released=$(sed -n 's/^## \([0-9][^ ]*\) (.*/\1/p' "$src/CHANGELOG.md" | head -n 1)
[[ $released == "$version" ]] ||
  { echo "error: the CHANGELOG's newest release is '$released', the header's version $version" >&2; exit 1; }
# Every tag on HEAD that names a version names this one.
while read -r tag; do
  [[ $tag =~ ^v?[0-9] && ${tag#v} != "$version" ]] || continue
  echo "error: HEAD's tag $tag is not the header's version $version" >&2
  exit 1
done < <(git -C "$src" tag --points-at HEAD 2>/dev/null)
# A whole release goes into a folder of its own: files of an earlier run
# left beside it would stand unsigned beside the signed sums.
if [[ -n $whole && -d $out ]] && [[ -n $(ls -A "$out") ]]; then
  echo "error: $out is not empty: a release's files go into an empty folder (remove it, or name another)" >&2
  exit 1
fi
if [[ -n $whole ]] && LC_ALL=C grep -q '^## Unreleased' "$src/CHANGELOG.md"; then
  echo "note: the CHANGELOG has unreleased changes above $version: these files are a snapshot of HEAD" >&2
fi
# A folder made here and left empty by a stop is taken away again.
created=
[[ -d $out ]] || created=yes
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"; [[ -z $created ]] || rmdir "$out" 2>/dev/null || true' EXIT

# The files are made from the commit, as the source tarball is: what the
# working files change, and files git does not track, are in none of them.
# A copy without git history (a release's source tarball) is a commit's
# files already.
tree=$src
if git -C "$src" rev-parse HEAD >/dev/null 2>&1; then
  tree=$work/tree
  mkdir "$tree"
  git -C "$src" archive HEAD | tar -C "$tree" -xf -
  [[ -z $(git -C "$src" status --porcelain 2>/dev/null) ]] ||
    echo "note: the working files differ from HEAD (or hold untracked files): the files are HEAD's" >&2
fi

# What the languages asked for need, where their commands are missing.
needed=()
for lang in "${languages[@]}"; do
  case $lang in
    source) ;;
    debian) command -v apt-ftparchive >/dev/null || needed+=(apt-utils)
            command -v gpg >/dev/null || needed+=(gpg) ;;
    python) /usr/bin/python3 -c 'import build, setuptools, wheel' 2>/dev/null ||
              needed+=(python3-build python3-setuptools python3-wheel) ;;
    node) command -v npm >/dev/null || needed+=(nodejs npm) ;;
    # cargo checks the crate by building it, and its build links the
    # library: one given, one installed, or one built here with CMake.
    rust) command -v cargo >/dev/null || needed+=(cargo rustc)
          needed+=(cmake make g++ libssl-dev pkgconf) ;;
    java) command -v javac >/dev/null || needed+=(default-jdk-headless)
          [[ -e ${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar} ]] || needed+=(libjna-java) ;;
  esac
done
# What it installs is said on stderr: stdout lists the files made.
[[ ${#needed[@]} -eq 0 ]] || ensure_packages "${needed[@]}" >&2

# The maintainer's key: a key file of its own in a keyring made for it, or
# gpg's keyring as it is. signing is set where there is one.
gpg=(gpg --batch --quiet)
if [[ -n ${ENCRYPT_PASS_SIGNING_KEY_FILE:-} ]]; then
  gpg+=(--homedir "$work/gnupg")
  mkdir -m 0700 "$work/gnupg"
  "${gpg[@]}" --import "$ENCRYPT_PASS_SIGNING_KEY_FILE"
fi
[[ -z ${ENCRYPT_PASS_SIGNING_KEY:-} ]] || gpg+=(--local-user "$ENCRYPT_PASS_SIGNING_KEY")
signing=
if command -v gpg >/dev/null &&
   [[ -n $("${gpg[@]}" --list-secret-keys ${ENCRYPT_PASS_SIGNING_KEY:+"$ENCRYPT_PASS_SIGNING_KEY"} 2>/dev/null) ]]; then
  signing=yes
elif [[ -n ${ENCRYPT_PASS_SIGNING_KEY:-}${ENCRYPT_PASS_SIGNING_KEY_FILE:-} ]]; then
  # A key asked for by name or file, and not found: no unsigned release.
  echo "error: no secret key ${ENCRYPT_PASS_SIGNING_KEY:-in $ENCRYPT_PASS_SIGNING_KEY_FILE} to sign with" >&2
  exit 1
fi

dist_source() {
  (cd "$src" && source_tarball "$out/encrypt_pass-$version.tar.gz")
  echo "$out/encrypt_pass-$version.tar.gz"
}

dist_python() {
  # A copy: setuptools writes its build folders beside the sources. A
  # folder of their own: the sdist's name is the source tarball's.
  cp -a "$tree/bindings/python" "$work/python"
  rm -rf "$work/python/tests"
  /usr/bin/python3 -m build --no-isolation --sdist --wheel --outdir "$out/python" "$work/python" \
    >"$work/python-build.log" 2>&1 || { cat "$work/python-build.log"; exit 1; }
  echo "$out/python/encrypt_pass-$version-py3-none-any.whl"
  echo "$out/python/encrypt_pass-$version.tar.gz"
}

dist_node() {
  (cd "$out" && npm pack --silent "$tree/bindings/node" >/dev/null)
  echo "$out/encrypt-pass-$version.tgz"
}

dist_rust() {
  # cargo verifies the crate by building it, which links the library.
  if [[ -z ${ENCRYPT_PASS_LIB_DIR:-} ]] && ! pkg-config --exists encrypt_pass 2>/dev/null; then
    cmake -S "$tree" -B "$work/library" -DBUILD_TESTING=OFF -DENCRYPT_PASS_BENCH=OFF \
      -DENCRYPT_PASS_CLI=OFF >/dev/null
    cmake --build "$work/library" -j "$(nproc)" >/dev/null
    export ENCRYPT_PASS_LIB_DIR=$work/library
  fi
  CARGO_TARGET_DIR=$work/rust cargo package --offline --quiet --allow-dirty \
    --manifest-path "$tree/bindings/rust/Cargo.toml" >/dev/null
  cp "$work/rust/package/encrypt_pass-$version.crate" "$out/"
  echo "$out/encrypt_pass-$version.crate"
}

dist_java() {
  bash "$tree/bindings/java/build-jar.sh" "$out/encrypt-pass-$version.jar" "$work/java" \
    "${ENCRYPT_PASS_JNA_JAR:-/usr/share/java/jna.jar}" >&2
  cp "$tree/bindings/java/pom.xml" "$out/encrypt-pass-$version.pom"
  echo "$out/encrypt-pass-$version.jar"
  echo "$out/encrypt-pass-$version.pom"
}

# The Debian packages: each stage's, the run's sbuild results of this very
# commit, into one repository.
deb_stages=(debian11:bullseye debian12:bookworm debian13:trixie unstable:sid arm64:bookworm s390x:bookworm)
# qa_user: the build user, in whose work folder each stage leaves them.
source "$src/scripts/debian_qa.sh"
# stage_packages STAGE: its packages' folder, where they are of HEAD and
# every step of the stage passed on them (each step marks its pass in
# STAGE/passed, and the stage's source step empties the folder): the
# steps a run of the stages takes, listed once (stage_steps_listed).
stage_packages() {
  local dir step
  dir=$(getent passwd "$qa_user" | cut -d: -f6)/work/$1
  [[ $(cat "$dir/src/source-commit" 2>/dev/null) == "$(git -C "$src" rev-parse HEAD)" ]] &&
    compgen -G "$dir/new/*.deb" >/dev/null || return 1
  while read -r step; do
    [[ -e $dir/passed/${step//\//-} ]] || return 1
  done < <(sed -n "s|^$1/||p" <<<"$stage_steps_listed" | grep -v '/remove$')
  echo "$dir/new"
}
dist_debian() {
  git -C "$src" rev-parse HEAD >/dev/null 2>&1 ||
    { echo "error: the packages are checked against a commit: a copy without git history" >&2; exit 1; }
  local entry missing=()
  stage_steps_listed=$(cd "$src" && bash scripts/test.sh --list "${deb_stages[@]%%:*}")
  for entry in "${deb_stages[@]}"; do
    stage_packages "${entry%%:*}" >/dev/null || missing+=("${entry%%:*}")
  done
  if [[ ${#missing[@]} -gt 0 ]]; then
    echo "the packages of ${missing[*]} are not built and tested from HEAD here: bash scripts/test.sh ${missing[*]}" >&2
    (cd "$src" && bash scripts/test.sh "${missing[@]}") >&2
    for entry in "${missing[@]}"; do
      stage_packages "$entry" >/dev/null || { echo "error: still no packages of $entry" >&2; exit 1; }
    done
  fi
  local repo=$out/debian suite dir deb arch archs
  rm -rf "$repo"
  for entry in "${deb_stages[@]}"; do
    suite=${entry#*:}
    dir=$(stage_packages "${entry%%:*}")
    mkdir -p "$repo/pool/$suite"
    for deb in "$dir"/*.deb; do
      # Debug symbols belong to a debug archive, not this one.
      [[ $deb == *-dbgsym_* ]] || cp "$deb" "$repo/pool/$suite/"
    done
    # The release's source package, from the suite's first stage, its
    # native build: a cross build's is the same source.
    if ! compgen -G "$repo/pool/$suite/*.dsc" >/dev/null; then
      cp "$dir"/../src/*.dsc "$dir"/../src/*.orig.tar.* "$dir"/../src/*.debian.tar.* "$repo/pool/$suite/"
    fi
  done
  local suites
  suites=$(printf '%s\n' "${deb_stages[@]#*:}" | awk '!seen[$0]++')
  for suite in $suites; do
    archs=$(for deb in "$repo/pool/$suite"/*.deb; do dpkg-deb -f "$deb" Architecture; done |
            grep -vx all | sort -u | tr '\n' ' ')
    archs=${archs% }
    for arch in $archs; do
      mkdir -p "$repo/dists/$suite/main/binary-$arch"
      (cd "$repo" && apt-ftparchive --arch "$arch" packages "pool/$suite") \
        >"$repo/dists/$suite/main/binary-$arch/Packages"
      gzip -9nk "$repo/dists/$suite/main/binary-$arch/Packages"
    done
    mkdir -p "$repo/dists/$suite/main/source"
    (cd "$repo" && apt-ftparchive sources "pool/$suite") >"$repo/dists/$suite/main/source/Sources"
    gzip -9nk "$repo/dists/$suite/main/source/Sources"
    (cd "$repo/dists/$suite" &&
     apt-ftparchive -o APT::FTPArchive::Release::Origin=encrypt_pass \
       -o APT::FTPArchive::Release::Label=encrypt_pass -o "APT::FTPArchive::Release::Suite=$suite" \
       -o "APT::FTPArchive::Release::Codename=$suite" -o "APT::FTPArchive::Release::Architectures=$archs" \
       -o APT::FTPArchive::Release::Components=main \
       -o "APT::FTPArchive::Release::Description=encrypt_pass $version for Debian $suite" \
       release . >"$work/Release" && mv "$work/Release" Release)
    if [[ -n $signing ]]; then
      "${gpg[@]}" --clearsign --output "$repo/dists/$suite/InRelease" "$repo/dists/$suite/Release"
      "${gpg[@]}" --armor --detach-sign --output "$repo/dists/$suite/Release.gpg" "$repo/dists/$suite/Release"
    fi
    echo "$repo/dists/$suite/Release"
  done
  [[ -n $signing ]] ||
    echo "note: the repository is unsigned: apt takes it only with trusted=yes, which no user should write" >&2
}

made=()
for lang in "${languages[@]}"; do
  "dist_$lang" >"$work/$lang.files"
  while read -r file; do
    [[ -f $file ]] || { echo "FAIL: $lang: no $file" >&2; exit 1; }
    echo "$file"
    [[ $lang == debian ]] || made+=("${file#"$out"/}")
  done <"$work/$lang.files"
done
[[ -n $whole ]] || exit 0

# The source packages' upstream tarball is the release's, byte for byte.
for orig in "$out"/debian/pool/*/encrypt-pass_"$version".orig.tar.gz; do
  cmp -s "$orig" "$out/encrypt_pass-$version.tar.gz" ||
    { echo "FAIL: ${orig#"$out"/} is not encrypt_pass-$version.tar.gz" >&2; exit 1; }
done

(cd "$out" && sha256sum "${made[@]}") >"$out/SHA256SUMS"
echo "$out/SHA256SUMS"
rm -f "$out/SHA256SUMS.asc" "$out/encrypt_pass.gpg"
if [[ -n $signing ]]; then
  "${gpg[@]}" --armor --detach-sign --output "$out/SHA256SUMS.asc" "$out/SHA256SUMS"
  # The public key of the key that signed, for gpgv --keyring.
  signer=$(LC_ALL=C "${gpg[@]}" --status-fd 1 --verify "$out/SHA256SUMS.asc" "$out/SHA256SUMS" 2>/dev/null |
           sed -n 's/^\[GNUPG:\] VALIDSIG \([0-9A-F]*\) .*/\1/p')
  [[ -n $signer ]] || { echo "FAIL: the signature does not verify" >&2; exit 1; }
  "${gpg[@]}" --export "$signer" >"$out/encrypt_pass.gpg"
  # For the release notes: the primary key's fingerprint, as a user's
  # gpg --show-keys encrypt_pass.gpg prints it.
  fingerprint=$("${gpg[@]}" --show-keys --with-colons "$out/encrypt_pass.gpg" | awk -F: '$1 == "fpr" {print $10; exit}')
  [[ -n $fingerprint ]] || { echo "FAIL: no fingerprint in $out/encrypt_pass.gpg" >&2; exit 1; }
  echo "signing key fingerprint: $fingerprint" >&2
  echo "$out/SHA256SUMS.asc"
  echo "$out/encrypt_pass.gpg"
else
  echo "note: $out is unsigned: no secret key in gpg's keyring and no ENCRYPT_PASS_SIGNING_KEY_FILE" >&2
fi
