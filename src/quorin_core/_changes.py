"""What a normalizer changes in a text, told apart by kind: characters folded
by char_map (one for another), characters expanded by labialized_map (one
spelled out as several), and repeats cut by gemination_threshold.

In Ethiopic script a folded homophone or a spelled-out syllable looks much
like what it replaced, so people need to be shown what changed before they
trust a profile. The engine itself says what it changed, in the same pass
that normalizes: trace_line asks it where each change in a line happened
(for the demo, scripts/show_changes.py) and marks them, and ChangeCounter
keeps its counts over a whole corpus, with an example of each change
(quorin-normalize --stats).
"""

from __future__ import annotations

import json
import threading
from collections import Counter
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from quorin_core._native import ChangeCounts
from quorin_core._normalizer import Normalizer

__all__ = [
    "KEPT",
    "FOLDED",
    "EXPANDED",
    "CUT",
    "Scope",
    "Tables",
    "Piece",
    "trace_line",
    "mark",
    "ChangeCounter",
    "ByteFeeder",
]

KEPT, FOLDED, EXPANDED, CUT = "kept", "folded", "expanded", "cut"
COLOURS = {FOLDED: "\033[33m", EXPANDED: "\033[36m", CUT: "\033[31m"}
RESET = "\033[0m"
# The kinds as the engine's trace numbers them.
_KINDS = (KEPT, FOLDED, EXPANDED)


# The code point ranges a repeat limit applies to, first and last included;
# None: every character but white space.
Scope = Optional[Sequence[Tuple[int, int]]]


class Tables(NamedTuple):
    """The settings as the engine applies them: one entry per first
    character of a key, the one the engine kept where keys share it."""

    char_map: Dict[str, str]
    labialized_map: Dict[str, str]
    threshold: Optional[int]
    scope: Scope = None

    @classmethod
    def from_settings(
        cls,
        char_map: Dict[str, str],
        labialized_map: Dict[str, str],
        threshold: Optional[int],
        scope: Scope = None,
    ) -> "Tables":
        # Which of two keys with one first character applies is the engine's
        # to say, so each map is read back from it, a character at a time.
        folds = Normalizer(char_map, {})
        expansions = Normalizer({}, labialized_map)
        return cls(
            {key[0]: folds(key[0]) for key in char_map if key and folds(key[0]) != key[0]},
            {key[0]: expansions(key[0]) for key in labialized_map if key},
            threshold or None,  # 0, as None, sets no limit
            scope,
        )

    @classmethod
    def of(cls, normalizer: Normalizer) -> "Tables":
        return cls.from_settings(
            normalizer.char_map,
            normalizer.labialized_map,
            normalizer.gemination_threshold,
            getattr(normalizer, "repeat_scope", None),
        )

    def normalizer(self) -> Normalizer:
        """The normalizer of these settings (made once for each Tables)."""
        return _normalizer_of(self)

    def may_cut(self, char: str) -> bool:
        """Whether a repeat of `char` counts: never white space, and only
        within the scope if there is one (as the engine has it)."""
        limit = Normalizer({}, {}, 1, repeat_scope=self.scope)
        return limit(char * 2) == char


# Normalizers of recent Tables, by identity (a Tables holds dicts, so it
# does not hash); each entry keeps its Tables alive, so an id is not reused
# while it is here.
_NORMALIZERS: Dict[int, Tuple[Tables, Normalizer]] = {}
_NORMALIZERS_KEPT = 8
_normalizers_lock = threading.Lock()


def _normalizer_of(tables: Tables) -> Normalizer:
    with _normalizers_lock:
        entry = _NORMALIZERS.get(id(tables))
        if entry is not None and entry[0] is tables:
            return entry[1]
    normalizer = Normalizer(
        tables.char_map, tables.labialized_map, tables.threshold, repeat_scope=tables.scope
    )
    with _normalizers_lock:
        while len(_NORMALIZERS) >= _NORMALIZERS_KEPT:
            del _NORMALIZERS[next(iter(_NORMALIZERS))]
        _NORMALIZERS[id(tables)] = (tables, normalizer)
    return normalizer


