"""The repeat limit's scope: the forms a scope is given in, and general
categories resolved to exactly the ranges the interpreter's own unicodedata
gives, from the generated table or from one pass over the code points."""

from __future__ import annotations

import importlib.util
import sys
import unicodedata
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

from quorin_core import Normalizer, _scope, _unicode_categories

ROOT = Path(__file__).resolve().parents[2]
TABLE_IS_THIS_INTERPRETERS = unicodedata.unidata_version == _unicode_categories.UNICODE_VERSION
MAJOR_CATEGORIES = list("LMNPSZC")


def scope(items: object) -> object:
    return Normalizer({}, {}, 1, repeat_scope=items).repeat_scope


@pytest.fixture(scope="module")
def asked_of_every_code_point() -> Dict[str, List[Tuple[int, int]]]:
    """Each minor category's maximal runs, asked of unicodedata one code
    point at a time: obviously right, and slow."""
    ranges: Dict[str, List[Tuple[int, int]]] = {}
    for code_point in range(sys.maxunicode + 1):
        category = unicodedata.category(chr(code_point))
        runs = ranges.setdefault(category, [])
        if runs and runs[-1][1] == code_point - 1:
            runs[-1] = (runs[-1][0], code_point)
        else:
            runs.append((code_point, code_point))
    return ranges


def merged(runs: List[Tuple[int, int]]) -> Tuple[Tuple[int, int], ...]:
    result: List[Tuple[int, int]] = []
    for first, last in sorted(runs):
        if result and first == result[-1][1] + 1:
            result[-1] = (result[-1][0], last)
        else:
            result.append((first, last))
    return tuple(result)


@pytest.fixture(params=["table", "scan"])
def category_source(request, monkeypatch):
    """Categories resolved from the generated table, or by the scan that
    interpreters of another Unicode version use; each from an empty cache."""
    if request.param == "table" and not TABLE_IS_THIS_INTERPRETERS:
        pytest.skip(
            f"the table is Unicode {_unicode_categories.UNICODE_VERSION}, "
            f"this interpreter's {unicodedata.unidata_version}"
        )
    if request.param == "scan":
        monkeypatch.setattr(_unicode_categories, "UNICODE_VERSION", "another version")
    _scope._minor_category_ranges.cache_clear()
    _scope._category_ranges.cache_clear()
    yield request.param
    _scope._minor_category_ranges.cache_clear()
    _scope._category_ranges.cache_clear()


def test_categories_are_the_interpreters_own(category_source, asked_of_every_code_point):
    minors = sorted(asked_of_every_code_point)
    for category in minors + MAJOR_CATEGORIES:
        runs = [
            run
            for minor in minors
            if minor.startswith(category)
            for run in asked_of_every_code_point[minor]
        ]
        assert scope([category]) == merged(runs), category
    assert scope(["Lo", "Nd", "U+0041..U+0042"]) == merged(
        asked_of_every_code_point["Lo"] + asked_of_every_code_point["Nd"] + [(0x41, 0x42)]
    )


def test_categories_ask_unicodedata_at_most_once_per_code_point(category_source, monkeypatch):
    # Regression: each category named in a scope was a Python loop over
    # every code point (0.4 s in every process that loaded such a profile).
    asked = 0
    category = unicodedata.category

    def counted(char: str) -> str:
        nonlocal asked
        asked += 1
        return category(char)

    monkeypatch.setattr(unicodedata, "category", counted)
    for name in ["Lo", "L", "Nd", "Zs", "P", "Cn"]:
        scope([name])
    assert asked == (0 if category_source == "table" else sys.maxunicode + 1)


def test_the_table_is_what_its_generator_writes():
    if not TABLE_IS_THIS_INTERPRETERS:
        pytest.skip("the table is made from another Unicode version than this interpreter's")
    path = ROOT / "scripts" / "gen_unicode_categories.py"
    spec = importlib.util.spec_from_file_location("gen_unicode_categories", path)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    # The installed copy: wheel tests get the scripts but not the sources.
    written = Path(_unicode_categories.__file__)
    assert written.read_text(encoding="utf-8") == generator.render()


@pytest.mark.parametrize(
    "items, ranges",
    [
        pytest.param(["U+0061..U+0063", "U+0064"], ((0x61, 0x64),), id="ranges-merged"),
        pytest.param(
            [(0x62, 0x63), ["a", "a"], ("x", "z")], ((0x61, 0x63), (0x78, 0x7A)), id="pairs"
        ),
        pytest.param(iter(["U+10FFFF"]), ((0x10FFFF, 0x10FFFF),), id="an-iterator"),
        pytest.param([], (), id="empty"),
        # One string is one item, never its characters.
        pytest.param("Lo", scope(["Lo"]), id="one-minor-category"),
        pytest.param("L", scope(["L"]), id="one-major-category"),
        pytest.param("U+1200..U+135A", ((0x1200, 0x135A),), id="one-range"),
    ],
)
def test_scope_forms(items, ranges):
    assert scope(items) == ranges


@pytest.mark.parametrize(
    "items, error, message",
    [
        pytest.param("Q", ValueError, r"^repeat_scope: 'Q' is neither a range", id="unknown-name"),
        pytest.param(
            "Lq", ValueError, r"^repeat_scope: 'Lq' is neither", id="not-split-into-L-and-q"
        ),
        pytest.param(["U+0063..U+0061"], ValueError, "ends before it starts", id="backwards"),
        pytest.param([(1, 2, 3)], ValueError, "is not a range or a general category", id="triple"),
        pytest.param([(0, 0x110000)], ValueError, "is not a range of code points", id="too-high"),
        pytest.param(b"Lo", TypeError, "^repeat_scope must be a list .* not bytes$", id="bytes"),
        pytest.param(5, TypeError, "^repeat_scope must be a list .* not int$", id="int"),
    ],
)
def test_bad_scopes(items, error, message):
    with pytest.raises(error, match=message):
        scope(items)
