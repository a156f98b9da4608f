"""The recipes for Dask, Spark, Hugging Face datasets and Ray
(docs/at-scale.md), run as written.

Every code block of the page is saved as a script and run by this
interpreter in a directory that holds the corpus the recipe reads
(`corpus/*.txt`, or the folder `corpus.parquet` for the recipes on tables).
What it writes is compared byte for byte with what quorin-normalize writes
for the same input. The corpus is spread over several files so that every
recipe runs on several partitions, and it holds what splits or joins lines
differently from the tool: a file whose last line has no line feed, carriage
returns, Unicode line separators, an empty file.
"""

from __future__ import annotations

import glob
import importlib.util
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
from typing import Dict, Iterator, List, Optional

import pytest

from quorin_core import read_profile
from quorin_core.cli import main as quorin_normalize

RECIPES_PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "at-scale.md"
# What tells the recipes apart; every code block of the section is exactly one.
RECIPE_MARKS = {
    "dask": "import dask.bag",
    "spark_rdd": ".textFile(",
    "spark_dataframe": "@pandas_udf",
    "spark_arrow": ".mapInArrow(",
    "datasets": 'with_format("arrow")',
    "ray": "import ray",
}
# Generous: a Spark recipe spends 10 to 20 s starting its JVM.
RECIPE_TIMEOUT = 300
# What Spark takes for the number of processors (recipe_environment).
SPARK_PARALLELISM = 4


def markdown_code_blocks(markdown: str, heading: str) -> List[str]:
    """The indented code blocks of one `## heading` section, dedented."""
    section = markdown.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    blocks: List[str] = []
    current: Optional[List[str]] = None
    previous_blank = True
    for line in section.splitlines() + [""]:
        blank = not line.strip()
        if line.startswith("    ") and not blank and (current is not None or previous_blank):
            current = (current or []) + [line[4:]]
        elif blank and current is not None:
            current.append("")
        elif current is not None:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = None
        previous_blank = blank
    if current is not None:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


def page_recipes() -> Dict[str, str]:
    # The page is one section: its title stands for the section heading.
    page = RECIPES_PAGE.read_text(encoding="utf-8").split("\n", 1)[1]
    blocks = markdown_code_blocks("\n## recipes\n" + page, "recipes")
    recipes: Dict[str, str] = {}
    for block in blocks:
        kinds = [kind for kind, mark in RECIPE_MARKS.items() if mark in block]
        assert len(kinds) == 1, f"a code block that is no single known recipe:\n{block}"
        assert kinds[0] not in recipes, f"two {kinds[0]} recipes"
        recipes[kinds[0]] = block
    return recipes


def test_the_section_holds_exactly_the_recipes_run_here() -> None:
    assert sorted(page_recipes()) == sorted(RECIPE_MARKS)


def test_code_blocks_are_read_whole() -> None:
    markdown = "\n## S\n\nText:\n\n    a = 1\n\n    b = 2\n\nmore\n\n    c\n## T\n\n    d\n"
    assert markdown_code_blocks(markdown, "S") == ["a = 1\n\nb = 2\n", "c\n"]


# --- corpus -----------------------------------------------------------------


def ethiopic_lines(rng: random.Random, count: int) -> List[str]:
    """Lines of words built from the letters the amharic profile changes,
    and some it keeps, with letters repeated past its threshold."""
    settings = read_profile("amharic")
    letters = sorted(
        set(settings["char_map"])
        | set(settings["char_map"].values())
        | set(settings["labialized_map"])
        | set("ለመሰረቀበተነከወዘየደገጠጨፈ")
    )
    lines = []
    for _ in range(count):
        words = [
            "".join(
                rng.choice(letters) * rng.choice((1, 1, 1, 2, 3, 5))
                for _ in range(rng.randint(1, 6))
            )
            for _ in range(rng.randint(0, 12))
        ]
        lines.append(rng.choice((" ", "\u1361")).join(words) + rng.choice(("", "\u1362", " ")))
    return lines


