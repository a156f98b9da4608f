"""The package's normalizer: the native one of quorin_core._native, with its
settings kept beside it so that it pickles, compares and hashes by them.

A Normalizer pickles as its settings, and unpickling builds it from them
again, checked as the constructor checks its arguments. Equal settings always
pickle to the same bytes, in any process and run, so that tools which hash
pickled functions (dataset caches, memoizers) recognise a normalizer they
have seen. Normalizers unpickled in one process with equal settings are one
object, because frameworks such as Dask unpickle a fresh copy of a function's
closure for every task and the tables can be large.
"""

from __future__ import annotations

import operator
import os
import threading
from collections import OrderedDict
from typing import Dict, Iterable, Iterator, Optional, SupportsIndex, Tuple, Union

from quorin_core._columns import Column, normalize_column
from quorin_core._native import Normalizer as _NativeNormalizer
from quorin_core._scope import resolve_scope

__all__ = ["Normalizer"]

_Table = Tuple[Tuple[str, str], ...]
_Scope = Tuple[Tuple[int, int], ...]
# The settings in canonical form (see _canonical_table; the scope as sorted,
# merged ranges): what a Normalizer compares, hashes and pickles by, and
# what the unpickling cache is keyed by.
_Settings = Tuple[_Table, _Table, Optional[int], Optional[_Scope]]
# What a Normalizer pickles: its settings as plain values, the scope only
# when it has one (so a normalizer without one pickles as before scopes).
_State = Union[
    Tuple[Dict[str, str], Dict[str, str], Optional[int]],
    Tuple[Dict[str, str], Dict[str, str], Optional[int], _Scope],
]

_MAX_THRESHOLD = 2**64 - 1
# Normalizers built while unpickling, keyed by the complete settings, so a
# hit can only ever be a normalizer with exactly those tables. Bounded, since
# a long-lived worker may see many normalizers; an evicted entry only costs a
# rebuild.
_UNPICKLED_CACHE_SIZE = 64
_unpickled_by_settings: "OrderedDict[_Settings, Normalizer]" = OrderedDict()
_unpickled_lock = threading.Lock()


def _reset_lock_in_child() -> None:
    # A fork taken while another thread held the lock would leave it locked
    # forever in the child.
    global _unpickled_lock
    _unpickled_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_lock_in_child)


def _own_copy(text: str) -> str:
    # A new exact str with the same contents, whatever the argument's class.
    # Pickle writes an object it has already written as a back-reference, so
    # a table whose key and value happen to be one object would pickle
    # differently from an equal table built from separate strings; owning
    # every string keeps the bytes a function of the contents alone. Encoding
    # also rejects lone surrogates, as the native constructor does.
    return str.encode(text, "utf-8").decode("utf-8")


def _canonical_table(table: Dict[str, str]) -> _Table:
    # The engine keys its tables by each key's first code point. When no two
    # keys share one, the order of the entries cannot change what the table
    # does, so they are sorted and tables with the same entries are equal
    # whatever order they were built in. When two keys share one, which of
    # them applies depends on the order the engine receives them in, so that
    # order is kept as given. The stored entries are read as the native
    # constructor reads them (dict.items on the storage, never an override of
    # a subclass).
    entries = [(_own_copy(key), _own_copy(value)) for key, value in dict.items(table)]
    if len({key[:1] for key, _ in entries}) == len(entries):
        entries.sort()
    return tuple(entries)


def _plain_threshold(threshold: Optional[SupportsIndex]) -> Optional[int]:
    if threshold is None:
        return None
    # The native constructor has already accepted it, so this cannot fail;
    # int.__index__ turns an int subclass (bool included) into an exact int.
    return int.__index__(operator.index(threshold))


def _invalid_state(reason: str) -> str:
    return f"invalid pickled Normalizer state: {reason}"


