"""Runs every row of the README's "Bad input" table: the call must raise
exactly the exception type and message the row shows, and leave the
instance it used working."""

import pathlib
import re
import types
import weakref

import pytest

from quorin_core_native import PyNormalizer

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
ROW = re.compile(r"^\| `(?P<call>.+)` \| (?P<type>\w+) \| `(?P<message>.*)` \|$")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def table_rows():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Bad input\n", 1)[1].split("\n## ", 1)[0]
    rows = [ROW.match(line) for line in section.splitlines()
            if line.startswith("| `")]
    assert rows and all(rows), "every row must read | `call` | Type | `message` |"
    return [pytest.param(row["call"], row["type"], row["message"],
                         id=row["call"]) for row in rows]


@pytest.mark.parametrize("call, exception, message", table_rows())
def test_bad_input_row(call, exception, message):
    n = PyNormalizer({"a": "b"}, {"k": "kw"}, 1)
    namespace = {"PyNormalizer": PyNormalizer, "n": n, "Index": Index,
                 "types": types, "weakref": weakref}
    with pytest.raises(BaseException) as raised:
        eval(call, namespace)
    assert type(raised.value).__name__ == exception
    assert str(raised.value) == message
    assert n.normalize("aakk") == "bkwkw"