def text_corpus() -> Dict[str, bytes]:
    """Files for the text recipes, by name: one large file (Spark must cut
    it into several partitions), ten small ones, an empty one."""
    rng = random.Random(20261214)
    files = {"part-00.txt": "".join(line + "\n" for line in ethiopic_lines(rng, 1600))}
    for number in range(1, 11):
        files[f"part-{number:02d}.txt"] = "".join(line + "\n" for line in ethiopic_lines(rng, 200))
    # Separators that str.splitlines would cut at but the tool keeps inside a line.
    files["part-02.txt"] += "ሀሀሀ\u2028ሐሐ\x85ሠ\x0cዐዐዐ\x1eአ\n\n\n"
    # Its last line has no line feed.
    files["part-04.txt"] = files["part-04.txt"] + "ሐሐሐ ቈ"
    # Line ends as written on other systems: CR LF, and a lone CR.
    files["part-07.txt"] = files["part-07.txt"].replace("\n", "\r\n") + "ሀሀሀ\rሐሐሐ\n"
    files["part-11.txt"] = ""
    return {name: text.encode("utf-8") for name, text in files.items()}


def tool_output(paths: List[pathlib.Path], workdir: pathlib.Path) -> bytes:
    """What `quorin-normalize --profile amharic PATH...` writes."""
    output = workdir / "tool-output"
    status = quorin_normalize(
        ["--profile", "amharic", "-q", "-o", str(output)] + [str(path) for path in paths]
    )
    assert status == 0
    data = output.read_bytes()
    output.unlink()
    return data


# --- running a recipe -------------------------------------------------------


def java_home() -> Optional[str]:
    """The Java runtime for Spark: JAVA_HOME if set, else Debian's Java 17
    (openjdk-17-jre-headless, installed by scripts/setup.sh)."""
    if os.environ.get("JAVA_HOME"):
        return os.environ["JAVA_HOME"]
    found = sorted(glob.glob("/usr/lib/jvm/java-17-openjdk-*/bin/java"))
    return str(pathlib.Path(found[0]).parents[1]) if found else None


def recipe_environment(workdir: pathlib.Path) -> Dict[str, str]:
    env = dict(os.environ)
    for name in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON", "PYSPARK_SUBMIT_ARGS"):
        env.pop(name, None)
    # A "python3" first on the PATH that is not this interpreter, as on most
    # machines: Spark's workers start it unless the recipe names its own.
    decoy = workdir / "other-python"
    decoy.mkdir(exist_ok=True)
    for name in ("python3", "python"):
        script = decoy / name
        script.write_text(
            "#!/bin/sh\necho 'not the interpreter that runs the recipe' >&2\nexit 1\n"
        )
        script.chmod(0o755)
    env["PATH"] = f"{decoy}{os.pathsep}{env.get('PATH', '')}"
    # Spark's own launcher finds its home through that python3 when this is unset.
    pyspark = importlib.util.find_spec("pyspark")
    if pyspark is not None and pyspark.origin is not None:
        env["SPARK_HOME"] = os.path.dirname(pyspark.origin)
    home = java_home()
    if home:
        env["JAVA_HOME"] = home
    # Spark binds to loopback only.
    env["SPARK_LOCAL_IP"] = "127.0.0.1"
    # local[*] runs as many tasks as there are processors, and sizes its
    # partitions by that (three per core for the lines, the files packed
    # into one per core for the DataFrame): fixed, so that the corpus is cut
    # into several partitions on one processor too.
    env["PYSPARK_SUBMIT_ARGS"] = (
        f"--conf spark.default.parallelism={SPARK_PARALLELISM} pyspark-shell"
    )
    return env


def skip_without(*modules: str, java: bool = False) -> None:
    """Skips the calling test where a tool the recipe needs is absent: the
    frameworks are the package's optional dependencies (pyproject.toml)."""
    missing = [name for name in modules if importlib.util.find_spec(name) is None]
    if java and java_home() is None and shutil.which("java") is None:
        missing.append("a Java runtime")
    if missing:
        pytest.skip(f"the recipe needs {', '.join(missing)} (not installed)")


