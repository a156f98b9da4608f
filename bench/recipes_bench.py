"""The Arrow-native recipes of docs/at-scale.md against the per-row ways, in
one run, on the same data: Hugging Face datasets (with_format("arrow") and
map(batched=True), against map row by row and map over batches of Python
lists), Spark (mapInArrow, against the pandas_udf recipe, which maps each
row), Ray Data (map_batches with pyarrow batches, against map row by row).

Each way reads the same Parquet corpus (--rows rows of Ethiopic-script
text from bench/corpus.py's fixed seed, a tenth of them null and a
twentieth empty, in --files files), normalizes its text column with the
shipped amharic profile and writes Parquet; the floor is the same job
without normalizing. Only that job is timed (best of --repeat runs with
time.perf_counter): not starting Spark or Ray. The
functions are those of the recipes, copied here. Prints the machine, the
data's shape and a table, and writes bench/results/recipes_bench.csv.

    python bench/recipes_bench.py [--rows N] [--files F] [--repeat R] [--only datasets,spark,ray]
"""

import argparse
import csv
import glob
import os
import pathlib
import platform
import random
import shutil
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Tuple

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import corpus  # noqa: E402

from quorin_core import load_profile  # noqa: E402

normalizer = load_profile("amharic")


# --- the recipes' functions and their per-row counterparts ---------------------


def normalize_table(batch):  # Hugging Face datasets and Ray: a pyarrow Table
    text = normalizer.normalize_column(batch["text"])
    return batch.set_column(batch.schema.get_field_index("text"), "text", text)


def normalize_record_batches(batches):  # Spark's mapInArrow
    for batch in batches:
        text = normalizer.normalize_column(batch.column("text"))
        yield batch.set_column(batch.schema.get_field_index("text"), "text", text)


def normalize_row(row):  # datasets' and Ray's map, one row at a time
    text = row["text"]
    return {**row, "text": None if text is None else normalizer(text)}


def keep_table(batch):  # the floor: the same job without normalizing
    return batch


def normalize_lists(batch):  # datasets' map(batched=True) on Python lists
    return {"text": normalizer.normalize_batch(batch["text"])}


# --- the machine and the data -------------------------------------------------


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as file:
            for line in file:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def corpus_rows(rows: int) -> List[Optional[str]]:
    rng = random.Random(corpus.SEED)
    text = corpus.amharic_text(rows * 80)
    lines: List[Optional[str]] = []
    at = 0
    for _ in range(rows):
        length = rng.randint(5, 60)
        lines.append(text[at : at + length])
        at = (at + length) % (len(text) - 60)
    for position in range(0, rows, 10):
        lines[position] = None
    for position in range(5, rows, 20):
        lines[position] = ""
    return lines


