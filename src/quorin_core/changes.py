"""What a normalizer changes in a text, told apart by kind: characters folded
by char_map (one for another), characters expanded by labialized_map (one
spelled out as several), and repeats cut by gemination_threshold.

    from quorin_core import load_profile
    from quorin_core.changes import Tables, mark, trace_line

    tables = Tables.of(load_profile("amharic"))
    print(mark(trace_line(line, tables), colour=False))

trace_line asks the engine what it did with each character of a line and
marks each change; ChangeCounter keeps the engine's counts of every change
over a whole corpus, as quorin-normalize --stats does. The counts themselves
come from ChangeCounts, which Normalizer.normalize_batch, normalize_bytes and
stream count into when given one (counts=...).
"""

from quorin_core._native import ChangeCounts
from quorin_core._changes import (
    CUT,
    EXPANDED,
    FOLDED,
    KEPT,
    ByteFeeder,
    ChangeCounter,
    Piece,
    Tables,
    mark,
    trace_line,
)

__all__ = [
    "KEPT",
    "FOLDED",
    "EXPANDED",
    "CUT",
    "Tables",
    "Piece",
    "trace_line",
    "mark",
    "ChangeCounter",
    "ByteFeeder",
    "ChangeCounts",
]
