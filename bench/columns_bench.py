"""Whole columns: the package's batch, Arrow and buffer paths against the
ways a user normalizes a column without them, in one run, as ratios.

The column is a million short strings of Ethiopic-script text (about 12
characters each, from bench/corpus.py's fixed seed) normalized with the
shipped amharic profile; the buffer is the same kind of text, lines joined,
of --buffer-mb megabytes. Timing is the best of --repeat runs with
time.perf_counter. Prints a table and writes bench/results/columns_bench.csv.

    python bench/columns_bench.py [--rows N] [--buffer-mb M] [--repeat R]
"""

from __future__ import annotations

import argparse
import csv
import os
import pathlib
import sys
import time
from typing import Callable, List, Optional, Tuple

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import corpus  # noqa: E402

from quorin_core import Normalizer, load_profile  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402


def best_of(repeat: int, work: Callable[[], object]) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def short_strings(rows: int) -> List[str]:
    text = corpus.amharic_text(rows * 13)
    return [text[i * 13:i * 13 + 12] for i in range(rows)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--buffer-mb", type=int, default=1024)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    import pandas as pd
    import polars as pl
    import pyarrow as pa

    # The amharic profile's tables and threshold without its scope, so that
    # every way compared (PyNormalizer has no scope) does the same work.
    profile = load_profile("amharic")
    settings = (profile.char_map, profile.labialized_map, profile.gemination_threshold)
    normalizer = Normalizer(*settings)
    native = PyNormalizer(*settings)
    data = short_strings(args.rows)
    array = pa.array(data)
    series = pd.Series(data, dtype="string[pyarrow]")
    polars_series = pl.Series(data)
    expected = list(map(native.normalize, data))
    assert normalizer.normalize_batch(data) == expected
    assert pa.array(normalizer.normalize_arrow(array)).to_pylist() == expected

    rows: List[Tuple[str, str, float, Optional[str]]] = []

    def measure(group: str, name: str, work: Callable[[], object],
                baseline: Optional[str] = None) -> None:
        seconds = best_of(args.repeat, work)
        rows.append((group, name, seconds, baseline))

    column = f"{args.rows:,} short Ethiopic strings"
    measure(column, "list(map(PyNormalizer.normalize, data))",
            lambda: list(map(native.normalize, data)))
    measure(column, "[normalizer(s) for s in data]", lambda: [normalizer(s) for s in data])
    measure(column, "pandas Series.map(normalizer)", lambda: series.map(normalizer))
    measure(column, "polars map_elements(normalizer)",
            lambda: polars_series.map_elements(normalizer, return_dtype=pl.String))
    for threads in (1, 4):
        measure(column, f"normalize_batch(data, threads={threads})",
                lambda: normalizer.normalize_batch(data, threads=threads),
                "list(map(PyNormalizer.normalize, data))")
    for threads in (1, 4):
        measure(column, f"pyarrow.array(normalize_arrow(array, threads={threads}))",
                lambda: pa.array(normalizer.normalize_arrow(array, threads=threads)),
                "pandas Series.map(normalizer)")
    measure(column, "polars.Series(normalize_arrow(series))",
            lambda: pl.Series(normalizer.normalize_arrow(polars_series)),
            "polars map_elements(normalizer)")

    sample = corpus.amharic_text(100_000)
    bytes_per_character = len(sample.encode()) / len(sample)
    buffer = corpus.amharic_text(int(args.buffer_mb * 1e6 / bytes_per_character)).encode()
    group = f"{len(buffer) / 1e6:,.0f} MB Ethiopic UTF-8 buffer"
    cpus = os.cpu_count() or 1
    for threads in sorted({1, 8, cpus}):
        measure(group, f"normalize_bytes(buffer, threads={threads})",
                lambda: normalizer.normalize_bytes(buffer, threads=threads),
                "normalize_bytes(buffer, threads=1)")

    seconds_of = {name: seconds for _, name, seconds, _ in rows}
    print(f"Python {sys.version.split()[0]}, {cpus} CPUs, best of {args.repeat}")
    current = None
    results = pathlib.Path(__file__).parent / "results"
    results.mkdir(exist_ok=True)
    with open(results / "columns_bench.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["group", "way", "seconds", "baseline", "times faster than baseline"])
        for group_name, name, seconds, baseline in rows:
            if group_name != current:
                print(f"\n{group_name}")
                current = group_name
            ratio = seconds_of[baseline] / seconds if baseline else None
            note = f"  {ratio:5.2f}x {baseline}" if ratio else ""
            print(f"  {seconds * 1000:9.1f} ms  {name}{note}")
            writer.writerow([group_name, name, f"{seconds:.6f}", baseline or "",
                             f"{ratio:.3f}" if ratio else ""])


if __name__ == "__main__":
    main()
