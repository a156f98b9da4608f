#!/usr/bin/env bash
# The package around the module, as a user installs it: the stub checked
# against the built module, the package type-checked, and its tests (CLI,
# profiles, pickling in worker processes, Dask) run with pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
cd "$ROOT"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! "$PY" -m pip install . -C build-dir=build/package-check >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

# From an empty directory, so that only the installed stub can be found.
(cd "$(mktemp -d)" && "$PY" -m mypy.stubtest quorin_core_native quorin_core._native)
"$PY" -m mypy --strict --no-incremental quorin_core scripts/gen_amharic_profile.py \
  samples/make_amharic_sample.py scripts/show_changes.py
"$PY" -m pytest -q tests/package
