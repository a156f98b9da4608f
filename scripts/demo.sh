#!/usr/bin/env bash
# The main job: installs the package, then normalizes the shipped
# Amharic-style sample (samples/amharic.txt) with the amharic profile,
# printing the first lines before and after and the tool's summary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "demo: installing quorin_core_native into .venv"
if ! "$PY" -m pip install . >"$work/pip.log" 2>&1; then
  cat "$work/pip.log" >&2
  exit 1
fi

input=samples/amharic.txt
output="$work/amharic.normalized.txt"
echo "\$ quorin-normalize --profile amharic $input -o amharic.normalized.txt"
quorin-normalize --profile amharic "$input" -o "$output" 2>"$work/summary"
echo
echo "First lines, as given (in) and normalized (out):"
for n in 1 2 3; do
  printf '  in : %s\n' "$(sed -n "${n}p" "$input")"
  printf '  out: %s\n' "$(sed -n "${n}p" "$output")"
done
echo
cat "$work/summary"