class Piece(NamedTuple):
    """One input character and what became of it."""

    char: str
    kind: str  # KEPT, FOLDED or EXPANDED
    out: str  # what it left in the output
    cut: int  # how many of the characters it gave the threshold removed


def trace_line(line: str, tables: Tables) -> List[Piece]:
    """What the settings do to each character of `line`, in order, as the
    engine tells it."""
    out, spans = tables.normalizer().trace_changes(line)
    pieces: List[Piece] = []
    at = 0  # in out
    index = 0
    for changed, kind, written, cut in spans:
        for char in line[index:changed]:
            pieces.append(Piece(char, KEPT, char, 0))
        at += changed - index
        pieces.append(Piece(line[changed], _KINDS[kind], out[at : at + written], cut))
        at += written
        index = changed + 1
    pieces.extend(Piece(char, KEPT, char, 0) for char in line[index:])
    return pieces


def mark(pieces: Sequence[Piece], colour: bool) -> str:
    """The input line with each change shown in brackets (and colour)."""
    groups: List[Tuple[str, str]] = []  # (kind, text); neighbouring cuts joined
    for piece in pieces:
        if piece.cut and not piece.out:
            if groups and groups[-1][0] == CUT:
                groups[-1] = (CUT, groups[-1][1] + piece.char)
            else:
                groups.append((CUT, piece.char))
        elif piece.kind == KEPT:
            groups.append((KEPT, piece.char))
        else:
            groups.append((piece.kind, f"{piece.char}→{piece.out}"))
    parts = []
    for kind, text in groups:
        if kind == KEPT:
            parts.append(text)
            continue
        shown = f"[-{text}]" if kind == CUT else f"[{text}]"
        parts.append(f"{COLOURS[kind]}{shown}{RESET}" if colour else shown)
    return "".join(parts)


# Characters of context shown on each side of an example.
_CONTEXT = 12
# How many more pieces are searched for an example of a change that was
# counted without one being found (a run longer than what is searched).
_EXAMPLE_TRIES = 8
# Bytes of the pieces before that are searched with each piece, so that
# a change is found with its context, and whole, however small the pieces.
_KEPT_BYTES = 256


def _code_points(text: str) -> str:
    return " ".join(f"U+{ord(char):04X}" for char in text)


