#!/usr/bin/env bash
# A minimal Debian 11 ("bullseye") root, where a user of an older system
# installs the manylinux wheel: glibc 2.31, Debian's own CPython 3.9 and its
# pip, no compiler; a virtual environment with the test tools and the
# package's own dependency on that CPython (tomli). Sourced after
# scripts/sid-root.sh, whose helpers it shares; `bullseye_root_ensure` makes
# the root, or finds it made, and sets BULLSEYE_ROOT; `in_bullseye_root`
# runs a command inside it.
#
# Kept between runs in QUORIN_CI_CACHE like the unstable root, under a name
# keyed by this file's contents, and made under the same kind of lock. Needs
# root and a private mount namespace (`unshare --mount`).

BULLSEYE_ROOT_APT=(python3 python3-venv)
# Wheels only: there is no compiler to build anything with.
BULLSEYE_ROOT_PIP=(pytest hypothesis "tomli>=1.1")

in_bullseye_root() { SID_ROOT="$BULLSEYE_ROOT" in_sid_root "$@"; }

bullseye_root_make() { # directory
  local dir="$1" mirror
  mirror="$(sid_root_mirror)"
  sid_root_log "making $dir from $mirror"
  debootstrap --variant=minbase --include=ca-certificates bullseye "$dir" "$mirror" \
    >"$dir.log" 2>&1 || {
    tail -n 30 "$dir.log" >&2
    return 1
  }
  rm -f "$dir.log"
  echo 'Acquire::Check-Valid-Until "false";' >"$dir/etc/apt/apt.conf.d/99quorin-snapshot"
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  [ ! -f /etc/pip.conf ] || cp /etc/pip.conf "$dir/etc/pip.conf"
  if compgen -G '/usr/local/share/ca-certificates/*' >/dev/null; then
    mkdir -p "$dir/usr/local/share/ca-certificates"
    cp -r /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/"
  fi
  BULLSEYE_ROOT="$dir"
  in_bullseye_root update-ca-certificates >/dev/null 2>&1
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  in_bullseye_root apt-get update -qq
  in_bullseye_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${BULLSEYE_ROOT_APT[@]}" >/dev/null
  in_bullseye_root apt-get clean
  # Debian 11's own pip (20.3), as a user there has it.
  in_bullseye_root python3 -m venv /opt/venv
  in_bullseye_root /opt/venv/bin/pip install -q --no-cache-dir --disable-pip-version-check \
    --only-binary=:all: "${BULLSEYE_ROOT_PIP[@]}"
  umount -R "$dir/dev"
  umount "$dir/proc"
}

bullseye_root_ensure() {
  local cache="${QUORIN_CI_CACHE:-/var/cache/quorin-ci}"
  if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
    cache="$ROOT/build/ci-cache"
    mkdir -p "$cache"
  fi
  local key root old
  key="$(sha256sum "${BASH_SOURCE[0]}" | cut -c1-16)"
  root="$cache/bullseye-root-$key"
  BULLSEYE_ROOT="$root"
  exec {BULLSEYE_ROOT_LOCK}>"$cache/bullseye-root.lock"
  flock "$BULLSEYE_ROOT_LOCK"
  if [ -f "$root/.quorin-ready" ]; then
    sid_root_log "reusing $root"
    return
  fi
  local partial="$root.partial"
  sid_root_refuse_mounted "$partial"
  rm -rf "$partial"
  mkdir -p "$partial"
  bullseye_root_make "$partial"
  date -u +%FT%TZ >"$partial/.quorin-ready"
  mv "$partial" "$root"
  BULLSEYE_ROOT="$root"
  for old in "$cache"/bullseye-root-*; do
    [ "$old" != "$root" ] && [ -e "$old" ] || continue
    sid_root_refuse_mounted "$old"
    rm -rf "$old"
  done
  sid_root_log "made $BULLSEYE_ROOT"
}
