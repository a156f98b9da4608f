"""A picklable, callable wrapper around the native PyNormalizer.

PyNormalizer objects cannot cross process boundaries: they hold native tables
and have no pickle support. `Normalizer` keeps the three plain arguments next
to the native object, so it pickles as data, and a process that receives one
builds its native object on first use. Copies that arrive in one process from
the same original share one native object, because frameworks such as Dask
unpickle a fresh copy of a function's closure for every task.
"""

from __future__ import annotations

import operator
import os
import threading
import uuid
from collections import OrderedDict
from typing import Dict, Iterable, Iterator, Optional, SupportsIndex, Tuple

from quorin_core_native import PyNormalizer

__all__ = ["Normalizer"]

# Native objects built after unpickling, by the token of the Normalizer they
# came from. Bounded, since a long-lived worker may see many normalizers; a
# token evicted here only costs a rebuild. PyNormalizer has no weak references.
_NATIVE_CACHE_SIZE = 64
# What a Normalizer pickles: its three plain arguments and its token.
_State = Tuple[Dict[str, str], Dict[str, str], Optional[int], str]
_native_by_token: "OrderedDict[str, PyNormalizer]" = OrderedDict()
_native_lock = threading.Lock()


def _reset_lock_in_child() -> None:
    # A fork taken while another thread held the lock would leave it locked
    # forever in the child.
    global _native_lock
    _native_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_lock_in_child)


def _plain_table(table: Dict[str, str]) -> Dict[str, str]:
    # Read the stored entries as the native constructor does (dict.items on
    # the storage, never an override of a subclass) and keep exact str copies,
    # so the pickled form neither needs the caller's classes nor changes when
    # the caller later mutates the dictionary.
    return {str.__str__(key): str.__str__(value) for key, value in dict.items(table)}


def _plain_threshold(threshold: Optional[SupportsIndex]) -> Optional[int]:
    if threshold is None:
        return None
    # The native constructor has already accepted it, so this cannot fail;
    # int.__index__ turns an int subclass (bool included) into an exact int.
    return int.__index__(operator.index(threshold))


class Normalizer:
    """Normalizes text like `PyNormalizer`, and can be pickled.

    `Normalizer(char_map, labialized_map, gemination_threshold=None)` takes the
    same arguments, raises the same errors at construction and returns the
    same results. Call it (`n(text)`) or use `normalize(text)`;
    `normalize_lines(iterable)` maps over an iterable lazily.
    """

    __slots__ = ("_char_map", "_labialized_map", "_gemination_threshold", "_token", "_native")

    def __init__(
        self,
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        gemination_threshold: Optional[SupportsIndex] = None,
    ) -> None:
        # Built first so that bad arguments raise exactly the native errors.
        self._native: Optional[PyNormalizer] = PyNormalizer(
            char_map, labialized_map, gemination_threshold
        )
        self._char_map = _plain_table(char_map)
        self._labialized_map = _plain_table(labialized_map)
        self._gemination_threshold = _plain_threshold(gemination_threshold)
        self._token = uuid.uuid4().hex

    @property
    def char_map(self) -> Dict[str, str]:
        return dict(self._char_map)

    @property
    def labialized_map(self) -> Dict[str, str]:
        return dict(self._labialized_map)

    @property
    def gemination_threshold(self) -> Optional[int]:
        return self._gemination_threshold

    def _get_native(self) -> PyNormalizer:
        native = self._native
        if native is None:
            native = _native_for(self._token, self._char_map, self._labialized_map, self._gemination_threshold)
            self._native = native
        return native

    def normalize(self, text: str) -> str:
        return self._get_native().normalize(text)

    def __call__(self, text: str) -> str:
        return self._get_native().normalize(text)

    def normalize_lines(self, lines: Iterable[str]) -> Iterator[str]:
        """Yields the normalized form of each item of `lines`, one at a time.

        Items are normalized exactly as given, line terminators included.
        """
        normalize = self._get_native().normalize
        for line in lines:
            yield normalize(line)

    def __getstate__(self) -> _State:
        return (self._char_map, self._labialized_map, self._gemination_threshold, self._token)

    def __setstate__(self, state: _State) -> None:
        self._char_map, self._labialized_map, self._gemination_threshold, self._token = state
        self._native = None

    def __repr__(self) -> str:
        return (
            f"Normalizer(<{len(self._char_map)} char_map entries>, "
            f"<{len(self._labialized_map)} labialized_map entries>, "
            f"gemination_threshold={self._gemination_threshold!r})"
        )


def _native_for(
    token: str,
    char_map: Dict[str, str],
    labialized_map: Dict[str, str],
    gemination_threshold: Optional[int],
) -> PyNormalizer:
    with _native_lock:
        native = _native_by_token.get(token)
        if native is not None:
            _native_by_token.move_to_end(token)
            return native
    # Built outside the lock: tables can be large, and two threads racing on
    # one token merely build the same read-only object twice.
    native = PyNormalizer(char_map, labialized_map, gemination_threshold)
    with _native_lock:
        native = _native_by_token.setdefault(token, native)
        while len(_native_by_token) > _NATIVE_CACHE_SIZE:
            _native_by_token.popitem(last=False)
    return native
