# shellcheck shell=bash
# Sourced by the scripts in this folder: installs the Debian packages that a
# step needs when they are missing, and nothing when they are all present.
ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  # Without root or sudo nothing can be installed: say what root must run,
  # before any other work, instead of failing half-way.
  if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
    {
      echo "error: these Debian packages are missing, and installing them needs root:"
      echo "  ${missing[*]}"
      echo "As root, run:"
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      echo "then run $0 again as this user."
    } >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt_update
  local log
  log=$(mktemp)
  if ! DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
       "${missing[@]}" </dev/null >"$log" 2>&1; then
    tail -n 40 "$log"; rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Once per run of a script: the package lists, fresh.
apt_updated=
apt_update() {
  [[ -n $apt_updated ]] && return 0
  DEBIAN_FRONTEND=noninteractive as_root apt-get update -qq </dev/null
  apt_updated=yes
}

# first_available PKG...: the first of the named packages that this release
# has, or nothing.
first_available() {
  local pkg
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || apt_update
  for pkg in "$@"; do
    # Whole output first: grep -q would close the pipe early, and under
    # pipefail apt-cache's SIGPIPE would read as "not available".
    if [[ $(LC_ALL=C apt-cache policy "$pkg" 2>/dev/null) == *"Candidate: "[^\(]* ]]; then
      echo "$pkg"
      return 0
    fi
  done
}

# candidate_version PKG: the version apt would install, or nothing.
candidate_version() {
  compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || apt_update
  LC_ALL=C apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: \([^(].*\)$/\1/p'
}

# The source's files, NUL-separated: what git tracks, or, in a copy made from
# them (an autopkgtest testbed's copy of the source, a source tarball), every
# file but build output.
tracked_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z
  else
    find . \( -path ./build -o -path ./.git -o -name node_modules -o -name __pycache__ -o -name target \
           -o -path './obj-*' \) -prune \
      -o -type f -print0
  fi
}

# header_version DIR: the version the public header of the source at DIR
# states, the one version number of a release.
header_version() {
  sed -n 's/^#define ENCRYPT_PASS_VERSION_STRING "\(.*\)"$/\1/p' "$1/include/encrypt_pass.h"
}

# source_tarball FILE: the committed tree (git archive of HEAD) as a
# release's source tarball, its files under encrypt_pass-VERSION/, gzip
# without a name or a time in it: the same commit makes the same bytes.
# Without git history (a copy, a tarball itself) it says so and fails.
source_tarball() {
  local top version
  top=$(git rev-parse --show-toplevel 2>/dev/null) ||
    { echo "no source tarball here: a copy without git history (it is made from a commit)" >&2; return 1; }
  version=$(header_version "$top")
  git -C "$top" archive --format=tar --prefix="encrypt_pass-$version/" HEAD | gzip -n -9 >"$1"
}

# source_stamp: the commit the working files are, with "+changes" where
# they differ from it; nothing without git history.
source_stamp() {
  local commit
  commit=$(git rev-parse HEAD 2>/dev/null) || return 0
  if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
    echo "$commit+changes"
  else
    echo "$commit"
  fi
}

# copy_source DIR: the source's files (tracked_files) copied into DIR.
copy_source() {
  tracked_files | tar --null -T - -cf - | tar -C "$1" -xf -
}

# Build jobs: CMake's own CMAKE_BUILD_PARALLEL_LEVEL where a run shares the
# machine (scripts/test.sh sets it), else every core.
njobs() { echo "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"; }
