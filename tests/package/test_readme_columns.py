"""The README's examples for whole columns, run as written: each leaves the
normalized column in a variable, which must hold what normalizing each row
on its own gives."""

from __future__ import annotations

import pathlib
import re

import pytest

from quorin_core import load_profile

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
ROWS = ["ሐሎ ዓለም", None, "ሏሏሏ"]
# What each example's code holds, and the variable it leaves its column in.
EXAMPLES = {
    "import pandas": "df",
    "import polars": "df",
    "import pyarrow": "table",
    "from datasets": "dataset",
}


def examples():
    section = README.read_text(encoding="utf-8").split("\n## The package\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    blocks = re.findall(r"(?:^    .*\n|^\n)+", section, flags=re.MULTILINE)
    code = [re.sub(r"^    ", "", block, flags=re.MULTILINE).strip() for block in blocks]
    return [block for block in code if block and any(mark in block for mark in EXAMPLES)]


def column(name, namespace):
    value = namespace[EXAMPLES[name]]
    if name == "import pandas":
        # The example drops its first row: the others keep their index.
        assert value.index.tolist() == [1, 2, 3]
        return [None if isinstance(v, float) else v for v in value["text"].tolist()]
    if name == "import polars":
        return value["text"].to_list()
    if name == "import pyarrow":
        return value["text"].to_pylist()
    return value["text"]


def test_every_example_is_run():
    assert sorted(
        next(mark for mark in EXAMPLES if mark in block) for block in examples()
    ) == sorted(EXAMPLES)


@pytest.mark.parametrize("mark", sorted(EXAMPLES))
def test_example_normalizes_the_column(mark, tmp_path, monkeypatch):
    pytest.importorskip(mark.split()[1])
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path))
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    block = next(block for block in examples() if mark in block)
    namespace: dict = {}
    exec(compile(block, f"README example ({mark})", "exec"), namespace)
    normalizer = load_profile("amharic")
    assert column(mark, namespace) == [None if row is None else normalizer(row) for row in ROWS]
