#!/usr/bin/env bash
# Lays out the whole tree as the project writes it: the C++ with
# clang-format (.clang-format), the Python with ruff format ([tool.ruff] in
# pyproject.toml), both at the versions constraints.txt pins.
#
#   bash scripts/format.sh            # rewrite every file that differs
#   bash scripts/format.sh --check    # change nothing; show the differences
#                                     # and exit 1 if there are any
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"

check=false
case "${1:-}" in
"") ;;
--check) check=true ;;
*)
  echo "usage: bash scripts/format.sh [--check]" >&2
  exit 2
  ;;
esac

CLANG_FORMAT="$(dirname "$PY")/clang-format"
RUFF="$(dirname "$PY")/ruff"

# Every C++ file of the tree, but what builds, environments and the
# benchmarks' data hold.
cxx_files=()
mapfile -d '' -t cxx_files < <(find . \( -path ./.git -o -path ./build -o -path './.venv*' \
  -o -path ./bench/data \) -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -printf '%P\0' | sort -z)

if ! $check; then
  "$CLANG_FORMAT" -i --style=file "${cxx_files[@]}"
  "$RUFF" format .
  exit 0
fi

# A unified diff of every C++ file against its formatted self; ruff prints
# its own. The first lines of it are shown, so that a tree never formatted
# does not flood the log.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
differing=0
for file in "${cxx_files[@]}"; do
  "$CLANG_FORMAT" --style=file "$file" >"$scratch/formatted"
  if ! diff -u --label "$file" --label "$file (formatted)" "$file" "$scratch/formatted" \
    >>"$scratch/differences"; then
    differing=$((differing + 1))
  fi
done
# 1: files would change; anything else but 0 is ruff's own failure (a file
# it cannot parse, say), which must not pass for formatted.
status=0
"$RUFF" format --check --diff . >"$scratch/ruff.diff" 2>"$scratch/ruff.log" || status=$?
if ((status > 1)); then
  cat "$scratch/ruff.log" >&2
  exit "$status"
fi
# One "--- name" and "+++ name" pair heads each file's differences.
differing=$((differing + $(awk '/^\+\+\+ / && previous ~ /^--- / { n++ } { previous = $0 }
  END { print n + 0 }' "$scratch/ruff.diff")))
cat "$scratch/ruff.diff" >>"$scratch/differences"
if ((differing == 0)); then
  echo "format: ${#cxx_files[@]} C++ files and the Python as formatted"
  exit 0
fi
shown=200
head -n "$shown" "$scratch/differences"
lines="$(wc -l <"$scratch/differences")"
((lines <= shown)) || echo "... and $((lines - shown)) lines more"
echo "format: files that differ from their formatted selves: $differing; run: bash scripts/format.sh" >&2
exit 1
