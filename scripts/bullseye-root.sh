#!/usr/bin/env bash
# A minimal Debian 11 ("bullseye") root, where a user of an older system
# installs the manylinux wheel: glibc 2.31, Debian's own CPython 3.9 and its
# pip, no compiler; a virtual environment with the test tools and the
# package's own dependency on that CPython (tomli). Sourced;
# `bullseye_root_ensure` makes the root, or finds it made, and sets
# BULLSEYE_ROOT; `in_bullseye_root` runs a command inside it. Kept between
# runs, keyed by this recipe, as scripts/debian-root.sh says, and needs root
# and a private mount namespace.

source "$(dirname "${BASH_SOURCE[0]}")/debian-root.sh"

BULLSEYE_ROOT_APT=(python3 python3-venv)
# Wheels only: there is no compiler to build anything with.
BULLSEYE_ROOT_PIP=(pytest hypothesis "tomli>=1.1")

in_bullseye_root() { in_debian_root "$BULLSEYE_ROOT" "$@"; }

bullseye_root_fill() { # directory
  # Debian 11's own pip (20.3), as a user there has it.
  in_debian_root "$1" python3 -m venv /opt/venv
  in_debian_root "$1" /opt/venv/bin/pip install -q --no-cache-dir --disable-pip-version-check \
    --only-binary=:all: "${BULLSEYE_ROOT_PIP[@]}"
}

bullseye_root_ensure() {
  debian_root_ensure bullseye-root "${BASH_SOURCE[0]}" bullseye bullseye_root_fill \
    "${BULLSEYE_ROOT_APT[@]}"
  BULLSEYE_ROOT="$DEBIAN_ROOT"
}