def _checked_table(name: str, table: object) -> _Table:
    # A pickled state comes from Normalizer.__getstate__, which writes exact
    # dicts of exact strs; anything else was made by hand or tampered with.
    if type(table) is not dict:
        raise TypeError(_invalid_state(f"{name} must be a dict, not {type(table).__name__}"))
    for key, value in table.items():
        for item in (key, value):
            if type(item) is not str:
                raise TypeError(
                    _invalid_state(
                        f"{name} must map str to str, not {type(key).__name__} "
                        f"to {type(value).__name__}"
                    )
                )
    try:
        return _canonical_table(table)
    except UnicodeEncodeError as error:
        raise ValueError(
            _invalid_state(f"{name} holds a lone surrogate ({error.reason})")
        ) from None


def _checked_scope(scope: object) -> _Scope:
    if type(scope) is not tuple or not all(
        type(pair) is tuple and len(pair) == 2 and all(type(end) is int for end in pair)
        for pair in scope
    ):
        raise TypeError(_invalid_state("repeat_scope must be a tuple of (first, last) ints"))
    try:
        resolved = resolve_scope(scope)
    except ValueError as error:
        raise ValueError(_invalid_state(str(error))) from None
    if resolved != scope:
        raise ValueError(_invalid_state("repeat_scope is not in canonical form"))
    return resolved


def _checked_settings(state: object) -> _Settings:
    if type(state) is not tuple or len(state) not in (3, 4):
        raise TypeError(
            _invalid_state(
                "expected a tuple (char_map, labialized_map, gemination_threshold"
                "[, repeat_scope]), "
                f"not {type(state).__name__}"
                + (f" of length {len(state)}" if isinstance(state, tuple) else "")
            )
        )
    char_map, labialized_map, threshold = state[:3]
    if threshold is not None:
        if type(threshold) is not int:
            raise TypeError(
                _invalid_state(
                    f"gemination_threshold must be None or an int, not {type(threshold).__name__}"
                )
            )
        if not 0 <= threshold <= _MAX_THRESHOLD:
            raise ValueError(
                _invalid_state(f"gemination_threshold {threshold} is not in 0..2**64-1")
            )
    return (
        _checked_table("char_map", char_map),
        _checked_table("labialized_map", labialized_map),
        threshold,
        _checked_scope(state[3]) if len(state) == 4 else None,
    )


