#!/usr/bin/env bash
# Minimal Debian trees for building and testing on other releases.
#
# Sourced by the scripts in this folder. The base system of each release is
# built once with mmdebstrap into a pristine tarball kept outside the clone
# (ENCRYPT_PASS_TREE_CACHE, default /var/cache/encrypt_pass-trees); every run
# unpacks a fresh tree from it, so packages are installed anew each time and
# a missing install step shows. The mirrors are the ones this machine's own
# apt sources name, read at run time.

tree_cache=${ENCRYPT_PASS_TREE_CACHE:-/var/cache/encrypt_pass-trees}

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

# The Debian mirror of this machine's apt sources.
debian_mirror() {
  apt_source_uri debian || { echo "no Debian mirror in this machine's apt sources" >&2; return 1; }
}

# tree_sources SUITE: the tree's apt sources: the suite and its updates from
# the Debian mirror, and its security suite from the security mirror that
# this machine's sources name (where they name none, the tree goes without,
# and says so). With tree_release_only set, the suite alone: a tree that
# installs packages of two architectures needs one version of each
# Multi-Arch: same package on both, and the updates and security suites do
# not build every architecture at once (seen: libc6 and libssl3 of
# bookworm-security for amd64 but not yet for s390x).
#
# Unstable (sid) has neither: its tree takes the suite alone, and with
# tree_experimental set, experimental beside it (apt takes nothing from
# experimental unless asked by name, -t experimental).
tree_release_only=${tree_release_only:-}
tree_experimental=${tree_experimental:-}
tree_import=${tree_import:-}
tree_sources() {
  local suite=$1 mirror security
  mirror=$(debian_mirror) || return 1
  if [[ $suite == sid ]]; then
    # unstable's and experimental's Release files are valid for a week after
    # they are made; a mirror that serves a dated snapshot hands them out
    # past that date, and apt refuses them as expired. This tree alone is
    # told not to check that date: its sources line, not the machine's apt.
    printf 'deb [check-valid-until=no] %s sid main\n' "$mirror"
    [[ -z $tree_experimental ]] || printf 'deb [check-valid-until=no] %s experimental main\n' "$mirror"
    return 0
  fi
  if [[ -n $tree_release_only ]]; then
    printf 'deb %s %s main\n' "$mirror" "$suite"
    return 0
  fi
  printf 'deb %s %s main\ndeb %s %s-updates main\n' "$mirror" "$suite" "$mirror" "$suite"
  if security=$(apt_source_uri debian-security); then
    printf 'deb %s %s-security main\n' "$security" "$suite"
  else
    echo "note: this machine's apt sources name no security mirror;" \
         "the $suite tree goes without $suite-security" >&2
  fi
}

# pristine_tarball SUITE: path of the cached base system, made on first use
# by mmdebstrap (minbase) from the release alone, so that it holds one
# version of each package for every architecture: the trees, sbuild and
# piuparts all start from it. It is gzip-compressed, which piuparts needs.
pristine_tarball() {
  local suite=$1 tarball=$tree_cache/$1-minbase.tar.gz
  if [[ ! -s $tarball ]]; then
    ensure_packages mmdebstrap >&2
    local release work
    release=$(tree_release_only=yes tree_experimental= tree_sources "$suite") || return 1
    mkdir -p "$tree_cache"
    work=$(mktemp -d "$tree_cache/.$suite.XXXXXX")
    echo "mmdebstrap $suite (once; cached in $tarball)" >&2
    if ! mmdebstrap --variant=minbase --quiet "$suite" "$work/root.tar.gz" - \
         <<<"$release" >"$work/log" 2>&1; then
      tail -n 30 "$work/log" >&2
      rm -rf "$work"
      return 1
    fi
    mv "$work/root.tar.gz" "$tarball"
    rm -rf "$work"
  fi
  echo "$tarball"
}

