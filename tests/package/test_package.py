"""The package as a whole: its version, and what importing it costs."""

from __future__ import annotations

import subprocess
import sys
from importlib.metadata import version
from pathlib import Path

import quorin_core

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

ROOT = Path(__file__).resolve().parents[2]


def test_version_is_the_distributions():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    assert quorin_core.__version__ == version("quorin_core_native") == project["version"]


def test_importing_the_package_leaves_importlib_metadata_unimported():
    # The version is read when asked for: importing importlib.metadata costs
    # more than the package itself, and the tool starts on every run.
    script = (
        "import sys, quorin_core; print('importlib.metadata' in sys.modules); "
        "quorin_core.__version__; print('importlib.metadata' in sys.modules)"
    )
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, timeout=120
    )
    assert result.stdout.split() == ["False", "True"]
