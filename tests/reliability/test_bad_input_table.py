"""Runs every row of the "Bad input" table of docs/module.md: the call must raise
exactly the exception type and message the row shows, and leave the
instance it used working."""

import operator
import pathlib
import re
import sys
import types
import weakref

import pytest

from quorin_core_native import PyNormalizer

TABLE_PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "module.md"
ROW = re.compile(r"^\| `(?P<call>.+)` \| (?P<type>\w+) \| `(?P<message>.*)` \|$")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Slotted:
    __slots__ = ()


def interpreter_message(fault):
    try:
        fault()
    except Exception as error:
        return str(error)
    raise AssertionError("no exception")


# Rows the interpreter words itself, wholly or after the module's prefix. The
# table shows the words of CPython 3.11, which the reliability checks run;
# other versions word some of them differently, and there the module must
# pass on what the running interpreter says for the same fault, found by
# making it say so about a stand-in of Python's own.
TABLE_WORDS = (3, 11)
INTERPRETER_WORDED = {
    "PyNormalizer({}, {}, Index(2.5))": lambda: (
        "argument 'gemination_threshold': "
        + interpreter_message(lambda: operator.index(Index(2.5)))
    ),
    'setattr(n, "extra", 1)': lambda: interpreter_message(
        lambda: setattr(Slotted(), "extra", 1)
    ).replace("'Slotted'", "'builtins.PyNormalizer'"),
}


def table_rows():
    text = TABLE_PAGE.read_text(encoding="utf-8")
    section = text.split("\n## Bad input\n", 1)[1].split("\n## ", 1)[0]
    rows = [ROW.match(line) for line in section.splitlines() if line.startswith("| `")]
    assert rows and all(rows), "every row must read | `call` | Type | `message` |"
    return [pytest.param(row["call"], row["type"], row["message"], id=row["call"]) for row in rows]


@pytest.mark.parametrize("call, exception, message", table_rows())
def test_bad_input_row(call, exception, message):
    n = PyNormalizer({"a": "b"}, {"k": "kw"}, 1)
    namespace = {
        "PyNormalizer": PyNormalizer,
        "n": n,
        "Index": Index,
        "types": types,
        "weakref": weakref,
    }
    with pytest.raises(BaseException) as raised:
        eval(call, namespace)
    assert type(raised.value).__name__ == exception
    expected = message
    if call in INTERPRETER_WORDED:
        expected = INTERPRETER_WORDED[call]()
        if sys.version_info[:2] == TABLE_WORDS:
            assert message == expected
    assert str(raised.value) == expected
    assert n.normalize("aakk") == "bkwkw"