def run_recipe(kind: str, workdir: pathlib.Path) -> None:
    code = page_recipes().get(kind)
    if code is None:
        pytest.fail(f"docs/at-scale.md has no {kind} recipe")
    script = workdir / "recipe.py"
    script.write_text(code, encoding="utf-8")
    process = subprocess.Popen(
        [sys.executable, script.name],
        cwd=workdir,
        env=recipe_environment(workdir),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    try:
        output, _ = process.communicate(timeout=RECIPE_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        pytest.fail(f"the recipe ran past {RECIPE_TIMEOUT} s:\n{output.decode(errors='replace')}")
    finally:
        # Whatever the recipe left running (a JVM, Dask workers) goes with it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert process.returncode == 0, (
        f"the recipe failed with status {process.returncode}:\n"
        + output.decode(errors="replace")[-6000:]
    )


def write_text_corpus(workdir: pathlib.Path) -> List[pathlib.Path]:
    corpus = workdir / "corpus"
    corpus.mkdir()
    for name, data in text_corpus().items():
        (corpus / name).write_bytes(data)
    # As the shell expands corpus/*.txt.
    return sorted(corpus.glob("*.txt"))


# --- Dask -------------------------------------------------------------------


@pytest.fixture(scope="module")
def dask_run(tmp_path_factory: pytest.TempPathFactory) -> Iterator[pathlib.Path]:
    skip_without("dask", "distributed")
    workdir = tmp_path_factory.mktemp("dask")
    write_text_corpus(workdir)
    run_recipe("dask", workdir)
    yield workdir


def test_dask_recipe_writes_what_the_tool_writes(dask_run: pathlib.Path) -> None:
    inputs = sorted((dask_run / "corpus").glob("*.txt"))
    outputs = sorted((dask_run / "out").glob("*.txt"))  # as `cat out/*.txt` reads them
    assert len(outputs) >= len(inputs) - 1, "one partition per non-empty file at least"
    got = b"".join(path.read_bytes() for path in outputs)
    want = tool_output(inputs, dask_run)
    assert got.count(b"\n") == want.count(b"\n")
    assert got == want


# --- Spark ------------------------------------------------------------------


@pytest.fixture(scope="module")
def spark_rdd_run(tmp_path_factory: pytest.TempPathFactory) -> Iterator[pathlib.Path]:
    skip_without("pyspark", java=True)
    workdir = tmp_path_factory.mktemp("spark-rdd")
    write_text_corpus(workdir)
    run_recipe("spark_rdd", workdir)
    yield workdir


def lines_as_spark_writes_them(data: bytes) -> bytes:
    """textFile ends a line at LF, CR LF or CR; saveAsTextFile ends each with LF."""
    data = data.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return data + b"\n" if data and not data.endswith(b"\n") else data


def test_spark_rdd_recipe_writes_what_the_tool_writes(spark_rdd_run: pathlib.Path) -> None:
    inputs = sorted((spark_rdd_run / "corpus").glob("*.txt"))
    parts = sorted((spark_rdd_run / "out").glob("part-*"))  # `cat out/part-*`
    got = b"".join(path.read_bytes() for path in parts)
    want = b"".join(
        lines_as_spark_writes_them(tool_output([path], spark_rdd_run)) for path in inputs
    )
    assert got.count(b"\n") == want.count(b"\n")
    assert got == want


def test_spark_rdd_recipe_cuts_a_large_file_into_several_partitions(
    spark_rdd_run: pathlib.Path,
) -> None:
    # Spark's default of two partitions would leave the large file whole:
    # one partition per input file.
    non_empty_inputs = [
        path for path in (spark_rdd_run / "corpus").glob("*.txt") if path.stat().st_size
    ]
    parts = [path for path in (spark_rdd_run / "out").glob("part-*") if path.stat().st_size]
    assert len(parts) > len(non_empty_inputs)


def dataframe_corpus() -> List[Dict[str, object]]:
    """Rows of (id, text): Ethiopic lines, empty strings and nulls."""
    rng = random.Random(7)
    texts: List[Optional[str]] = list(ethiopic_lines(rng, 900))
    for position in range(0, len(texts), 7):
        texts[position] = None
    for position in range(3, len(texts), 50):
        texts[position] = ""
    return [{"id": number, "text": text} for number, text in enumerate(texts)]


def write_parquet_corpus(workdir: pathlib.Path) -> None:
    import pyarrow as pa
    import pyarrow.parquet as pq

    rows = dataframe_corpus()
    # Several files, so that Spark and Ray read them as several partitions.
    (workdir / "corpus.parquet").mkdir()
    for number in range(6):
        table = pa.Table.from_pylist(
            rows[number::6], schema=pa.schema([("id", pa.int64()), ("text", pa.string())])
        )
        pq.write_table(table, workdir / "corpus.parquet" / f"part-{number}.parquet")


def assert_dataframe_output(workdir: pathlib.Path, partitions: int = 2) -> None:
    """out.parquet holds every row of the corpus, by id, with its text as the
    tool normalizes it and its nulls kept."""
    import pyarrow.parquet as pq

    rows = dataframe_corpus()
    out = workdir / "out.parquet"
    written = pq.read_table(out).to_pylist()
    if partitions > 1:
        assert len({path for path in out.glob("*.parquet")}) >= partitions, "several partitions"
    written.sort(key=lambda row: row["id"])
    assert [row["id"] for row in written] == [row["id"] for row in rows]
    got = [row["text"] for row in written]
    assert [text is None for text in got] == [row["text"] is None for row in rows]
    texts = [str(row["text"]) for row in rows if row["text"] is not None]
    source = workdir / "texts.txt"
    source.write_bytes("".join(text + "\n" for text in texts).encode("utf-8"))
    want = tool_output([source], workdir)
    assert "".join(text + "\n" for text in got if text is not None).encode("utf-8") == want


@pytest.mark.parametrize("kind", ["spark_dataframe", "spark_arrow"])
def test_spark_dataframe_recipes_write_what_the_tool_writes_and_keep_nulls(
    kind: str,
    tmp_path: pathlib.Path,
) -> None:
    skip_without("pyspark", "pandas", "pyarrow", java=True)
    write_parquet_corpus(tmp_path)
    run_recipe(kind, tmp_path)
    assert_dataframe_output(tmp_path)


# --- Hugging Face datasets and Ray ---------------------------------------------


def test_datasets_recipe_normalizes_and_a_second_run_reuses_the_cache(
    tmp_path: pathlib.Path,
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    pytest.importorskip("datasets")
    monkeypatch.setenv("HF_DATASETS_CACHE", str(tmp_path / "cache"))
    monkeypatch.setenv("HF_DATASETS_OFFLINE", "1")
    write_parquet_corpus(tmp_path)
    run_recipe("datasets", tmp_path)
    assert_dataframe_output(tmp_path, partitions=1)

    def cache_files() -> Dict[str, int]:
        return {
            str(path): path.stat().st_mtime_ns
            for path in (tmp_path / "cache").rglob("cache-*.arrow")
        }

    first = cache_files()
    assert first, "map wrote its result to the cache"
    (tmp_path / "out.parquet").unlink()
    run_recipe("datasets", tmp_path)  # a new process
    assert cache_files() == first, "the second run wrote the result again"
    assert_dataframe_output(tmp_path, partitions=1)


def test_ray_recipe_writes_what_the_tool_writes_and_keeps_nulls(tmp_path: pathlib.Path) -> None:
    pytest.importorskip("ray")
    write_parquet_corpus(tmp_path)
    run_recipe("ray", tmp_path)
    assert_dataframe_output(tmp_path, partitions=1)
