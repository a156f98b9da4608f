#!/usr/bin/env bash
# The layout of the C++ and the Python: fails, showing the differences, on
# any file that clang-format or ruff format would change.
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/../format.sh" --check
