#!/usr/bin/env bash
# The main job: installs the package into .venv, then normalizes the shipped
# Amharic-style sample (samples/amharic.txt) with the amharic profile into
# build/demo/amharic.normalized.txt, which it leaves there, and shows what
# changed: marked in the first lines, counted by kind over the whole file
# (scripts/show_changes.py). It installs only what that needs (the demo set
# of scripts/setup.sh); the tests install the rest.
set -euo pipefail
QUORIN_SETUP=demo source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
echo "demo: installing quorin_core_native into .venv"
if ! "$PY" -m pip install . >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi

input=samples/amharic.txt
output=build/demo/amharic.normalized.txt
mkdir -p "$(dirname "$output")"
echo "\$ .venv/bin/quorin-normalize --profile amharic $input -o $output"
.venv/bin/quorin-normalize --profile amharic "$input" -o "$output"
echo
"$PY" scripts/show_changes.py --profile amharic "$input" "$output"
echo
echo "The normalized text is in $ROOT/$output"
echo "The tool is in .venv, not on your PATH. Run it yourself from $ROOT:"
echo "  .venv/bin/quorin-normalize --help"
echo "or put .venv first on this shell's PATH:"
echo "  source .venv/bin/activate"
echo "  quorin-normalize --profile amharic $input -o out.txt"
