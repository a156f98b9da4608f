#!/usr/bin/env bash
# A minimal Debian unstable root with the newest CPythons Debian has (3.14
# and 3.15), each in a virtual environment with the test dependencies, for
# testing the wheel where the build machine has no such interpreter.
# Sourced; `sid_root_ensure` makes the root, or finds it made, and sets
# SID_ROOT; `in_sid_root` runs a command inside it.
#
# Making one takes two to three minutes, so it is kept between runs in
# QUORIN_CI_CACHE (default /var/cache/quorin-ci; build/ci-cache when that
# cannot be written), under a name keyed by this file's contents: changing
# the recipe below makes a new root and removes the old. The caller holds a
# lock on the cache for as long as it runs, so that no second run rebuilds
# the root under it. Needs root and a private mount namespace (`unshare
# --mount`): whatever is mounted inside the root goes away with it.

SID_ROOT_PYTHONS=(3.14 3.15)
# What the module and package tests import. Wheels only: the root has no
# compiler, and a package without a wheel for these interpreters should fail
# here loudly rather than be built from source. pyspark is left out: Spark
# also needs a Java runtime, and its recipes run on the build machine.
SID_ROOT_PIP_PACKAGES=(pytest hypothesis mypy tqdm "dask[bag]" distributed pyarrow pandas
  polars datasets)

sid_root_log() { echo "sid-root: $*" >&2; }

# The Debian mirror the build machine's own apt uses.
sid_root_mirror() {
  local uri
  uri="$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v '^[[:space:]]*#' |
    grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | head -n 1 | tr -d ' ')" || true
  echo "${uri:-http://deb.debian.org/debian}"
}

# Fails if anything is mounted at or below $1: removing it would reach into
# what is mounted there.
sid_root_refuse_mounted() {
  if awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { found = 1 } END { exit !found }' \
    /proc/self/mounts; then
    sid_root_log "$1 has file systems mounted in it; not removing it"
    return 1
  fi
}

in_sid_root() { # command and arguments, run as root inside SID_ROOT
  local env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    LANG=C.UTF-8)
  local name
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!name:-}" ] || env+=("$name=${!name}")
  done
  chroot "$SID_ROOT" /usr/bin/env -i "${env[@]}" "$@"
}

sid_root_make() { # directory
  local dir="$1" mirror version
  mirror="$(sid_root_mirror)"
  sid_root_log "making $dir from $mirror"
  debootstrap --variant=minbase --include=ca-certificates sid "$dir" "$mirror" \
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
  SID_ROOT="$dir"
  # Its warning about the bundle file it rewrites is expected.
  in_sid_root update-ca-certificates >/dev/null 2>&1
  # apt and dpkg want /dev/pts; unmounted before the root is put in place.
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  local packages=()
  for version in "${SID_ROOT_PYTHONS[@]}"; do
    packages+=("python$version" "python$version-venv")
  done
  in_sid_root apt-get update -qq
  in_sid_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${packages[@]}" >/dev/null
  in_sid_root apt-get clean
  for version in "${SID_ROOT_PYTHONS[@]}"; do
    in_sid_root "python$version" -m venv "/opt/venv$version"
    in_sid_root "/opt/venv$version/bin/pip" install -q --no-cache-dir \
      --disable-pip-version-check --only-binary=:all: "${SID_ROOT_PIP_PACKAGES[@]}"
  done
  umount -R "$dir/dev"
  umount "$dir/proc"
}

sid_root_ensure() {
  local cache="${QUORIN_CI_CACHE:-/var/cache/quorin-ci}"
  if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache="$ROOT/build/ci-cache"
    mkdir -p "$cache"
  fi
  local key root
  key="$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)"
  root="$cache/sid-root-$key"
  SID_ROOT="$root"
  exec {SID_ROOT_LOCK}>"$cache/sid-root.lock"
  flock "$SID_ROOT_LOCK"
  if [ -f "$SID_ROOT/.quorin-ready" ]; then
    sid_root_log "reusing $SID_ROOT"
    return
  fi
  local partial="$SID_ROOT.partial" old
  sid_root_refuse_mounted "$partial"
  rm -rf "$partial"
  mkdir -p "$partial"
  sid_root_make "$partial"
  date -u +%FT%TZ >"$partial/.quorin-ready"
  mv "$partial" "$root"
  SID_ROOT="$root"
  for old in "$cache"/sid-root-*; do
    [ "$old" != "$root" ] && [ -e "$old" ] || continue
    sid_root_refuse_mounted "$old"
    rm -rf "$old"
  done
  sid_root_log "made $SID_ROOT"
}
