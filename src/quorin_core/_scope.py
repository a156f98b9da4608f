"""The repeat-limit scope: which characters the repeat limit may cut.

A scope is given as an iterable of items, or as one string item, each one of
- a range of code points, "U+1200..U+135A" (or one code point, "U+1200"),
  or a pair of ints or of one-character strings;
- a Unicode general category, major ("L", "M", "N", "P", "S", "Z", "C") or
  minor ("Lo", "Mn", "Nd", ...), as this Python's unicodedata knows them.
It resolves to sorted, merged ranges, which is what a normalizer is built
with, compares by and pickles. White space stays outside any scope: it is
never cut.
"""

from __future__ import annotations

import re
import sys
import unicodedata
from array import array
from functools import lru_cache
from itertools import groupby
from typing import Dict, Iterable, List, Sequence, Tuple, Union

__all__ = ["ScopeItem", "resolve_scope"]

Range = Tuple[int, int]
ScopeItem = Union[str, Tuple[int, int], Tuple[str, str]]

_RANGE = re.compile(r"U\+([0-9A-Fa-f]{1,6})(?:\.\.U\+([0-9A-Fa-f]{1,6}))?")
_MAJOR_CATEGORIES = "LMNPSZC"
_MINOR_CATEGORIES = frozenset(
    "Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So Zs Zl Zp "
    "Cc Cf Cs Co Cn".split()
)


@lru_cache(maxsize=None)
def _minor_category_ranges() -> Dict[str, Tuple[Range, ...]]:
    # Each minor category's maximal runs, as the interpreter's own
    # unicodedata has them: from the generated table when its Unicode
    # version is this interpreter's, and otherwise asked of every code point
    # once per process, every category in one pass that runs in C (a text of
    # all code points, decoded from UTF-32 with the surrogates passed;
    # unicodedata.category mapped over it; runs grouped and counted by
    # itertools), which costs about what one category's loop in Python did.
    from quorin_core import _unicode_categories

    if unicodedata.unidata_version == _unicode_categories.UNICODE_VERSION:
        return _unicode_categories.RANGES
    # "I" is a C unsigned int: four bytes wherever CPython runs.
    code_units = array("I", range(sys.maxunicode + 1)).tobytes()
    every_code_point = code_units.decode(
        "utf-32-le" if sys.byteorder == "little" else "utf-32-be", "surrogatepass"
    )
    ranges: Dict[str, List[Range]] = {}
    first = 0
    for category, run in groupby(map(unicodedata.category, every_code_point)):
        last = first + len(list(run)) - 1
        ranges.setdefault(category, []).append((first, last))
        first = last + 1
    return {category: tuple(runs) for category, runs in ranges.items()}


@lru_cache(maxsize=None)
def _category_ranges(category: str) -> Tuple[Range, ...]:
    """The sorted, merged ranges of a major or minor general category."""
    return _merged(
        run
        for minor, runs in _minor_category_ranges().items()
        if minor.startswith(category)
        for run in runs
    )


def _code_point(value: object, item: object) -> int:
    if isinstance(value, str) and len(value) == 1:
        return ord(value)
    if type(value) is int and 0 <= value <= sys.maxunicode:
        return value
    raise ValueError(f"repeat_scope: {item!r} is not a range of code points")


def _item_ranges(item: object) -> Iterable[Range]:
    if isinstance(item, str):
        if item in _MINOR_CATEGORIES or (len(item) == 1 and item in _MAJOR_CATEGORIES):
            return _category_ranges(item)
        match = _RANGE.fullmatch(item)
        if match is None:
            raise ValueError(
                f"repeat_scope: {item!r} is neither a range like 'U+1200..U+135A' "
                "nor a general category like 'L' or 'Lo'"
            )
        first = int(match.group(1), 16)
        last = int(match.group(2) or match.group(1), 16)
        pair: Sequence[object] = (first, last)
    elif isinstance(item, (tuple, list)) and len(item) == 2:
        pair = item
    else:
        raise ValueError(f"repeat_scope: {item!r} is not a range or a general category")
    first, last = (_code_point(value, item) for value in pair)
    if first > last:
        raise ValueError(f"repeat_scope: {item!r} ends before it starts")
    return [(first, last)]


def resolve_scope(items: object) -> Tuple[Range, ...]:
    """The scope's items as sorted, merged, inclusive code point ranges.

    One string is one item ("Lo", "U+1200..U+135A"), never its characters.
    """
    if isinstance(items, str):
        items = [items]
    elif isinstance(items, (bytes, bytearray, memoryview)):
        # Bytes iterate as ints, which no one means as a scope.
        raise _not_a_scope(items)
    try:
        iterator = iter(items)  # type: ignore[call-overload]
    except TypeError:
        raise _not_a_scope(items) from None
    return _merged(r for item in iterator for r in _item_ranges(item))


def _not_a_scope(items: object) -> TypeError:
    return TypeError(
        "repeat_scope must be a list of ranges and categories or one of them, "
        f"not {type(items).__name__}"
    )


def _merged(ranges: Iterable[Range]) -> Tuple[Range, ...]:
    merged: List[Range] = []
    for first, last in sorted(ranges):
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return tuple(merged)
