"""What a normalizer changes in a text, told apart by kind: characters folded
by char_map (one for another), characters expanded by labialized_map (one
spelled out as several), and repeats cut by gemination_threshold.

In Ethiopic script a folded homophone or a spelled-out syllable looks much
like what it replaced, so people need to be shown what changed before they
trust a profile. Two views share the rules here: trace_line replays the
settings character by character and marks each change in a line (for the
demo, scripts/show_changes.py), and ChangeCounter counts every change over a
whole corpus, fast enough to run beside the tool (quorin-normalize --stats).
"""

from __future__ import annotations

import json
import re
import threading
from collections import Counter
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from quorin_core._normalizer import Normalizer

__all__ = [
    "WHITE_SPACE",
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

# Unicode's White_Space characters, which the engine never treats as repeats.
WHITE_SPACE = frozenset(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
)

KEPT, FOLDED, EXPANDED, CUT = "kept", "folded", "expanded", "cut"
COLOURS = {FOLDED: "\033[33m", EXPANDED: "\033[36m", CUT: "\033[31m"}
RESET = "\033[0m"


# The code point ranges a repeat limit applies to, first and last included;
# None: every character but white space.
Scope = Optional[Sequence[Tuple[int, int]]]


class Tables(NamedTuple):
    """The settings as the engine applies them: by each key's first character."""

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
        return cls(
            {key[0]: value[0] for key, value in char_map.items() if key and value},
            {key[0]: value for key, value in labialized_map.items() if key},
            threshold or None,  # 0, as None, sets no limit
            scope,
        )

    @classmethod
    def of(cls, normalizer: Normalizer) -> "Tables":
        return cls.from_settings(
            normalizer.char_map, normalizer.labialized_map, normalizer.gemination_threshold,
            getattr(normalizer, "repeat_scope", None),
        )

    def may_cut(self, char: str) -> bool:
        """Whether a repeat of `char` counts: never white space, and only
        within the scope if there is one."""
        if char in WHITE_SPACE:
            return False
        if self.scope is None:
            return True
        code = ord(char)
        return any(first <= code <= last for first, last in self.scope)


class Piece(NamedTuple):
    """One input character and what became of it."""

    char: str
    kind: str  # KEPT, FOLDED or EXPANDED
    out: str  # what it left in the output
    cut: int  # how many of the characters it gave the threshold removed


def trace_line(line: str, tables: Tables) -> List[Piece]:
    """What the settings do to each character of `line`, in order."""
    kinds: List[str] = []
    produced: List[Tuple[int, str]] = []  # (index of the input character, output character)
    for index, char in enumerate(line):
        mapped = tables.char_map.get(char, char)
        expansion = tables.labialized_map.get(mapped)
        if expansion is not None:
            kinds.append(EXPANDED)
            produced.extend((index, out) for out in expansion)
        else:
            kinds.append(FOLDED if mapped != char else KEPT)
            produced.append((index, mapped))

    # Runs are counted in what the maps produced, so a folded or expanded
    # character can join a run of its neighbours.
    left: List[List[str]] = [[] for _ in line]
    cut = [0] * len(line)
    previous, run = "", 0
    for index, char in produced:
        run = run + 1 if char == previous else 1
        previous = char
        if tables.threshold is not None and run > tables.threshold and tables.may_cut(char):
            cut[index] += 1
        else:
            left[index].append(char)
    return [Piece(char, kinds[i], "".join(left[i]), cut[i]) for i, char in enumerate(line)]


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
# Up to this many mapped characters, each is counted by str.count (a fast
# search each); more, and one pass of Counter over the text is cheaper.
_COUNT_ONE_BY_ONE = 256
# A carried stretch longer than this is cut wherever runs allow.
_CARRY_LIMIT = 1 << 22
# Where a counted stretch may end: ASCII white space, in bytes and in text.
_RUN_ENDS = (b"\n", b" ", b"\t", b"\r")


def _code_points(text: str) -> str:
    return " ".join(f"U+{ord(char):04X}" for char in text)


class ChangeCounter:
    """Counts every change a normalizer makes, by kind and character.

    Folds and expansions are counted per character of the input from its
    character counts; cut repeats from the runs of the text after the maps,
    found by a regular expression over each stretch. A stretch ends only
    where no run can cross (after white space the maps leave alone), so the
    counts do not depend on how the input was cut.
    """

    def __init__(self, normalizer: Normalizer) -> None:
        char_map, labialized_map = normalizer.char_map, normalizer.labialized_map
        self.threshold = normalizer.gemination_threshold or None  # 0, as None: no limit
        # The engine's own answer for every character the maps name: the
        # maps alone, and the first map alone, tell folds from expansions.
        both = Normalizer(char_map, labialized_map)
        folds = Normalizer(char_map, {})
        self.changes: Dict[str, Tuple[str, str]] = {}
        for char in {key[0] for key in char_map if key} | {key[0] for key in labialized_map if key}:
            result = both(char)
            if result != char:
                self.changes[char] = (EXPANDED if result != folds(char) else FOLDED, result)
        # The maps alone, natively: the text in which runs are counted.
        self.maps_only = both
        self.runs: Optional["re.Pattern[str]"] = None
        if self.threshold is not None:
            white = re.escape("".join(sorted(WHITE_SPACE)))
            scope = getattr(normalizer, "repeat_scope", None)
            cls = f"[^{white}]"
            if scope is not None:
                allowed = "".join(
                    re.escape(chr(first)) + "-" + re.escape(chr(last)) for first, last in scope
                )
                # Within the scope, and still never white space.
                cls = f"(?=[{allowed}]){cls}" if allowed else "(?!)"
            self.runs = re.compile(f"({cls})\\1{{{self.threshold},}}")
        self.separator = next(
            char for char in "\n\t \u3000\u2029" if char not in self.changes
        )

        self.characters = 0
        self.mapped: Counter[Tuple[str, str, str]] = Counter()  # (kind, from, to)
        self.cut: Counter[str] = Counter()
        self.cut_runs: Counter[str] = Counter()
        self.examples: Dict[Tuple[str, str], str] = {}
        self.lock = threading.Lock()

    # --- feeding ---------------------------------------------------------

    def feeder(self) -> "ByteFeeder":
        """Takes one UTF-8 text in pieces cut anywhere."""
        return ByteFeeder(self)

    def add_texts(self, texts: Sequence[str]) -> None:
        """Separate texts (the fields of a column), no run crossing from one
        to the next."""
        if texts:
            with self.lock:
                self._add_text(self.separator.join(texts))
                self.characters -= len(texts) - 1

    def add_text(self, text: str) -> None:
        with self.lock:
            self._add_text(text)

    def _add_text(self, text: str) -> None:
        self.characters += len(text)
        if len(self.changes) <= _COUNT_ONE_BY_ONE:
            counts: Dict[str, int] = {char: text.count(char) for char in self.changes}
        else:
            counts = Counter(text)
        for char, (kind, result) in self.changes.items():
            count = counts.get(char)
            if count:
                self.mapped[(kind, char, result)] += count
                if (kind, char) not in self.examples:
                    at = text.index(char)
                    self.examples[(kind, char)] = self._context(text, at, at + 1, kind)
        if self.runs is None:
            return
        mapped = self.maps_only(text) if self.changes else text
        threshold = self.threshold or 0
        for run in self.runs.finditer(mapped):
            char = run.group(1)
            self.cut[char] += len(run.group()) - threshold
            self.cut_runs[char] += 1
            if (CUT, char) not in self.examples:
                self.examples[(CUT, char)] = self._context(
                    mapped, run.start() + threshold, run.end(), CUT
                )

    def _context(self, text: str, start: int, end: int, kind: str) -> str:
        before = text[max(0, start - _CONTEXT):start].rsplit("\n", 1)[-1]
        after = text[end:end + _CONTEXT].split("\n", 1)[0]
        changed = text[start:end]
        if kind == CUT:
            shown = f"[-{changed}]"
        else:
            shown = f"[{changed}→{self.changes[changed][1]}]"
        return f"{before}{shown}{after}"

    # --- results ---------------------------------------------------------

    @property
    def changed(self) -> int:
        return sum(self.mapped.values()) + sum(self.cut.values())

    def as_json(self) -> Dict[str, Any]:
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
                for (k, char, result), count in self.mapped.most_common()
                if k == kind
            ]

        return {
            "characters": self.characters,
            "changed": self.changed,
            "share_changed": self.changed / self.characters if self.characters else 0.0,
            "folded": mapped(FOLDED),
            "expanded": mapped(EXPANDED),
            "cut": [
                {
                    "char": char,
                    "code_point": _code_points(char),
                    "count": count,
                    "runs": self.cut_runs[char],
                    "example": self.examples.get((CUT, char), ""),
                }
                for char, count in self.cut.most_common()
            ],
            "gemination_threshold": self.threshold,
        }

    def dumps(self) -> str:
        return json.dumps(self.as_json(), ensure_ascii=False, indent=2) + "\n"

    def table_lines(self, top: int = 8) -> List[str]:
        """A short table: the most frequent changes of each kind, with counts
        and an example in context."""
        share = 100 * self.changed / self.characters if self.characters else 0.0
        lines = [
            f"what the profile changed: {self.changed} of {self.characters} characters "
            f"({share:.3g} %)"
        ]
        sections: List[Tuple[str, List[Tuple[str, int, str]]]] = []
        for kind, title in ((FOLDED, "folded by char_map"), (EXPANDED, "expanded by labialized_map")):
            rows = [
                (f"{char} → {result}  ({_code_points(char)} → {_code_points(result)})", count,
                 self.examples.get((kind, char), ""))
                for (k, char, result), count in self.mapped.most_common()
                if k == kind
            ]
            sections.append((title, rows))
        sections.append((
            f"repeats cut by gemination_threshold ({self.threshold})"
            if self.threshold is not None else "repeats cut (no gemination_threshold)",
            [
                (f"{char}  ({_code_points(char)}, {self.cut_runs[char]} runs)", count,
                 self.examples.get((CUT, char), ""))
                for char, count in self.cut.most_common()
            ],
        ))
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
    """One UTF-8 text, cut anywhere, counted in stretches that no run
    crosses."""

    def __init__(self, counter: ChangeCounter) -> None:
        self.counter = counter
        self.run_ends = [end for end in _RUN_ENDS if end.decode() not in counter.changes]
        self.carried = b""

    def add(self, data: bytes) -> None:
        data = self.carried + data if self.carried else data
        cut = max(data.rfind(end) for end in self.run_ends) + 1 if self.run_ends else 0
        if cut == 0 and len(data) > _CARRY_LIMIT:
            cut = self._cut_between_runs(data)
        self.carried = data[cut:]
        if cut:
            self.counter.add_text(data[:cut].decode("utf-8", "replace"))

    def finish(self) -> None:
        data, self.carried = self.carried, b""
        if data:
            self.counter.add_text(data.decode("utf-8", "replace"))

    def _cut_between_runs(self, data: bytes) -> int:
        # A line with no white space: cut between two different characters
        # that the maps leave alone, which no run can cross.
        changes = self.counter.changes
        end = len(data)
        while end > 0 and data[end - 1] & 0xC0 == 0x80:
            end -= 1
        text = data[max(0, end - 4096):end].decode("utf-8", "ignore")
        for position in range(len(text) - 1, 0, -1):
            before, after = text[position - 1], text[position]
            if before != after and before not in changes and after not in changes:
                return end - len(text[position:].encode("utf-8"))
        return 0