# in_tree SUITE COMMAND [LOCALE]: runs COMMAND (a bash script text) as root
# inside a fresh tree of SUITE, in /src, a copy of the source's files (with
# tree_import set, that folder of this machine's at /debs), under
# LOCALE (default C.UTF-8; any other is generated in the tree first). The
# tree gets this machine's resolv.conf and its extra CA certificates, which
# its network may need for TLS, and its apt sources from tree_sources. The
# tree's /proc, /sys and /dev are mounted for the run; on every way out (the
# command ends, fails, or the run is interrupted or terminated) every process
# left in the tree is ended, everything is unmounted and the tree removed. A
# tree that a run killed outright (SIGKILL) left behind is cleared by the next
# run.
in_tree() {
  local suite=$1 command=$2 locale=${3:-C.UTF-8} tarball root status=0 child sources
  tarball=$(pristine_tarball "$suite") || return 1
  sources=$(tree_sources "$suite") || return 1
  clear_stale_trees
  root=$(mktemp -d "${TMPDIR:-/var/tmp}/encrypt_pass-$suite.XXXXXX")
  echo $$ >"$root.owner"
  (
    trap 'tree_cleanup "$root"' EXIT
    trap 'exit 130' INT TERM HUP
    tar -C "$root" -xf "$tarball"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
    # Taken in when the tree installs ca-certificates (its postinst runs
    # update-ca-certificates).
    if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
      mkdir -p "$root/usr/local/share/ca-certificates"
      cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
    fi
    mkdir -p "$root/src" "$tree_cache/$suite-debs"
    tracked_files | tar --null -T - -cf - | tar -C "$root/src" -xf -
    # A folder of this machine's, for packages made outside the tree while
    # it runs (tree_import), read-only.
    if [[ -n $tree_import ]]; then
      mkdir -p "$root/debs"
      mount --bind -o ro "$tree_import" "$root/debs"
    fi
    mount -t proc proc "$root/proc"
    mount -t sysfs -o ro sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --make-rslave "$root/dev"
    # Downloaded packages are kept between runs; each run installs them anew.
    mount --bind "$tree_cache/$suite-debs" "$root/var/cache/apt/archives"
    local env=(/usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
               HOME=/root DEBIAN_FRONTEND=noninteractive ${CI:+CI=$CI})
    if [[ $locale != C.UTF-8 ]]; then
      # Generated first (Debian's locales package makes what
      # /etc/locale.gen names), so that the command's shell starts in it.
      chroot "$root" "${env[@]}" LANG=C.UTF-8 /bin/bash -c "apt-get update -qq &&
        apt-get install -y -qq --no-install-recommends locales >/dev/null &&
        echo '$locale ${locale#*.}' >>/etc/locale.gen && locale-gen >/dev/null" </dev/null
      env+=(LC_ALL="$locale")
      echo "locale of the tree's run: $locale"
    fi
    # In the background, so that a signal reaches the traps at once instead
    # of after the command.
    chroot "$root" "${env[@]}" LANG="$locale" /bin/bash -c "cd /src && $command" </dev/null &
    wait $!
  ) &
  child=$!
  trap 'kill -TERM $child 2>/dev/null' INT TERM HUP
  wait $child || status=$?
  # A signal ends the wait early; the clean-up is still under way.
  while kill -0 "$child" 2>/dev/null; do wait "$child" || status=$?; done
  trap - INT TERM HUP
  return $status
}

tree_cleanup() {
  local root=$1 pid mnt
  for pid in /proc/[0-9]*; do
    [[ $(readlink "$pid/root" 2>/dev/null) == "$root" ]] && kill -9 "${pid#/proc/}" 2>/dev/null
  done
  for mnt in debs var/cache/apt/archives dev sys proc; do
    mountpoint -q "$root/$mnt" && umount -R "$root/$mnt" 2>/dev/null
  done
  # Whatever is still mounted keeps the tree: never delete through a mount.
  if grep -q " $root/" /proc/mounts; then
    echo "left mounted under $root:" >&2; grep " $root/" /proc/mounts >&2
    return 1
  fi
  rm -rf "$root" "$root.owner"
}

# Trees whose run is gone (killed outright, so no clean-up ran).
clear_stale_trees() {
  local owner stale
  for owner in "${TMPDIR:-/var/tmp}"/encrypt_pass-*.owner; do
    [[ -e $owner ]] || continue
    kill -0 "$(cat "$owner")" 2>/dev/null && continue
    stale=${owner%.owner}
    echo "clearing the tree of an earlier run that did not end: $stale"
    tree_cleanup "$stale" || true
  done
}