def write_corpus(directory: pathlib.Path, rows: List[Optional[str]], files: int) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    directory.mkdir()
    size = -(-len(rows) // files)
    for number in range(files):
        part = rows[number * size : (number + 1) * size]
        table = pa.table(
            {
                "id": pa.array(range(number * size, number * size + len(part)), pa.int64()),
                "text": pa.array(part, pa.string()),
            }
        )
        pq.write_table(table, directory / f"part-{number:02d}.parquet")


def best_of(repeat: int, work: Callable[[], object], clean: Callable[[], None]) -> float:
    best = float("inf")
    for _ in range(repeat):
        clean()
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


# --- the engines --------------------------------------------------------------


def bench_datasets(workdir: pathlib.Path, repeat: int) -> Dict[str, float]:
    os.environ["HF_DATASETS_CACHE"] = str(workdir / "hf-cache")
    from datasets import Dataset, disable_progress_bars

    disable_progress_bars()
    dataset = Dataset.from_parquet(str(workdir / "corpus.parquet" / "*.parquet"))
    out = workdir / "out-datasets.parquet"

    def clean() -> None:
        out.unlink(missing_ok=True)
        dataset.cleanup_cache_files()

    ways = {
        "arrow batches (recipe)": lambda: (
            dataset.with_format("arrow")
            .map(normalize_table, batched=True, load_from_cache_file=False)
            .to_parquet(out)
        ),
        "batches of lists": lambda: dataset.map(
            normalize_lists, batched=True, load_from_cache_file=False
        ).to_parquet(out),
        "row by row": lambda: dataset.map(normalize_row, load_from_cache_file=False).to_parquet(
            out
        ),
        "no normalizing (floor)": lambda: (
            dataset.with_format("arrow")
            .map(keep_table, batched=True, load_from_cache_file=False)
            .to_parquet(out)
        ),
    }
    return {way: best_of(repeat, work, clean) for way, work in ways.items()}


def spark_environment() -> None:
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    if "JAVA_HOME" not in os.environ:
        found = sorted(glob.glob("/usr/lib/jvm/java-17-openjdk-*/bin/java"))
        if found:
            os.environ["JAVA_HOME"] = str(pathlib.Path(found[0]).parents[1])


def bench_spark(workdir: pathlib.Path, repeat: int) -> Dict[str, float]:
    spark_environment()
    import pandas as pd
    from pyspark.sql import SparkSession
    from pyspark.sql.functions import pandas_udf

    spark = SparkSession.builder.master("local[*]").appName("bench").getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    out = str(workdir / "out-spark.parquet")

    @pandas_udf("string")
    def normalize(texts: pd.Series) -> pd.Series:
        return texts.map(normalizer, na_action="ignore")

    def clean() -> None:
        shutil.rmtree(out, ignore_errors=True)

    try:
        corpus_frame = spark.read.parquet(str(workdir / "corpus.parquet"))
        ways = {
            "mapInArrow (recipe)": lambda: corpus_frame.mapInArrow(
                normalize_record_batches, corpus_frame.schema
            ).write.parquet(out),
            "pandas_udf, row by row": lambda: corpus_frame.withColumn(
                "text", normalize("text")
            ).write.parquet(out),
            "no normalizing (floor)": lambda: corpus_frame.write.parquet(out),
        }
        # One untimed run each: Spark starts its Python workers on first use.
        for work in ways.values():
            clean()
            work()
        return {way: best_of(repeat, work, clean) for way, work in ways.items()}
    finally:
        spark.stop()


def bench_ray(workdir: pathlib.Path, repeat: int) -> Dict[str, float]:
    import ray

    ray.init(include_dashboard=False, logging_level="ERROR")
    ray.data.DataContext.get_current().enable_progress_bars = False
    out = str(workdir / "out-ray.parquet")

    def clean() -> None:
        shutil.rmtree(out, ignore_errors=True)

    try:
        source = str(workdir / "corpus.parquet")
        ways = {
            "map_batches pyarrow (recipe)": lambda: (
                ray.data.read_parquet(source)
                .map_batches(normalize_table, batch_format="pyarrow")
                .write_parquet(out)
            ),
            "map, row by row": lambda: (
                ray.data.read_parquet(source).map(normalize_row).write_parquet(out)
            ),
            "no normalizing (floor)": lambda: ray.data.read_parquet(source).write_parquet(out),
        }
        for work in ways.values():  # untimed: workers start and import on first use
            clean()
            work()
        return {way: best_of(repeat, work, clean) for way, work in ways.items()}
    finally:
        ray.shutdown()


ENGINES = {"datasets": bench_datasets, "spark": bench_spark, "ray": bench_ray}


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--only", default=",".join(ENGINES))
    args = parser.parse_args()

    rows = corpus_rows(args.rows)
    present = [row for row in rows if row is not None]
    print(f"machine: {cpu_model()}, {os.cpu_count()} CPUs; Python {platform.python_version()}")
    print(
        f"data: {len(rows):,} rows in {args.files} Parquet files, "
        f"{(len(rows) - len(present)) / len(rows):.0%} null, "
        f"{sum(not row for row in present) / len(rows):.0%} empty, "
        f"mean length {sum(map(len, present)) / max(len(present), 1):.1f} characters "
        f"(Ethiopic script); best of {args.repeat}"
    )
    results: List[Tuple[str, str, float, float]] = []
    with tempfile.TemporaryDirectory(prefix="recipes-bench-") as temporary:
        workdir = pathlib.Path(temporary)
        write_corpus(workdir / "corpus.parquet", rows, args.files)
        for engine in args.only.split(","):
            timings = ENGINES[engine](workdir, args.repeat)
            recipe = min(seconds for way, seconds in timings.items() if "recipe" in way)
            for way, seconds in timings.items():
                results.append((engine, way, seconds, seconds / recipe))
    print(f"\n{'engine':<10}{'way':<32}{'seconds':>9}{'x recipe':>10}")
    for engine, way, seconds, ratio in results:
        print(f"{engine:<10}{way:<32}{seconds:>9.2f}{ratio:>10.2f}")
    out = pathlib.Path(__file__).parent / "results"
    out.mkdir(exist_ok=True)
    with open(out / "recipes_bench.csv", "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["engine", "way", "seconds", "times_the_recipe", "rows", "cpu"])
        for engine, way, seconds, ratio in results:
            writer.writerow([engine, way, f"{seconds:.3f}", f"{ratio:.2f}", len(rows), cpu_model()])


if __name__ == "__main__":
    main()