class Normalizer(_NativeNormalizer):
    """Normalizes text like `PyNormalizer`, and can be pickled.

    `Normalizer(char_map, labialized_map, gemination_threshold=None)` takes the
    same arguments, raises the same errors at construction and returns the
    same results. Call it (`n(text)`) or use `normalize(text)`;
    `normalize_lines(iterable)` maps over an iterable lazily, and
    `normalize_batch`, `normalize_arrow` normalize whole columns in one call.

    Normalizers compare and hash by their settings. Tables are equal when they
    hold the same entries in any order, unless two keys start with the same
    character: which of those applies depends on the order, so then the order
    counts too. The `char_map` and `labialized_map` properties return the
    tables in that canonical order.
    """

    __slots__ = ("_settings", "_hash")
    _settings: _Settings
    _hash: int

    def __new__(
        cls,
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        gemination_threshold: Optional[SupportsIndex] = None,
        *,
        repeat_scope: Optional[Iterable[object]] = None,
    ) -> "Normalizer":
        scope = None if repeat_scope is None else resolve_scope(repeat_scope)
        # The native part first, so that bad arguments raise exactly the
        # native errors.
        self = super().__new__(cls, char_map, labialized_map, gemination_threshold, scope)
        self._set_settings(
            (
                _canonical_table(char_map),
                _canonical_table(labialized_map),
                _plain_threshold(gemination_threshold),
                scope,
            )
        )
        return self

    def _set_settings(self, settings: _Settings) -> None:
        self._settings = settings
        self._hash = hash(settings)

    @property
    def char_map(self) -> Dict[str, str]:
        return dict(self._settings[0])

    @property
    def labialized_map(self) -> Dict[str, str]:
        return dict(self._settings[1])

    @property
    def gemination_threshold(self) -> Optional[int]:
        return self._settings[2]

    @property
    def repeat_scope(self) -> Optional[Tuple[Tuple[int, int], ...]]:
        """The code point ranges the repeat limit applies to (None: all)."""
        return self._settings[3]

    def normalize_lines(self, lines: Iterable[str]) -> Iterator[str]:
        """Yields the normalized form of each item of `lines`, one at a time.

        Items are normalized exactly as given, line terminators included.
        """
        return map(self.normalize, lines)

    # --- Whole columns of any kind (quorin_core._columns) ------------------

    def normalize_column(self, column: Column, threads: SupportsIndex = 1) -> Column:
        """The column normalized, as the same kind of column it was given.

        Takes a pyarrow Array or ChunkedArray, a pandas Series (its index and
        name kept) or a polars Series. Nulls and NaN stay missing; empty and
        all-null columns pass. A dictionary-encoded column (pyarrow
        dictionary, pandas category, polars Categorical or Enum) has its
        dictionary normalized, and entries that normalize alike are merged.
        """
        return normalize_column(self, column, threads)

    def _state(self) -> _State:
        char_map, labialized_map, threshold, scope = self._settings
        if scope is None:
            return (dict(char_map), dict(labialized_map), threshold)
        return (dict(char_map), dict(labialized_map), threshold, scope)

    def __reduce__(self) -> Tuple[object, ...]:
        if type(self) is Normalizer:
            return (_unpickle, (self._state(),))
        # A subclass unpickles as itself, with its own attributes, and is
        # never shared through the cache: it may carry state of its own.
        return (_unpickle_subclass, (type(self), self._state()), getattr(self, "__dict__", None))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Normalizer):
            return NotImplemented
        return self._hash == other._hash and self._settings == other._settings

    def __hash__(self) -> int:
        return self._hash

    def __repr__(self) -> str:
        char_map, labialized_map, threshold, scope = self._settings
        shown_scope = "" if scope is None else f", repeat_scope=<{len(scope)} ranges>"
        return (
            f"Normalizer(<{len(char_map)} char_map entries>, "
            f"<{len(labialized_map)} labialized_map entries>, "
            f"gemination_threshold={threshold!r}{shown_scope})"
        )


def _unpickle(state: object) -> Normalizer:
    # The state is checked as the constructor checks its arguments, and the
    # tables come from these settings alone.
    settings = _checked_settings(state)
    with _unpickled_lock:
        normalizer = _unpickled_by_settings.get(settings)
        if normalizer is not None:
            _unpickled_by_settings.move_to_end(settings)
            return normalizer
    # Built outside the lock: tables can be large, and two threads racing on
    # one key merely build equal normalizers twice.
    char_map, labialized_map, threshold, scope = settings
    normalizer = Normalizer(dict(char_map), dict(labialized_map), threshold, repeat_scope=scope)
    with _unpickled_lock:
        normalizer = _unpickled_by_settings.setdefault(settings, normalizer)
        while len(_unpickled_by_settings) > _UNPICKLED_CACHE_SIZE:
            _unpickled_by_settings.popitem(last=False)
    return normalizer


def _unpickle_subclass(cls: object, state: object) -> Normalizer:
    if not (isinstance(cls, type) and issubclass(cls, Normalizer)):
        raise TypeError(_invalid_state("not a Normalizer class"))
    char_map, labialized_map, threshold, scope = _checked_settings(state)
    # Normalizer's own construction, not the subclass's: its __new__ may take
    # other arguments, and its attributes come back from the pickled
    # __dict__. Like any unpickled object, __init__ is not called.
    return Normalizer.__new__(
        cls, dict(char_map), dict(labialized_map), threshold, repeat_scope=scope
    )
