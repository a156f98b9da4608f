"""Measures PyNormalizer against the costs it cannot avoid, in one run.

For every corpus it times `normalize` and three baselines on the same text:
the pure-Python equivalent (str.translate with a composed table, then re.sub
with an explicit White_Space class), the UTF-8 round trip and the UTF-32
round trip (getting a text out of a str and a new str back, which is the
floor for any implementation on the stable ABI). Figures are ratios within
this run, so a noisy machine shifts them less than absolute times. Timing is
min-of-N with time.perf_counter.

    python bench/python_bench.py [--quick] [--csv bench/results/python_bench.csv]
"""

from __future__ import annotations

import argparse
import csv
import os
import platform
import re
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

from quorin_core_native import PyNormalizer  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"
)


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
            self.runs = re.compile(
                "([^%s])\\1{%d,}" % (WHITE_SPACE, self.threshold)
            )
            self.repl = "\\1" * self.threshold

    def normalize(self, text):
        text = text.translate(self.table)
        if self.threshold:
            text = self.runs.sub(self.repl, text)
        return text


def best_of(fn, repeat, number=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, time.perf_counter() - start)
    return best / number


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


def document_rows(name, text, tables, repeat):
    normalizer = PyNormalizer(*tables)
    pure = PurePython(*tables)
    assert normalizer.normalize(text) == pure.normalize(text), name
    size = len(text.encode("utf-8"))
    t_norm = best_of(lambda: normalizer.normalize(text), repeat)
    t_pure = best_of(lambda: pure.normalize(text), max(1, repeat // 3))
    t_u8 = best_of(lambda: utf8_round_trip(text), repeat)
    t_u32 = best_of(lambda: utf32_round_trip(text), repeat)
    floor = min(t_u8, t_u32)
    return {
        "case": name,
        "bytes": size,
        "normalize_MBps": size / t_norm / 1e6,
        "pure_python_MBps": size / t_pure / 1e6,
        "utf8_round_trip_MBps": size / t_u8 / 1e6,
        "utf32_round_trip_MBps": size / t_u32 / 1e6,
        "x_cheaper_round_trip": t_norm / floor,
        "x_utf8_round_trip": t_norm / t_u8,
        "speedup_vs_pure_python": t_pure / t_norm,
        "engine_share": max(0.0, 1 - floor / t_norm),
    }


def sentence_rows(name, text, tables, repeat):
    normalizer = PyNormalizer(*tables)
    pure = PurePython(*tables)
    pieces = corpus.sentences(text, 40)[:2000]

    def run_norm():
        f = normalizer.normalize
        for s in pieces:
            f(s)

    def run_pure():
        f = pure.normalize
        for s in pieces:
            f(s)

    def run_u8():
        for s in pieces:
            s.encode("utf-8").decode("utf-8")

    n = len(pieces)
    t_norm = best_of(run_norm, repeat) / n
    t_pure = best_of(run_pure, repeat) / n
    t_u8 = best_of(run_u8, repeat) / n
    return {
        "case": name,
        "bytes": sum(len(s.encode("utf-8")) for s in pieces) // n,
        "normalize_ns_per_call": t_norm * 1e9,
        "pure_python_ns_per_call": t_pure * 1e9,
        "utf8_round_trip_ns_per_call": t_u8 * 1e9,
        "x_utf8_round_trip": t_norm / t_u8,
        "speedup_vs_pure_python": t_pure / t_norm,
    }


def construction_row(entries, repeat):
    import random

    rng = random.Random(corpus.SEED)
    alphabet = [chr(c) for c in range(0x4E00, 0x4E00 + 20000)]

    def word(k):
        return "".join(rng.choice(alphabet) for _ in range(k))

    char_map = {word(3): word(1) for _ in range(entries)}
    labialized_map = {word(3): word(4) for _ in range(entries)}

    def python_baseline():
        {k.encode(): v.encode() for k, v in char_map.items()}
        {k.encode(): v.encode() for k, v in labialized_map.items()}

    t_build = best_of(lambda: PyNormalizer(char_map, labialized_map, 2), repeat)
    t_base = best_of(python_baseline, repeat)
    return {
        "case": "construction, 2 x %d entries" % entries,
        "construct_ms": t_build * 1e3,
        "python_encode_dicts_ms": t_base * 1e3,
        "x_python_encode_dicts": t_build / t_base,
    }


def thread_rows(text, tables, docs_per_thread, share):
    normalizer = PyNormalizer(*tables)
    size = len(text.encode("utf-8"))
    rows = []
    base = None
    for threads in (1, 2, 4):
        def work():
            for _ in range(docs_per_thread):
                normalizer.normalize(text)

        best = float("inf")
        for _ in range(3):
            pool = [threading.Thread(target=work) for _ in range(threads)]
            start = time.perf_counter()
            for t in pool:
                t.start()
            for t in pool:
                t.join()
            best = min(best, time.perf_counter() - start)
        throughput = threads * docs_per_thread * size / best
        if base is None:
            base = throughput
        speedup = throughput / base
        amdahl = 1 / ((1 - share) + share / threads)
        rows.append({
            "case": "%d thread(s), shared normalizer, Ethiopic 1 MB" % threads,
            "MBps": throughput / 1e6,
            "speedup": speedup,
            "amdahl_limit": amdahl,
            "fraction_of_amdahl": (speedup - 1) / (amdahl - 1) if amdahl > 1.0001 else 1.0,
        })
    return rows


def print_table(title, rows):
    print("\n" + title)
    keys = list(rows[0].keys())
    widths = [max(len(k), *(len(fmt(r.get(k))) for r in rows)) for k in keys]
    print("  ".join(k.rjust(w) for k, w in zip(keys, widths)))
    for r in rows:
        print("  ".join(fmt(r.get(k)).rjust(w) for k, w in zip(keys, widths)))


def fmt(v):
    if isinstance(v, float):
        return "%.3g" % v if v < 100 else "%.0f" % v
    return str(v)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument(
        "--csv", default=str(ROOT / "bench" / "results" / "python_bench.csv")
    )
    args = parser.parse_args(argv)
    repeat = 5 if args.quick else 20
    size = 1_000_000

    english = corpus.english_prose(size)
    amharic = corpus.amharic_text(size)
    amharic_tables = load_amharic_profile()
    expansion_text = corpus.english_prose(size // 3)

    print("machine: %s, %d cores, Python %s" % (
        cpu_model(), os.cpu_count(), platform.python_version()))
    documents = [
        document_rows("English prose, 1 MB", english, english_table(), repeat),
        document_rows("Ethiopic text, 1 MB", amharic, amharic_tables, repeat),
        document_rows("expansion-heavy, 0.33 MB in", expansion_text,
                      expansion_table(), repeat),
    ]
    print_table("Documents (one call per document)", documents)
    calls = [
        sentence_rows("English, 40-char sentences", english, english_table(), repeat),
        sentence_rows("Ethiopic, 40-char sentences", amharic, amharic_tables, repeat),
    ]
    print_table("Sentences (one call per sentence)", calls)
    build = [construction_row(100_000, max(3, repeat // 4))]
    print_table("Construction", build)
    threads = thread_rows(amharic, amharic_tables, 4 if args.quick else 10,
                          documents[1]["engine_share"])
    print_table("Threads (engine share of one call: %.2f)"
                % documents[1]["engine_share"], threads)

    out = Path(args.csv)
    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "w", newline="") as f:
        writer = csv.writer(f)
        for group in (documents, calls, build, threads):
            writer.writerow(list(group[0].keys()))
            for r in group:
                writer.writerow([fmt(r[k]) for k in group[0].keys()])
            writer.writerow([])
    print("\nwrote", out)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
