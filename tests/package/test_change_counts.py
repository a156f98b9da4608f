"""Change counts from the engine (ChangeCounts, counts= on the bulk calls and
streams) and the traces behind quorin_core.changes, against a plain count."""

from __future__ import annotations

import itertools
import random
from collections import Counter
from typing import Dict, Optional, Tuple

import pytest

from quorin_core import ChangeCounts, Normalizer
from quorin_core.changes import EXPANDED, FOLDED, KEPT, ChangeCounter, Tables, mark, trace_line

WHITE_SPACE = frozenset(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    + "".join(map(chr, range(0x2000, 0x200B)))
)
ALPHABET = "ab \u00a0ሀሁሐ😀\n"


def plain_counts(
    char_map: Dict[str, str], labialized_map: Dict[str, str], threshold: Optional[int], texts
) -> Tuple[Counter, Counter, Counter, Counter]:
    """Folds, expansions, cuts and cut runs, counted over each text on its
    own: substitution, then runs of the result. char_map and labialized_map
    here hold one entry per first character (the engine's)."""
    folded, expanded, cut, runs = Counter(), Counter(), Counter(), Counter()
    for text in texts:
        substituted = []
        for char in text:
            mapped = char_map.get(char, char)
            if mapped in labialized_map:
                to = labialized_map[mapped]
                if to != char:
                    expanded[(char, to)] += 1
                substituted.extend(to)
            else:
                if mapped != char:
                    folded[(char, mapped)] += 1
                substituted.append(mapped)
        for char, group in itertools.groupby(substituted):
            length = len(list(group))
            if threshold and char not in WHITE_SPACE and length > threshold:
                cut[char] += length - threshold
                runs[char] += 1
    return folded, expanded, cut, runs


def counted(counts: ChangeCounts):
    return (
        Counter({(a, b): n for a, b, n in counts.folded()}),
        Counter({(a, b): n for a, b, n in counts.expanded()}),
        Counter({c: n for c, n, _ in counts.cut()}),
        Counter({c: r for c, _, r in counts.cut()}),
    )


def random_table(rng: random.Random, entries: int, longest: int) -> Dict[str, str]:
    # Keys often share a first character.
    return {
        rng.choice(ALPHABET) + "".join(rng.choices(ALPHABET, k=rng.randrange(2))): "".join(
            rng.choices(ALPHABET, k=rng.randrange(longest + 1))
        )
        for _ in range(rng.randrange(entries + 1))
    }


@pytest.mark.parametrize("seed", range(6))
def test_counts_of_every_bulk_call_match_a_plain_count(seed):
    rng = random.Random(seed)
    for case in range(40):
        threshold = rng.choice([None, 0, 1, 2, 3])
        normalizer = Normalizer(random_table(rng, 4, 1), random_table(rng, 3, 3), threshold)
        tables = Tables.of(normalizer)
        texts = ["".join(rng.choices(ALPHABET, k=rng.randrange(60))) for _ in range(5)]
        if case == 0:
            # Once, a text long enough to be split among four threads.
            texts.append((" ".join(texts) + " ") * (600_000 // (sum(map(len, texts)) + 6) + 1))
        whole = "".join(texts)
        expected = plain_counts(tables.char_map, tables.labialized_map, threshold, texts)
        expected_whole = plain_counts(tables.char_map, tables.labialized_map, threshold, [whole])

        for threads in (1, 4):
            batch = ChangeCounts()
            assert normalizer.normalize_batch(texts, threads, counts=batch) == list(
                map(normalizer, texts)
            )
            assert counted(batch) == expected and batch.code_points == len(whole)

            data = whole.encode()
            as_bytes = ChangeCounts()
            assert (
                normalizer.normalize_bytes(data, threads=threads, counts=as_bytes)
                == normalizer(whole).encode()
            )
            assert counted(as_bytes) == expected_whole

            in_stream = ChangeCounts()
            stream = normalizer.stream(threads=threads, counts=in_stream)
            cuts = sorted(rng.sample(range(len(data)), 5))
            pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            out = b"".join(stream.feed(piece) for piece in pieces) + stream.finish()
            assert out == normalizer(whole).encode()
            assert counted(in_stream) == expected_whole
            assert in_stream.code_points == len(whole)


def test_counts_add_up_across_calls_and_merge():
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ኰ": "ኩዋ"}, 1)
    counts = ChangeCounts()
    normalizer.normalize_batch(["ሐሐ ኰ"], counts=counts)
    normalizer.normalize_bytes("ሐ".encode(), counts=counts)
    assert counts.folded() == [("ሐ", "ሀ", 3)]
    assert counts.expanded() == [("ኰ", "ኩዋ", 1)]
    assert counts.cut() == [("ሀ", 1, 1)]
    assert counts.code_points == 5
    other = ChangeCounts()
    other.merge(counts)
    other.merge(other)
    assert other.folded() == [("ሐ", "ሀ", 6)] and other.code_points == 10


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda n, c: n.normalize_batch(["ሐ", "\ud800"], counts=c), id="batch"),
        pytest.param(lambda n, c: n.normalize_bytes("ሐ".encode() + b"\xff", counts=c), id="bytes"),
        pytest.param(lambda n, c: n.stream(counts=c).feed("ሐ".encode() + b"\xff"), id="stream"),
    ],
)
def test_a_call_that_fails_counts_nothing(call):
    counts = ChangeCounts()
    with pytest.raises(UnicodeError):
        call(Normalizer({"ሐ": "ሀ"}, {}), counts)
    assert counts.folded() == [] and counts.code_points == 0 and counts.entries == 0


