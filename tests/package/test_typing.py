"""The shipped type information is found and used by a type checker."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap

import pytest

# The type checker is a development tool, not a dependency of the package.
pytestmark = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="needs mypy (not installed)")

USES = textwrap.dedent(
    """
    from quorin_core import Normalizer, load_profile
    from quorin_core_native import PyNormalizer

    native = PyNormalizer({"a": "b"}, {}, 2)
    text: str = native.normalize("aa")
    wrapped: str = Normalizer({}, {}, None)("x") + load_profile("amharic").normalize("y")
    """
)

MISUSES = [
    ('PyNormalizer(["a"], {})', 'Argument 1 to "PyNormalizer" has incompatible type'),
    ('PyNormalizer({}, {}, 2.0)', 'Argument 3 to "PyNormalizer" has incompatible type'),
    ('PyNormalizer({}, {}).normalize(b"x")', 'Argument 1 to "normalize" of "PyNormalizer"'),
    ("class Sub(PyNormalizer): ...", 'Cannot inherit from final class "PyNormalizer"'),
    ('Normalizer({}, {}).normalize_lines("ab").foo', '"Iterator[str]" has no attribute "foo"'),
]


def mypy(tmp_path, source: str) -> subprocess.CompletedProcess:
    path = tmp_path / "use.py"
    path.write_text(source, encoding="utf-8")
    # Run from tmp_path, so that only installed packages can be found.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )


def test_typed_uses_check_clean(tmp_path):
    result = mypy(tmp_path, USES)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("line, error", MISUSES)
def test_misuses_are_reported(tmp_path, line, error):
    result = mypy(tmp_path, USES + line + "\n")
    assert result.returncode == 1
    assert error in result.stdout, result.stdout
