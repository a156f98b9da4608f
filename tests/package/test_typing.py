"""The shipped type information is found and used by type checkers (mypy,
and pyright where it is installed): typed uses check clean, and each misuse
is reported on its own line."""

from __future__ import annotations

import importlib.util
import os
import re
import subprocess
import sys
import textwrap
from typing import Dict, List

import pytest

# The type checker is a development tool, not a dependency of the package.
pytestmark = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None, reason="needs mypy (not installed)"
)

USES = textwrap.dedent(
    """
    import mmap
    from typing import Iterator, Optional

    from quorin_core import Normalizer, load_profile
    from quorin_core_native import PyNormalizer

    native = PyNormalizer({"a": "b"}, {}, 2)
    text: str = native.normalize("aa")
    wrapped: str = Normalizer({}, {}, None)("x") + load_profile("amharic").normalize("y")


    class Column:
        def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object:
            return None


    def rows() -> Iterator[Optional[str]]:
        yield "a"


    normalizer = load_profile("amharic")
    batches = [normalizer.normalize_batch(items) for items in (["a", None], ("b",), rows())]
    batches.append(normalizer.normalize_batch({"a": "b"}.values(), threads=2))
    data = [normalizer.normalize_bytes(b"a"), normalizer.normalize_bytes(bytearray(b"a"))]
    data.append(normalizer.normalize_bytes(memoryview(b"a"), errors="replace"))
    with mmap.mmap(-1, 1) as mapped:
        data.append(normalizer.normalize_bytes(mapped))
    stream = normalizer.stream()
    data.append(stream.feed(b"a") + stream.feed(bytearray(b"b")) + stream.finish())
    column = normalizer.normalize_arrow(normalizer.normalize_arrow(Column()), threads=4)
    """
)

# Each misuse, and what mypy says of it.
MISUSES = [
    ('PyNormalizer(["a"], {})', 'Argument 1 to "PyNormalizer" has incompatible type'),
    ("PyNormalizer({}, {}, 2.0)", 'Argument 3 to "PyNormalizer" has incompatible type'),
    ('PyNormalizer({}, {}).normalize(b"x")', 'Argument 1 to "normalize" of "PyNormalizer"'),
    ("class Sub(PyNormalizer): ...", 'Cannot inherit from final class "PyNormalizer"'),
    ('Normalizer({}, {}).normalize_lines("ab").foo', '"Iterator[str]" has no attribute "foo"'),
    # A str is not a batch of its characters, bytes or a column.
    (
        'normalizer.normalize_batch("text")',
        'Argument 1 to "normalize_batch" of "Normalizer" has incompatible type "str"',
    ),
    (
        'normalizer.normalize_bytes("text")',
        'Argument 1 to "normalize_bytes" of "Normalizer" '
        'has incompatible type "str"; expected "Buffer"',
    ),
    (
        'normalizer.stream().feed("text")',
        'Argument 1 to "feed" of "NormalizerStream" has incompatible type "str"; expected "Buffer"',
    ),
    (
        'normalizer.normalize_arrow(["a", "b"])',
        'Argument 1 to "normalize_arrow" of "Normalizer" has incompatible type "list[str]"',
    ),
    # A column comes back as the type it went in as.
    ('Normalizer({}, {}).normalize_column(["a"]).foo', '"list[str]" has no attribute "foo"'),
]

# How each checker is run on a file, from the file's directory, so that only
# installed packages can be found; and what starts a line of its report.
CHECKERS = {
    "mypy": [sys.executable, "-m", "mypy", "--strict", "--no-incremental"],
    "pyright": [sys.executable, "-m", "pyright", "--pythonpath", sys.executable],
}


def check(tmp_path, checker: str, source: str) -> subprocess.CompletedProcess:
    if checker == "pyright" and importlib.util.find_spec("pyright") is None:
        pytest.skip("pyright is not installed")
    path = tmp_path / "use.py"
    path.write_text(source, encoding="utf-8")
    # The wrapper of pyright would otherwise ask the package index whether
    # it is the newest.
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    return subprocess.run(
        CHECKERS[checker] + [str(path)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


def errors_by_line(report: str) -> Dict[int, List[str]]:
    errors: Dict[int, List[str]] = {}
    for match in re.finditer(r"use\.py:(\d+):(?:\d+ -)? error: (.*)", report):
        errors.setdefault(int(match.group(1)), []).append(match.group(2))
    return errors


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_typed_uses_check_clean(tmp_path, checker):
    result = check(tmp_path, checker, USES)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("checker", sorted(CHECKERS))
def test_misuses_are_reported(tmp_path, checker):
    first_line = USES.count("\n") + 1
    source = USES + "".join(line + "\n" for line, _ in MISUSES)
    result = check(tmp_path, checker, source)
    errors = errors_by_line(result.stdout)
    assert result.returncode == 1, result.stdout + result.stderr
    assert sorted(errors) == list(range(first_line, first_line + len(MISUSES))), result.stdout
    if checker == "mypy":
        for number, (_, message) in enumerate(MISUSES, first_line):
            assert any(message in error for error in errors[number]), errors[number]