@pytest.mark.parametrize("threads", [1, 4])
def test_bytes_repaired_are_counted_once_as_repaired(threads):
    # Ill-formed bytes after changes, in every stretch a thread takes: what
    # was counted before the fault is counted again with the repair, not on
    # top of it.
    normalizer = Normalizer({"ሐ": "ሀ"}, {"ኰ": "ኩዋ"}, 2)
    tables = Tables.of(normalizer)
    data = (("ሐሐሐ ኰ a " * 40_000).encode() + b"\xff" + "ሐ".encode() + b"\xe1\x88 ") * 3
    text = data.decode("utf-8", "replace")
    expected = plain_counts(tables.char_map, tables.labialized_map, 2, [text])
    as_bytes = ChangeCounts()
    assert (
        normalizer.normalize_bytes(data, "replace", threads, counts=as_bytes)
        == normalizer(text).encode()
    )
    in_stream = ChangeCounts()
    stream = normalizer.stream("replace", threads, counts=in_stream)
    out = b"".join(stream.feed(data[at : at + 100_000]) for at in range(0, len(data), 100_000))
    assert out + stream.finish() == normalizer(text).encode()
    for counts in (as_bytes, in_stream):
        assert counted(counts) == expected and counts.code_points == len(text)


@pytest.mark.parametrize(
    "call",
    [
        lambda n: n.normalize_batch(["a"], counts={}),
        lambda n: n.normalize_bytes(b"a", counts=Counter()),
        lambda n: n.stream(counts=1),
    ],
)
def test_counts_must_be_a_change_counts(call):
    with pytest.raises(TypeError, match="counts"):
        call(Normalizer({}, {}))


@pytest.mark.parametrize("keys", list(itertools.permutations([("ab", "x"), ("ac", "y")])))
def test_keys_sharing_a_first_character_are_traced_and_counted_as_the_engine_applies_them(keys):
    # The engine keeps one of the two keys; the trace, the marks and the
    # counts all say what it did, whichever it kept.
    normalizer = Normalizer(dict(keys), {})
    result = normalizer("a")
    assert result in ("x", "y")
    pieces = trace_line("aa", Tables.of(normalizer))
    assert [piece.out for piece in pieces] == [result, result]
    assert mark(pieces, colour=False) == f"[a→{result}][a→{result}]"
    counter = ChangeCounter(normalizer)
    counter.add_text("aa")
    assert counter.mapped == Counter({(FOLDED, "a", result): 2})


@pytest.mark.parametrize("seed", range(4))
def test_traces_give_the_result_and_a_kind_for_each_character(seed):
    rng = random.Random(seed)
    for _ in range(100):
        threshold = rng.choice([None, 1, 2])
        normalizer = Normalizer(random_table(rng, 4, 1), random_table(rng, 3, 3), threshold)
        tables = Tables.of(normalizer)
        line = "".join(rng.choices(ALPHABET.replace("\n", ""), k=rng.randrange(40)))
        pieces = trace_line(line, tables)
        assert "".join(piece.char for piece in pieces) == line
        assert "".join(piece.out for piece in pieces) == normalizer(line)
        folded, expanded, cut, _ = plain_counts(
            tables.char_map, tables.labialized_map, threshold, [line]
        )
        assert sum(piece.kind == FOLDED for piece in pieces) == sum(folded.values())
        assert sum(piece.kind == EXPANDED for piece in pieces) == sum(expanded.values())
        assert sum(piece.cut for piece in pieces) == sum(cut.values())
        assert all(piece.kind in (KEPT, FOLDED, EXPANDED) for piece in pieces)


def test_may_cut_is_the_engines_rule():
    tables = Tables.from_settings({}, {}, 2, [(0x1200, 0x137F)])
    assert tables.may_cut("ሀ") and not tables.may_cut("a") and not tables.may_cut("\u3000")
    unscoped = Tables.from_settings({}, {}, 2)
    assert unscoped.may_cut("a") and not unscoped.may_cut("\u2007")


@pytest.mark.parametrize("threads", [1, 4])
def test_counts_of_arrow_columns_match_a_plain_count(threads):
    pa = pytest.importorskip("pyarrow")
    rng = random.Random(threads)
    for _ in range(20):
        threshold = rng.choice([None, 1, 2])
        normalizer = Normalizer(random_table(rng, 4, 1), random_table(rng, 3, 3), threshold)
        tables = Tables.of(normalizer)
        texts = ["".join(rng.choices(ALPHABET, k=rng.randrange(60))) for _ in range(4000)]
        column = pa.chunked_array([texts[:1000], [None], texts[1000:]])
        counts = ChangeCounts()
        result = pa.chunked_array(normalizer.normalize_arrow(column, threads, counts=counts))
        assert result.to_pylist() == [normalizer(text) for text in texts[:1000]] + [None] + [
            normalizer(text) for text in texts[1000:]
        ]
        assert counted(counts) == plain_counts(
            tables.char_map, tables.labialized_map, threshold, texts
        )
    # A column that fails counts nothing.
    invalid = pa.Array.from_buffers(
        pa.string(), 1, [None, pa.array([0, 1], pa.int32()).buffers()[1], pa.py_buffer(b"\xff")]
    )
    counts = ChangeCounts()
    with pytest.raises(UnicodeDecodeError):
        Normalizer({"a": "b"}, {}).normalize_arrow(
            pa.chunked_array([pa.array(["a"]), invalid]), counts=counts
        )
    assert counts.entries == 0 and counts.code_points == 0
