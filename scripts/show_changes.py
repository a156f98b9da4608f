#!/usr/bin/env python3
"""Shows what a profile changed in a text, for the demo (scripts/demo.sh).

In Ethiopic script a folded homophone or a spelled-out labialized syllable
looks much like what it replaced, so the lines before and after a run look
alike. This asks the engine what it did with each character of each line
(quorin_core.changes, whose counts quorin-normalize --stats reports too),
checks that that gives exactly what the tool wrote, and prints the first
lines with every change marked, then counts by kind of change over the
whole text:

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
from typing import List, Optional, Sequence, Tuple

from quorin_core import load_profile
from quorin_core.changes import EXPANDED, FOLDED, Tables, mark, trace_line


@dataclass
class Counts:
    lines: int = 0
    changed_lines: int = 0
    folded: int = 0  # input characters
    expanded: int = 0  # input characters
    cut: int = 0  # output characters the threshold removed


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
    parser.add_argument(
        "--profile", "-p", required=True, help="a shipped profile's name, or a path"
    )
    parser.add_argument("input", help="the text as given")
    parser.add_argument("output", help="what quorin-normalize wrote for it with that profile")
    parser.add_argument("--lines", type=int, default=3, help="changed lines to show (default 3)")
    parser.add_argument(
        "--colour",
        choices=("auto", "always", "never"),
        default="auto",
        help="colour the changes (auto: when standard output is a terminal)",
    )
    args = parser.parse_args(argv)
    tables = Tables.of(load_profile(args.profile))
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