class ChangeCounter:
    """Counts every change a normalizer makes, by kind and character, as the
    engine counts them in the pass that normalizes (a ChangeCounts given to
    its bulk calls and streams), with an example in context of each.

    Examples are looked for in the text only when the engine has counted a
    change that has none yet, which is rare after the first pieces.
    """

    def __init__(self, normalizer: Normalizer) -> None:
        self.normalizer = normalizer
        self.threshold = normalizer.gemination_threshold or None  # 0, as None: no limit
        self.counts = ChangeCounts()
        self.examples: Dict[Tuple[str, str], str] = {}
        self.lock = threading.Lock()
        self._maps_only: Optional[Normalizer] = None
        self._looked_at = 0  # counts.entries when examples were last looked for
        self._missing: Dict[Tuple[str, str], int] = {}  # tries left

    # --- feeding ---------------------------------------------------------

    def feeder(self, errors: str = "replace", threads: int = 1) -> "ByteFeeder":
        """Takes one UTF-8 text in pieces cut anywhere (ill-formed bytes
        counted as U+FFFD unless errors is "strict")."""
        return ByteFeeder(self, errors, threads)

    def add_texts(self, texts: Sequence[str]) -> None:
        """Separate texts (the fields of a column), no run crossing from one
        to the next."""
        if texts:
            with self.lock:
                self.normalizer.normalize_batch(texts, counts=self.counts)
                self._find_examples(texts)

    def add_text(self, text: str) -> None:
        self.add_texts([text])

    def _wants_examples(self) -> bool:
        return self.counts.entries != self._looked_at or bool(self._missing)

    # --- examples --------------------------------------------------------

    def _find_examples(self, texts: Sequence[str]) -> None:
        if self.counts.entries != self._looked_at:
            self._looked_at = self.counts.entries
            for kind, char, _ in self._mapped_rows():
                if (kind, char) not in self.examples:
                    self._missing.setdefault((kind, char), _EXAMPLE_TRIES)
            for char, _, _ in self.counts.cut():
                if (CUT, char) not in self.examples:
                    self._missing.setdefault((CUT, char), _EXAMPLE_TRIES)
        if not self._missing:
            return
        results = {(kind, char): to for kind, char, to in self._mapped_rows()}
        mapped: Optional[List[str]] = None
        for key in list(self._missing):
            kind, char = key
            if kind == CUT:
                if mapped is None:
                    mapped = [self._maps(text) for text in texts]
                example = self._first_example(
                    mapped, char * ((self.threshold or 0) + 1), self.threshold or 0, kind, ""
                )
            else:
                example = self._first_example(texts, char, 0, kind, results[key])
            if example is not None:
                self.examples[key] = example
                del self._missing[key]
                continue
            self._missing[key] -= 1
            if not self._missing[key]:
                del self._missing[key]

    def _first_example(
        self, texts: Sequence[str], sought: str, skip: int, kind: str, result: str
    ) -> Optional[str]:
        # The first text holding `sought`, shown from `skip` characters into it.
        for text in texts:
            at = text.find(sought)
            if at >= 0:
                return self._context(text, at + skip, at + skip + 1, kind, result)
        return None

    def _maps(self, text: str) -> str:
        # The text after the maps alone, in which runs are cut.
        if self._maps_only is None:
            self._maps_only = Normalizer(self.normalizer.char_map, self.normalizer.labialized_map)
        return self._maps_only(text)

    def _context(self, text: str, start: int, end: int, kind: str, result: str) -> str:
        if kind == CUT:
            # The whole cut part of the run, from where the limit starts.
            while end < len(text) and text[end] == text[start]:
                end += 1
        before = text[max(0, start - _CONTEXT) : start].rsplit("\n", 1)[-1]
        after = text[end : end + _CONTEXT].split("\n", 1)[0]
        changed = text[start:end]
        shown = f"[-{changed}]" if kind == CUT else f"[{changed}→{result}]"
        return f"{before}{shown}{after}"

    # --- results ---------------------------------------------------------

    def _mapped_rows(self) -> List[Tuple[str, str, str]]:
        return [(FOLDED, char, to) for char, to, _ in self.counts.folded()] + [
            (EXPANDED, char, to) for char, to, _ in self.counts.expanded()
        ]

    @property
    def characters(self) -> int:
        return self.counts.code_points

    @property
    def mapped(self) -> "Counter[Tuple[str, str, str]]":
        """(kind, from, to): count."""
        counts: Counter[Tuple[str, str, str]] = Counter()
        for kind, rows in ((FOLDED, self.counts.folded()), (EXPANDED, self.counts.expanded())):
            for char, to, count in rows:
                counts[(kind, char, to)] = count
        return counts

    @property
    def cut(self) -> "Counter[str]":
        return Counter({char: count for char, count, _ in self.counts.cut()})

    @property
    def cut_runs(self) -> "Counter[str]":
        return Counter({char: runs for char, _, runs in self.counts.cut()})

    @property
    def changed(self) -> int:
        return sum(self.mapped.values()) + sum(self.cut.values())

    def as_json(self) -> Dict[str, Any]:
        mapped_counts = self.mapped
        cut, cut_runs = self.cut, self.cut_runs
        changed = sum(mapped_counts.values()) + sum(cut.values())
        characters = self.characters

        def mapped(kind: str) -> List[Dict[str, Any]]:
            return [
                {
                    "from": char,
                    "to": result,
                    "from_code_points": _code_points(char),
                    "to_code_points": _code_points(result),
                    "count": count,
                    "example": self.examples.get((kind, char), ""),
                }
                for (k, char, result), count in mapped_counts.most_common()
                if k == kind
            ]

        return {
            "characters": characters,
            "changed": changed,
            "share_changed": changed / characters if characters else 0.0,
            "folded": mapped(FOLDED),
            "expanded": mapped(EXPANDED),
            "cut": [
                {
                    "char": char,
                    "code_point": _code_points(char),
                    "count": count,
                    "runs": cut_runs[char],
                    "example": self.examples.get((CUT, char), ""),
                }
                for char, count in cut.most_common()
            ],
            "gemination_threshold": self.threshold,
        }

    def dumps(self) -> str:
        return json.dumps(self.as_json(), ensure_ascii=False, indent=2) + "\n"

    def table_lines(self, top: int = 8) -> List[str]:
        """A short table: the most frequent changes of each kind, with counts
        and an example in context."""
        mapped_counts = self.mapped
        cut, cut_runs = self.cut, self.cut_runs
        changed = sum(mapped_counts.values()) + sum(cut.values())
        characters = self.characters
        share = 100 * changed / characters if characters else 0.0
        lines = [f"what the profile changed: {changed} of {characters} characters ({share:.3g} %)"]
        sections: List[Tuple[str, List[Tuple[str, int, str]]]] = []
        for kind, title in (
            (FOLDED, "folded by char_map"),
            (EXPANDED, "expanded by labialized_map"),
        ):
            rows = [
                (
                    f"{char} → {result}  ({_code_points(char)} → {_code_points(result)})",
                    count,
                    self.examples.get((kind, char), ""),
                )
                for (k, char, result), count in mapped_counts.most_common()
                if k == kind
            ]
            sections.append((title, rows))
        sections.append(
            (
                f"repeats cut by gemination_threshold ({self.threshold})"
                if self.threshold is not None
                else "repeats cut (no gemination_threshold)",
                [
                    (
                        f"{char}  ({_code_points(char)}, {cut_runs[char]} runs)",
                        count,
                        self.examples.get((CUT, char), ""),
                    )
                    for char, count in cut.most_common()
                ],
            )
        )
        width = max([len(label) for _, rows in sections for label, _, _ in rows[:top]] + [10])
        count_width = max([len(str(count)) for _, rows in sections for _, count, _ in rows] + [5])
        for title, rows in sections:
            total = sum(count for _, count, _ in rows)
            lines.append(f"  {title}: {total}")
            for label, count, example in rows[:top]:
                lines.append(f"    {label:<{width}}  {count:>{count_width}}  {example}")
            if len(rows) > top:
                lines.append(f"    ... and {len(rows) - top} more (--stats-json has them all)")
        return lines


class ByteFeeder:
    """One UTF-8 text, cut anywhere, counted by `stream`, a stream of the
    normalizer (Normalizer.stream) that counts into the counter's counts:
    add() feeds it and drops the result; a caller that wants the result
    feeds `stream` itself and calls note() with each piece."""

    def __init__(self, counter: ChangeCounter, errors: str = "replace", threads: int = 1) -> None:
        self.counter = counter
        self.stream = counter.normalizer.stream(errors, threads, counts=counter.counts)
        self.kept = b""

    def add(self, data: bytes) -> None:
        self.stream.feed(data)
        self.note(data)

    def note(self, data: bytes) -> None:
        """Looks for examples of changes not yet shown in a piece that
        `stream` has taken."""
        if self.counter._wants_examples():
            window = self.kept + data
            self.kept = window[-_KEPT_BYTES:]
            with self.counter.lock:
                self.counter._find_examples([window.decode("utf-8", "replace")])
        else:
            # No copy of a whole piece where no example is looked for.
            self.kept = (
                data[-_KEPT_BYTES:]
                if len(data) >= _KEPT_BYTES
                else (self.kept + data)[-_KEPT_BYTES:]
            )

    def finish(self) -> None:
        self.stream.finish()
