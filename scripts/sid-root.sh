#!/usr/bin/env bash
# A minimal Debian unstable root with the newest CPythons Debian has (3.14
# and 3.15), each in a virtual environment with the test dependencies, for
# testing the wheel where the build machine has no such interpreter.
# Sourced; `sid_root_ensure` makes the root, or finds it made, and sets
# SID_ROOT; `in_sid_root` runs a command inside it. Making one takes two to
# three minutes; it is kept between runs, keyed by this recipe, as
# scripts/debian-root.sh says, and needs root and a private mount namespace.

source "$(dirname "${BASH_SOURCE[0]}")/debian-root.sh"

SID_ROOT_PYTHONS=(3.14 3.15)
# What the module and package tests import. Wheels only: the root has no
# compiler, and a package without a wheel for these interpreters should fail
# here loudly rather than be built from source. pyspark is left out: Spark
# also needs a Java runtime, and its recipes run on the build machine.
SID_ROOT_PIP_PACKAGES=(pytest hypothesis mypy tqdm "dask[bag]" distributed pyarrow pandas
  polars datasets)

in_sid_root() { in_debian_root "$SID_ROOT" "$@"; }

sid_root_fill() { # directory
  local version
  for version in "${SID_ROOT_PYTHONS[@]}"; do
    in_debian_root "$1" "python$version" -m venv "/opt/venv$version"
    in_debian_root "$1" "/opt/venv$version/bin/pip" install -q --no-cache-dir \
      --disable-pip-version-check --only-binary=:all: "${SID_ROOT_PIP_PACKAGES[@]}"
  done
}

sid_root_ensure() {
  local packages=() version
  for version in "${SID_ROOT_PYTHONS[@]}"; do
    packages+=("python$version" "python$version-venv")
  done
  debian_root_ensure sid-root "${BASH_SOURCE[0]}" sid sid_root_fill "${packages[@]}"
  SID_ROOT="$DEBIAN_ROOT"
}
