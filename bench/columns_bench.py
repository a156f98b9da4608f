"""Whole columns and buffers: the package's Arrow, batch and bytes paths
against the ways a user normalizes a column without them, and against what
the same column costs to touch at all, in one run.

Two columns of --rows short Ethiopic-script strings from bench/corpus.py's
fixed seed, measured in characters: one to three dictionary words, and
40-character lines of running text, with --empty-share of them empty. On
each: `normalize_arrow` (1 thread, 2, and every core) against
`list(map(PyNormalizer.normalize, data))`, `pyarrow.compute.utf8_upper` on
the same Arrow column (a pass over every character in Arrow's own C++),
copying the column's buffers, and pandas' and polars' per-element map;
`normalize_batch` against `list(map(...))`. Then one Ethiopic UTF-8 buffer of
exactly --buffer-mb MB: `normalize_bytes` on 1 thread, 2 and every core
against `buffer.decode().encode()` and a copy. Everything with the shipped
amharic profile's tables and threshold, and every way's output checked to be
the same.

Each group prints its data's shape, every row its speed in GB/s of input
UTF-8 bytes and its ratio to the baselines measured beside it; thread rows
give their speedup with the cores there were (bench/machine.py: best of
--repeat after a warm-up, the ways compared taken in turns). Writes
bench/results/columns_bench.csv.

    python bench/columns_bench.py [--quick] [--rows N] [--empty-share F]
                                  [--buffer-mb M] [--repeat R] [--csv FILE]
"""

from __future__ import annotations

import argparse
import pathlib
import sys
from typing import Any, Callable, Dict, List

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import corpus  # noqa: E402
from machine import (  # noqa: E402
    Results,
    best_of_each,
    cores,
    shape_of_lines,
    shape_of_strings,
    thread_note,
)

from quorin_core import Normalizer, load_profile  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402

KINDS = {
    "words": "1 to 3 words each",
    "line": "a 40-character line each",
}


def thread_counts() -> List[int]:
    return sorted({1, 2, cores()})


def copy_buffers(array: Any) -> Any:
    """A new Arrow array over copies of the column's buffers."""
    import pyarrow as pa

    buffers = [None if b is None else pa.py_buffer(b.to_pybytes()) for b in array.buffers()]
    return pa.Array.from_buffers(
        array.type, len(array), buffers, null_count=array.null_count, offset=array.offset
    )


