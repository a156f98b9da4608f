"""The repeat-limit scope: which characters the repeat limit may cut.

A scope is given as a list of items, each one of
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
from functools import lru_cache
from typing import Iterable, List, Sequence, Tuple, Union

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
def _category_ranges(category: str) -> Tuple[Range, ...]:
    # One pass over every code point, once per category and process.
    ranges: List[Range] = []
    start = None
    for code_point in range(sys.maxunicode + 2):
        inside = code_point <= sys.maxunicode and unicodedata.category(
            chr(code_point)).startswith(category)
        if inside and start is None:
            start = code_point
        elif not inside and start is not None:
            ranges.append((start, code_point - 1))
            start = None
    return tuple(ranges)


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
    """The scope's items as sorted, merged, inclusive code point ranges."""
    if isinstance(items, (str, bytes)) or not isinstance(items, (list, tuple)):
        raise TypeError(
            f"repeat_scope must be a list of ranges and categories, not {type(items).__name__}"
        )
    ranges = sorted(r for item in items for r in _item_ranges(item))
    merged: List[Range] = []
    for first, last in ranges:
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return tuple(merged)
