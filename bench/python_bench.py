"""Measures one document, one sentence and one thread at a time against the
costs they cannot avoid, in one run.

For 1 MB documents of English prose, Ethiopic text (the shipped amharic
profile) and an expansion-heavy table, it times the package's bytes paths
(`Normalizer.normalize_bytes`, and its stream fed 64 KiB at a time),
`PyNormalizer.normalize` on the `str`, and baselines on the same text:
Python's own `data.decode().encode()` for the bytes paths; the UTF-8 and
UTF-32 round trips of the `str` (getting a text out of a `str` and a new
`str` back, the floor for any module on the stable ABI) and the pure-Python
equivalent (str.translate with a composed table, then re.sub with an
explicit White_Space class) for `normalize`. Every way's output is checked
to be the same. Then one call per 40-character line, construction from
large tables, and Python threads sharing one normalizer against one thread.

Corpora come from bench/corpus.py's fixed seed; each group prints its data's
shape, every row its speed in GB/s of input UTF-8 bytes and its ratio to the
baselines measured beside it (bench/machine.py: best of N after a warm-up,
the ways compared taken in turns). Prints the machine and the tables and
writes bench/results/python_bench.csv.

    python bench/python_bench.py [--quick] [--csv FILE]
"""

from __future__ import annotations

import argparse
import random
import re
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402
from machine import (  # noqa: E402
    Results,
    Shape,
    best_of_each,
    cores,
    shape_of_strings,
    thread_note,
)

from quorin_core import Normalizer  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


class PurePython:
    """What a user would write without the module: translate, then re.sub."""

    def __init__(self, char_map, labialized_map, threshold):
        table = {}
        chars = {k[0]: v[0] for k, v in char_map.items() if k and v}
        expansions = {k[0]: v for k, v in labialized_map.items() if k}
        for c in set(chars) | set(expansions):
            m = chars.get(c, c)
            table[ord(c)] = expansions.get(m, m)
        self.table = table
        self.threshold = threshold or 0
        if self.threshold:
            self.runs = re.compile("([^%s])\\1{%d,}" % (WHITE_SPACE, self.threshold))
            self.repl = "\\1" * self.threshold

    def normalize(self, text):
        text = text.translate(self.table)
        if self.threshold:
            text = self.runs.sub(self.repl, text)
        return text


def utf8_round_trip(s):
    return s.encode("utf-8").decode("utf-8")


def utf32_round_trip(s):
    return s.encode("utf-32-le").decode("utf-32-le")


def load_amharic_profile():
    """The shipped amharic profile: homophones mapped, labialized expanded."""
    try:
        import tomllib
    except ImportError:  # Python < 3.11
        import tomli as tomllib
    path = ROOT / "src" / "quorin_core" / "profiles" / "amharic.toml"
    with open(path, "rb") as f:
        data = tomllib.load(f)
    return data["char_map"], data["labialized_map"], data["gemination_threshold"]


def english_table():
    # Typographic punctuation to ASCII: nothing in plain ASCII prose is mapped.
    char_map = {"\u2018": "'", "\u2019": "'", "\u201c": '"', "\u201d": '"'}
    labialized_map = {"\u2026": "...", "\u00ad": ""}
    return char_map, labialized_map, 2


def expansion_table():
    letters = "abcdefghijklmnopqrstuvwxyz"
    labialized_map = {c: c.upper() + "\u12cb" + c for c in letters}
    return {}, labialized_map, 2


STREAM_BLOCK = 64 * 1024


