#!/usr/bin/env python3
"""Shows what a profile changed in a text, for the demo (scripts/demo.sh).

In Ethiopic script a folded homophone or a spelled-out labialized syllable
looks much like what it replaced, so the lines before and after a run look
alike. This replays the profile's settings character by character, checks
that it gives exactly what the tool wrote, and prints the first lines with
every change marked, then counts by kind of change over the whole text:

    [ሠ→ሰ]    folded by char_map (one character for another)
    [ኰ→ኩዋ]   expanded by labialized_map (one character spelled out as several)
    [-ፋፋ]     repeats cut by gemination_threshold

    .venv/bin/python scripts/show_changes.py --profile amharic samples/amharic.txt out.txt
"""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from quorin_core import read_profile

# Unicode's White_Space characters, which the engine never treats as repeats.
WHITE_SPACE = frozenset(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    + "".join(chr(c) for c in range(0x2000, 0x200B))
)

KEPT, FOLDED, EXPANDED, CUT = "kept", "folded", "expanded", "cut"
COLOURS = {FOLDED: "\033[33m", EXPANDED: "\033[36m", CUT: "\033[31m"}
RESET = "\033[0m"


@dataclass(frozen=True)
class Tables:
    """The settings as the engine applies them: by each key's first character."""

    char_map: Dict[str, str]
    labialized_map: Dict[str, str]
    threshold: Optional[int]

    @classmethod
    def from_settings(
        cls, char_map: Dict[str, str], labialized_map: Dict[str, str], threshold: Optional[int]
    ) -> "Tables":
        return cls(
            {key[0]: value[0] for key, value in char_map.items() if key and value},
            {key[0]: value for key, value in labialized_map.items() if key},
            threshold or None,
        )


@dataclass
class Counts:
    lines: int = 0
    changed_lines: int = 0
    folded: int = 0  # input characters
    expanded: int = 0  # input characters
    cut: int = 0  # output characters the threshold removed


@dataclass(frozen=True)
class Piece:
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
        if tables.threshold is not None and run > tables.threshold and char not in WHITE_SPACE:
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


def compare(
    given: str, written: str, tables: Tables, show: int, colour: bool
) -> Tuple[List[str], Counts]:
    """Marked examples of the first `show` lines that changed, and the counts.

    Raises ValueError if the settings do not give exactly `written`.
    """
    given_lines, written_lines = given.split("\n"), written.split("\n")
    if len(given_lines) != len(written_lines):
        raise ValueError(f"it has {len(written_lines)} lines, the input {len(given_lines)}")
    counts = Counts()
    shown: List[str] = []
    for number, (line, out) in enumerate(zip(given_lines, written_lines), start=1):
        if number == len(given_lines) and not line:
            break  # after the last line feed
        counts.lines += 1
        pieces = trace_line(line, tables)
        if "".join(piece.out for piece in pieces) != out:
            raise ValueError(f"line {number} is not what the profile gives")
        if out == line:
            continue
        counts.changed_lines += 1
        counts.folded += sum(piece.kind == FOLDED for piece in pieces)
        counts.expanded += sum(piece.kind == EXPANDED for piece in pieces)
        counts.cut += sum(piece.cut for piece in pieces)
        if len(shown) < show:
            shown.append(
                f"line {number}:\n  in : {line}\n  out: {out}\n"
                f"  what changed: {mark(pieces, colour)}"
            )
    return shown, counts


def report(counts: Counts, threshold: Optional[int]) -> List[str]:
    limit = f"at most {threshold} in a row" if threshold else "no limit set"
    width = len(str(max(counts.folded, counts.expanded, counts.cut)))

    def row(count: int, noun: str, what: str) -> str:
        return f"  {count:>{width}} {noun}{'' if count == 1 else 's'} {what}"

    return [
        f"In all {counts.lines} lines ({counts.changed_lines} of them changed):",
        row(counts.folded, "character", "folded by char_map (one character for another)"),
        row(counts.expanded, "character", "expanded by labialized_map (spelled out as several)"),
        row(counts.cut, "repeated character", f"cut by gemination_threshold ({limit})"),
    ]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--profile", "-p", required=True, help="a shipped profile's name, or a path")
    parser.add_argument("input", help="the text as given")
    parser.add_argument("output", help="what quorin-normalize wrote for it with that profile")
    parser.add_argument("--lines", type=int, default=3, help="changed lines to show (default 3)")
    parser.add_argument(
        "--colour", choices=("auto", "always", "never"), default="auto",
        help="colour the changes (auto: when standard output is a terminal)",
    )
    args = parser.parse_args(argv)
    settings = read_profile(args.profile)
    tables = Tables.from_settings(
        settings["char_map"], settings["labialized_map"], settings["gemination_threshold"]
    )
    colour = args.colour == "always" or (
        args.colour == "auto" and sys.stdout.isatty() and os.environ.get("TERM") != "dumb"
    )
    with open(args.input, encoding="utf-8", newline="") as given, open(
        args.output, encoding="utf-8", newline=""
    ) as written:
        try:
            shown, counts = compare(given.read(), written.read(), tables, args.lines, colour)
        except ValueError as error:
            print(f"show_changes: {args.output}: {error}", file=sys.stderr)
            return 1
    legend = "[ሠ→ሰ] folded, [ኰ→ኩዋ] expanded, [-ፋፋ] repeats cut"
    print(f"The first {len(shown)} changed line{'' if len(shown) == 1 else 's'} ({legend}):")
    for block in shown:
        print(block)
    print()
    for line in report(counts, tables.threshold):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