def column_group(
    results: Results,
    normalizer: Normalizer,
    native: PyNormalizer,
    kind: str,
    rows: int,
    empty_share: float,
    repeat: int,
) -> None:
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    import pyarrow.compute as pc

    data = corpus.amharic_strings(rows, kind, empty_share)
    array = pa.array(data, pa.string())
    series = pd.Series(data, dtype="string[pyarrow]")
    polars_series = pl.Series(data)
    expected = list(map(native.normalize, data))
    for threads in thread_counts():
        assert normalizer.normalize_batch(data, threads=threads) == expected
        assert pa.array(normalizer.normalize_arrow(array, threads=threads)).to_pylist() == expected
    assert pl.Series(normalizer.normalize_arrow(polars_series)).to_list() == expected
    assert series.map(normalizer).tolist() == expected
    assert copy_buffers(array).equals(array)

    group = f"{rows:,} short Ethiopic strings, {KINDS[kind]}"
    shape = shape_of_strings(group, data)
    mapped = "list(map(PyNormalizer.normalize, data))"
    upper = "pyarrow.compute.utf8_upper(array)"
    copy = "copying the column's buffers"
    pandas_map = "pandas Series.map(normalizer)"
    polars_map = "polars map_elements(normalizer)"

    def arrow(threads: int) -> str:
        return f"pyarrow.array(normalize_arrow(array, threads={threads}))"

    def batch(threads: int) -> str:
        return f"normalize_batch(data, threads={threads})"

    def arrow_on(threads: int) -> Callable[[], object]:
        return lambda: pa.array(normalizer.normalize_arrow(array, threads=threads))

    def batch_on(threads: int) -> Callable[[], object]:
        return lambda: normalizer.normalize_batch(data, threads=threads)

    ways: Dict[str, Callable[[], object]] = {}
    for threads in thread_counts():
        ways[arrow(threads)] = arrow_on(threads)
    for threads in thread_counts():
        ways[batch(threads)] = batch_on(threads)
    ways["polars.Series(normalize_arrow(series))"] = lambda: pl.Series(
        normalizer.normalize_arrow(polars_series)
    )
    ways[mapped] = lambda: list(map(native.normalize, data))
    ways[upper] = lambda: pc.utf8_upper(array)
    ways[copy] = lambda: copy_buffers(array)
    seconds = best_of_each(ways, repeat)
    # The per-element maps of pandas and polars take seconds: fewer runs.
    seconds.update(
        best_of_each(
            {
                pandas_map: lambda: series.map(normalizer),
                polars_map: lambda: polars_series.map_elements(normalizer, return_dtype=pl.String),
            },
            max(1, repeat // 2),
        )
    )

    for way, time_taken in seconds.items():
        baselines: List[str] = []
        note = ""
        threads = 1
        for count in thread_counts():
            if way == arrow(count) or way == batch(count):
                threads = count
                one = arrow(1) if way == arrow(count) else batch(1)
                if count == 1:
                    baselines = [mapped, upper, copy, pandas_map] if way == arrow(1) else [mapped]
                else:
                    note = thread_note(seconds[one] / time_taken, count)
        if way == "polars.Series(normalize_arrow(series))":
            baselines = [polars_map]
        results.add(group, way, time_taken, shape, baselines, threads=threads, note=note)


def buffer_group(
    results: Results, normalizer: Normalizer, native: PyNormalizer, megabytes: float, repeat: int
) -> None:
    buffer = corpus.amharic_bytes(int(megabytes * 1_000_000))
    expected = native.normalize(buffer.decode("utf-8")).encode("utf-8")
    for threads in thread_counts():
        assert normalizer.normalize_bytes(buffer, threads=threads) == expected
    del expected

    group = f"{len(buffer) / 1e6:,.0f} MB Ethiopic UTF-8 buffer"
    shape = shape_of_lines(group, buffer)
    decode_encode = "buffer.decode().encode()"
    copy = "bytearray(buffer) (a copy)"

    def way(threads: int) -> str:
        return f"normalize_bytes(buffer, threads={threads})"

    def bytes_on(threads: int) -> Callable[[], object]:
        return lambda: normalizer.normalize_bytes(buffer, threads=threads)

    ways: Dict[str, Callable[[], object]] = {way(t): bytes_on(t) for t in thread_counts()}
    ways[decode_encode] = lambda: buffer.decode("utf-8").encode("utf-8")
    ways[copy] = lambda: bytearray(buffer)
    seconds = best_of_each(ways, repeat)
    for name, time_taken in seconds.items():
        threads = next((t for t in thread_counts() if name == way(t)), 1)
        if name == way(1):
            results.add(group, name, time_taken, shape, [decode_encode, copy])
        elif threads > 1:
            results.add(
                group,
                name,
                time_taken,
                shape,
                threads=threads,
                note=thread_note(seconds[way(1)] / time_taken, threads),
            )
        else:
            results.add(group, name, time_taken, shape)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick",
        action="store_true",
        help="100,000 rows, a 16 MB buffer, 3 runs (for a smoke run)",
    )
    parser.add_argument("--rows", type=int, help="strings in each column (default 1,000,000)")
    parser.add_argument(
        "--empty-share",
        type=float,
        default=0.0,
        help="share of the strings that are empty (default 0)",
    )
    parser.add_argument("--buffer-mb", type=float, help="buffer size in MB (default 256)")
    parser.add_argument("--repeat", type=int, help="runs of each way, best taken (default 5)")
    parser.add_argument(
        "--csv", help="where to write the CSV (default bench/results/columns_bench.csv)"
    )
    args = parser.parse_args()
    rows = args.rows or (100_000 if args.quick else 1_000_000)
    buffer_mb = args.buffer_mb or (16 if args.quick else 256)
    repeat = args.repeat or (3 if args.quick else 5)

    # The amharic profile's tables and threshold without its scope, so that
    # every way compared (PyNormalizer has no scope) does the same work.
    profile = load_profile("amharic")
    settings = (profile.char_map, profile.labialized_map, profile.gemination_threshold)
    normalizer = Normalizer(*settings)
    native = PyNormalizer(*settings)

    results = Results("columns_bench")
    results.start()
    for kind in KINDS:
        column_group(results, normalizer, native, kind, rows, args.empty_share, repeat)
    buffer_group(results, normalizer, native, buffer_mb, repeat)
    results.print_all()
    results.write(args.csv)


if __name__ == "__main__":
    main()