def document_group(results, name, text, tables, repeat):
    normalizer = Normalizer(*tables)
    native = PyNormalizer(*tables)
    pure = PurePython(*tables)
    data = text.encode("utf-8")

    def stream():
        piece = normalizer.stream()
        out = [piece.feed(data[i : i + STREAM_BLOCK]) for i in range(0, len(data), STREAM_BLOCK)]
        out.append(piece.finish())
        return b"".join(out)

    expected = native.normalize(text)
    assert pure.normalize(text) == expected, name
    assert normalizer.normalize_bytes(data) == expected.encode("utf-8"), name
    assert stream() == expected.encode("utf-8"), name

    decode_encode = "data.decode().encode()"
    round_trips = ["text.encode().decode() (UTF-8)", "UTF-32 round trip"]
    ways = {
        "normalize_bytes(data)": lambda: normalizer.normalize_bytes(data),
        "stream(): feed 64 KiB blocks, finish()": stream,
        decode_encode: lambda: data.decode("utf-8").encode("utf-8"),
        "PyNormalizer.normalize(text)": lambda: native.normalize(text),
        round_trips[0]: lambda: utf8_round_trip(text),
        round_trips[1]: lambda: utf32_round_trip(text),
    }
    seconds = best_of_each(ways, repeat)
    # Pure Python is tens of times slower: fewer runs keep the whole short.
    seconds["pure Python (translate, re.sub)"] = best_of_each(
        {"pure": lambda: pure.normalize(text)}, max(2, repeat // 4)
    )["pure"]
    shape = shape_of_strings(name, [text], unit="document")
    against = {
        "normalize_bytes(data)": [decode_encode],
        "stream(): feed 64 KiB blocks, finish()": [decode_encode],
        "PyNormalizer.normalize(text)": round_trips + ["pure Python (translate, re.sub)"],
    }
    for way, time_taken in seconds.items():
        results.add(name, way, time_taken, shape, against.get(way))


def sentence_group(results, name, pieces, tables, repeat):
    native = PyNormalizer(*tables)
    pure = PurePython(*tables)
    assert [pure.normalize(s) for s in pieces] == list(map(native.normalize, pieces)), name

    def run_normalize():
        f = native.normalize
        for s in pieces:
            f(s)

    def run_pure():
        f = pure.normalize
        for s in pieces:
            f(s)

    def run_round_trip():
        for s in pieces:
            s.encode("utf-8").decode("utf-8")

    ways = {
        "PyNormalizer.normalize(s), one call each": run_normalize,
        "pure Python, one call each": run_pure,
        "s.encode().decode() (UTF-8), each": run_round_trip,
    }
    seconds = best_of_each(ways, repeat)
    shape = shape_of_strings(name, pieces, unit="line")
    baselines = {
        "PyNormalizer.normalize(s), one call each": [
            "s.encode().decode() (UTF-8), each",
            "pure Python, one call each",
        ]
    }
    for way, time_taken in seconds.items():
        results.add(
            name,
            way,
            time_taken,
            shape,
            baselines.get(way),
            note=f"{time_taken / len(pieces) * 1e9:.0f} ns a call",
        )


def construction_group(results, entries, repeat):
    rng = random.Random(corpus.SEED)
    alphabet = [chr(c) for c in range(0x4E00, 0x4E00 + 20000)]

    def word(k):
        return "".join(rng.choice(alphabet) for _ in range(k))

    char_map = {word(3): word(1) for _ in range(entries)}
    labialized_map = {word(3): word(4) for _ in range(entries)}

    def python_baseline():
        {k.encode(): v.encode() for k, v in char_map.items()}
        {k.encode(): v.encode() for k, v in labialized_map.items()}

    baseline = "Python encoding both dicts ({k.encode(): v.encode() ...})"
    seconds = best_of_each(
        {
            "PyNormalizer(char_map, labialized_map, 2)": lambda: PyNormalizer(
                char_map, labialized_map, 2
            ),
            baseline: python_baseline,
        },
        repeat,
    )
    group = f"construction from two tables of {entries:,} entries (CJK keys)"
    for way, time_taken in seconds.items():
        results.add(group, way, time_taken, None, None if way == baseline else [baseline])


class ThreadTeam:
    """`threads` threads that each run `work` once per call, started once:
    a thread's first calls are slower than its later ones (its memory is not
    yet in use), so threads started for every measured run would charge
    that to every run, most heavily to the fewest threads."""

    def __init__(self, threads, work):
        self.work = work
        self.stopping = False
        self.go = threading.Barrier(threads + 1)
        self.done = threading.Barrier(threads + 1)
        self.threads = [threading.Thread(target=self.serve, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def serve(self):
        while True:
            self.go.wait()
            if self.stopping:
                return
            self.work()
            self.done.wait()

    def __call__(self):
        self.go.wait()
        self.done.wait()

    def close(self):
        self.stopping = True
        self.go.wait()
        for thread in self.threads:
            thread.join()


def thread_group(results, text, tables, docs_per_thread, repeat):
    """Python threads, each normalizing the same document `docs_per_thread`
    times with one shared PyNormalizer."""
    native = PyNormalizer(*tables)
    counts = sorted({1, 2, 4, cores()})

    def work():
        for _ in range(docs_per_thread):
            native.normalize(text)

    teams = {f"{k} threads": ThreadTeam(k, work) for k in counts}
    # Each count is warmed up and the counts run in turns, so that none
    # alone pays for a cold start: a 1-thread figure taken cold makes the
    # others look faster than the cores allow.
    try:
        seconds = best_of_each(teams, repeat)
    finally:
        for team in teams.values():
            team.close()
    group = (
        f"Python threads sharing one PyNormalizer, Ethiopic, {docs_per_thread} documents a thread"
    )
    document = shape_of_strings(group, [text], unit="document")
    one_thread = docs_per_thread / seconds["1 threads"]
    for threads in counts:
        documents = threads * docs_per_thread
        shape = Shape(
            group,
            documents,
            0,
            document.characters * documents,
            document.bytes * documents,
            unit="document",
        )
        speedup = documents / seconds[f"{threads} threads"] / one_thread
        results.add(
            group,
            f"{threads} thread{'s' if threads > 1 else ''}",
            seconds[f"{threads} threads"],
            shape,
            threads=threads,
            note=thread_note(speedup, threads) if threads > 1 else "",
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs and lines")
    parser.add_argument(
        "--csv", help="where to write the CSV (default bench/results/python_bench.csv)"
    )
    args = parser.parse_args(argv)
    repeat = 5 if args.quick else 20
    size = 1_000_000
    lines = 5_000 if args.quick else 50_000

    results = Results("python_bench")
    results.start()
    english = corpus.english_prose(size)
    amharic = corpus.amharic_bytes(size).decode("utf-8")
    amharic_tables = load_amharic_profile()
    document_group(results, "English prose, 1 MB (threshold 2)", english, english_table(), repeat)
    document_group(
        results, "Ethiopic text, 1 MB (amharic profile)", amharic, amharic_tables, repeat
    )
    document_group(
        results,
        "expansion-heavy, 0.33 MB in (each letter to 3 characters)",
        corpus.english_prose(size // 3),
        expansion_table(),
        repeat,
    )
    sentence_group(
        results,
        "English, 40-character lines",
        corpus.sentences(english, 40)[:lines],
        english_table(),
        repeat,
    )
    sentence_group(
        results,
        "Ethiopic, 40-character lines",
        corpus.amharic_strings(lines, "line"),
        amharic_tables,
        repeat,
    )
    construction_group(results, 100_000, max(3, repeat // 4))
    thread_group(
        results, amharic, amharic_tables, 20 if args.quick else 40, 5 if args.quick else 10
    )
    results.print_all()
    results.write(args.csv)


if __name__ == "__main__":
    main()
