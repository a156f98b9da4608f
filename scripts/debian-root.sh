#!/usr/bin/env bash
# Minimal Debian roots, for testing on systems the build machine is not:
# made with debootstrap from the mirror the machine's own apt uses, and kept
# between runs. Sourced by the scripts that hold each root's recipe
# (scripts/sid-root.sh, scripts/bullseye-root.sh); `debian_root_ensure`
# makes a root, or finds it made, and `in_debian_root` runs a command inside
# one.
#
# A root is kept in QUORIN_CI_CACHE (default /var/cache/quorin-ci;
# build/ci-cache when that cannot be written) under a name keyed by this
# file and its recipe's file: changing either makes a new root and removes
# the old. Its maker holds a lock on that name for as long as it runs, so
# that no second run rebuilds the root under it. Needs root and a private
# mount namespace (`unshare --mount`): whatever is mounted inside a root
# goes away with it.

debian_root_log() { echo "debian-root: $*" >&2; }

# The Debian mirror the build machine's own apt uses.
debian_root_mirror() {
  local uri
  uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
    grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | head -n 1 | tr -d ' ')" || true
  echo "${uri:-http://deb.debian.org/debian}"
}

# Fails if anything is mounted at or below $1: removing it would reach into
# what is mounted there.
debian_root_refuse_mounted() {
  if awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mounts; then
    debian_root_log "$1 has file systems mounted in it; not removing it"
    return 1
  fi
}

in_debian_root() { # root, then a command and its arguments, run as root inside it
  local root="$1"
  shift
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    LANG=C.UTF-8)
  local name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!name:-}" ] || env+=("$name=${!name}")
  done
  chroot "$root" /usr/bin/env -i "${env[@]}" "$@"
}

# Makes a root of the Debian release `suite` in `directory`, with the
# packages asked for, then runs `fill directory` (the recipe's own steps,
# with /proc and /dev mounted in the root) and unmounts them again.
debian_root_make() { # directory suite fill package...
  local dir="$1" suite="$2" fill="$3" mirror
  shift 3
  mirror="$(debian_root_mirror)"
  debian_root_log "making $dir ($suite) from $mirror"
  debootstrap --variant=minbase --include=ca-certificates "$suite" "$dir" "$mirror" \
    >"$dir.log" 2>&1 || {
    tail -n 30 "$dir.log" >&2
    return 1
  }
  rm -f "$dir.log"
  # The mirror may serve a snapshot whose Release file is past its date.
  echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99quorin-snapshot"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  [ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$dir/etc/pip.conf"
  # The machine's own certificate authorities (a proxy's, say) for PyPI.
  if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
  fi
  # Its warning about the bundle file it rewrites is expected.
  in_debian_root "$dir" update-ca-certificates >/dev/null 2>&1
  # apt and dpkg want /dev/pts; unmounted before the root is put in place.
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  in_debian_root "$dir" apt-get update -qq
  in_debian_root "$dir" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "$@" >/dev/null
  in_debian_root "$dir" apt-get clean
  "$fill" "$dir"
  umount -R "$dir/dev"
  umount "$dir/proc"
}

# Sets DEBIAN_ROOT to the root named `name` in the cache, made by
# debian_root_make from its recipe in `recipe_file` unless a root of that
# recipe is there already, and keeps the name's lock until the shell ends.
debian_root_ensure() { # name recipe_file suite fill package...
  local name="$1" recipe_file="$2"
  shift 2
  local cache="${QUORIN_CI_CACHE:-/var/cache/quorin-ci}"
  if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache="$ROOT/build/ci-cache"
    mkdir -p "$cache"
  fi
  local key root lock old
  key="$(cat "${BASH_SOURCE[0]}" "$recipe_file" | sha256sum | cut -c1-16)"
  root="$cache/$name-$key"
  DEBIAN_ROOT="$root"
  # Left open on purpose: the lock is held until the shell ends.
  exec {lock}>"$cache/$name.lock"
  flock "$lock"
  if [ -f "$root/.quorin-ready" ]; then
    debian_root_log "reusing $root"
    return
  fi
  local partial="$root.partial"
  debian_root_refuse_mounted "$partial"
  rm -rf "$partial"
  mkdir -p "$partial"
  debian_root_make "$partial" "$@"
  date -u +%FT%TZ >"$partial/.quorin-ready"
  mv "$partial" "$root"
  for old in "$cache/$name"-*; do
    [ "$old" != "$root" ] && [ -e "$old" ] || continue
    debian_root_refuse_mounted "$old"
    rm -rf "$old"
  done
  debian_root_log "made $root"
}
