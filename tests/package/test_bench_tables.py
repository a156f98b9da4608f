"""scripts/gen_bench_tables.py, which rewrites DEVELOPING's benchmark tables
from what scripts/bench-all.sh leaves in bench/results."""

from __future__ import annotations

import importlib.util
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "gen_bench_tables.py"
spec = importlib.util.spec_from_file_location("gen_bench_tables", SCRIPT)
assert spec is not None and spec.loader is not None
gen_bench_tables = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen_bench_tables)

MACHINE = """\
processor: Test CPU 9000
vector flags: avx2 avx512f
cores: 4
python: CPython 3.11.7
compiler: g++ 12.2.0
quick: false
started: 2026-01-02 03:04 UTC, load average 0.10 0.20 0.30
command python_bench: bash scripts/bench.sh
command engine_bench: bash scripts/bench-engine.sh
command tool_bench: bash scripts/bench-tool.sh
ended: 2026-01-02 03:34 UTC, load average 0.40 0.50 0.60
"""

# As bench/machine.py's Results writes it: the machine in comment lines.
PYTHON_BENCH = """\
# machine: Test CPU 9000; vector flags: avx2
# cores: 4 available to this process (4 online); load average (1, 5, 15 min): 0.15 0.2 0.3
group,way,threads,cores,elements,empty_share,mean_characters,mean_bytes,total_bytes,seconds,GB_per_s,against_baselines,note
prose,normalize,1,4,1,0.0000,1000000.00,1000000.00,1000000,0.000200,5.0000,2x as fast as copy,
prose,copy,1,4,1,0.0000,1000000.00,1000000.00,1000000,0.000400,2.5000,,
lines,"normalize(s), one call each",1,4,5000,0.5000,40.00,120.00,600000,0.001500,0.4000,,134 ns a call
"""

ENGINE_BENCH = """\
text,route,threshold,kernel,gb_per_s,x_portable,x_memcpy
prose,memcpy,-,memcpy,30.0000,,1.0000
prose,utf-8,2,portable,1.0000,1.000,0.0333
prose,utf-8,2,avx2,2.0000,2.000,0.0667
prose,utf-8,2,avx512,3.0000,3.000,0.1000
"""

# A shape the generator was not written for: shown column by column.
TOOL_BENCH = """\
way,seconds,peak_mib
tool -j 1,1.5000,19
"""

DOCUMENT = """\
# Title

Before, kept as it is.

<!-- bench table: python_bench -->
an old table
<!-- end of bench table -->

Between.

<!-- bench table: engine_bench -->
<!-- end of bench table -->

<!-- bench table: tool_bench -->
<!-- end of bench table -->

<!-- bench table: jsonl_bench -->
a table whose results are missing
<!-- end of bench table -->

After.
"""


@pytest.fixture
def results(tmp_path: Path) -> Path:
    folder = tmp_path / "results"
    folder.mkdir()
    for name, text in [
        ("machine.txt", MACHINE),
        ("python_bench.csv", PYTHON_BENCH),
        ("engine_bench.csv", ENGINE_BENCH),
        ("tool_bench.csv", TOOL_BENCH),
    ]:
        (folder / name).write_text(text, encoding="utf-8")
    return folder


def table_of(document: str, name: str) -> str:
    match = re.search(
        rf"<!-- bench table: {name} -->\n(.*?)<!-- end of bench table -->", document, re.DOTALL
    )
    assert match, name
    return match[1]


def test_each_table_is_rewritten_under_its_command_and_machine(results, tmp_path, capsys):
    path = tmp_path / "DEVELOPING.md"
    path.write_text(DOCUMENT, encoding="utf-8")

    status = gen_bench_tables.main([str(path), "--results", str(results)])

    document = path.read_text(encoding="utf-8")
    # What lies outside the markers is left byte for byte.
    outside = re.sub(
        r"(<!-- bench table: \w+ -->\n).*?(<!-- end)", r"\1\2", document, flags=re.DOTALL
    )
    assert outside == re.sub(
        r"(<!-- bench table: \w+ -->\n).*?(<!-- end)", r"\1\2", DOCUMENT, flags=re.DOTALL
    )
    python = table_of(document, "python_bench")
    assert python.startswith("`bash scripts/bench.sh`, run 2026-01-02 03:04 UTC on Test CPU 9000")
    assert "avx2, avx512f; 4 cores" in python
    # The load average when the run started, when this benchmark did, when the run ended.
    assert "0.10 when the run started, 0.15 when this benchmark did, 0.40 when it ended" in python
    assert "an old table" not in python
    assert "| prose | `normalize` | 1 | 200 µs | 5 | 2x as fast as copy |" in python
    assert "| lines (5,000 × 40 characters, 50% empty) | `normalize(s), one call each` |" in python
    # The missing results leave their table as it was, and say so.
    assert table_of(document, "jsonl_bench") == "a table whose results are missing\n"
    assert status == 1
    assert "jsonl_bench" in capsys.readouterr().err


def test_the_engine_kernels_stand_side_by_side(results, tmp_path):
    path = tmp_path / "DEVELOPING.md"
    path.write_text(DOCUMENT, encoding="utf-8")
    gen_bench_tables.main([str(path), "--results", str(results)])
    rows = [
        line
        for line in table_of(path.read_text(encoding="utf-8"), "engine_bench").splitlines()
        if line.startswith("|")
    ]
    assert rows[0] == (
        "| text | route | threshold | portable GB/s | avx2 GB/s | avx512 GB/s | "
        "avx2 × portable | avx512 × portable | fastest × memcpy |"
    )
    # memcpy is the baseline of a column, not a row of its own.
    assert rows[2:] == ["| prose | utf-8 | 2 | 1 | 2 | 3 | 2 | 3 | 0.1 |"]
    tool = table_of(path.read_text(encoding="utf-8"), "tool_bench")
    assert "| way | seconds | peak mib |" in tool
    assert "| tool -j 1 | 1.5 | 19 |" in tool


def test_every_benchmark_run_has_its_table_in_developing():
    """bench-all.sh's benchmarks, the generator's tables and DEVELOPING's
    markers name the same set, so that no table is left behind."""
    developing = ROOT / "DEVELOPING.md"
    bench_all = ROOT / "scripts" / "bench-all.sh"
    if not developing.exists() or not bench_all.exists():
        pytest.skip("DEVELOPING.md and scripts/ are not in this copy of the tree")
    markers = re.findall(r"<!-- bench table: ([\w-]+) -->", developing.read_text(encoding="utf-8"))
    runs = set(re.findall(r"^\s*run (\w+) ", bench_all.read_text(encoding="utf-8"), re.MULTILINE))
    assert sorted(markers) == sorted(set(markers)), "a table is marked twice"
    assert set(markers) == set(gen_bench_tables.TABLES) == runs
