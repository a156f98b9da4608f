#!/usr/bin/env python3
"""Writes samples/amharic.txt, the demo's input, from a fixed seed.

Sentences are drawn from the word list of Debian's aspell-am dictionary
(installed by scripts/setup.sh). To give the amharic profile work to do, like
hand-typed text, some words are respelled with a homophone letter (HA as HHA
or XA, SA as SZA, GLOTTAL as PHARYNGEAL, TSA as TZA) and some letters are
doubled or tripled.

    python samples/make_amharic_sample.py
"""

from __future__ import annotations

import random
import subprocess
import unicodedata
from pathlib import Path

SEED = 20261214
LINES = 400
OUTPUT = Path(__file__).resolve().parent / "amharic.txt"

# Series that the profile folds, as (common series, its homophones).
SERIES = [("H", ["HH", "X"]), ("S", ["SZ"]), ("GLOTTAL ", ["PHARYNGEAL "]), ("TS", ["TZ"])]
ORDERS = ["A", "U", "I", "AA", "EE", "E", "O"]
WORDSPACE = "\u1361"  # ETHIOPIC WORDSPACE, used between words in some texts
FULL_STOP = "\u1362"
COMMA = "\u1363"


def respellings() -> dict[str, list[str]]:
    """Character -> the homophone characters of the same order."""
    table: dict[str, list[str]] = {}
    for common, others in SERIES:
        for order in ORDERS:
            char = unicodedata.lookup("ETHIOPIC SYLLABLE " + common + order)
            table[char] = [unicodedata.lookup("ETHIOPIC SYLLABLE " + o + order) for o in others]
    return table


def words() -> list[str]:
    out = subprocess.run(
        ["aspell", "-d", "am", "dump", "master"],
        check=True,
        capture_output=True,
        text=True,
        encoding="utf-8",
    ).stdout
    return sorted(set(out.split()))


def vary(word: str, rng: random.Random, variants: dict[str, list[str]]) -> str:
    chars = list(word)
    if rng.random() < 0.3:
        positions = [i for i, c in enumerate(chars) if c in variants]
        if positions:
            i = rng.choice(positions)
            chars[i] = rng.choice(variants[chars[i]])
    if rng.random() < 0.08:
        i = rng.randrange(len(chars))
        chars[i] *= rng.randint(2, 4)
    return "".join(chars)


def main() -> None:
    rng = random.Random(SEED)
    vocabulary = words()
    variants = respellings()
    lines = []
    for _ in range(LINES):
        sentences = []
        for _ in range(rng.randint(1, 3)):
            chosen = [
                vary(rng.choice(vocabulary), rng, variants) for _ in range(rng.randint(4, 11))
            ]
            if len(chosen) > 6 and rng.random() < 0.4:
                chosen[3] += COMMA
            sentences.append(" ".join(chosen) + FULL_STOP)
        lines.append(" ".join(sentences))
    OUTPUT.write_text("\n".join(lines) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
