"""Rewrites the benchmark tables of DEVELOPING.md from what
scripts/bench-all.sh leaves in bench/results: the text between

    <!-- bench table: NAME -->
    <!-- end of bench table -->

becomes the command that made NAME's results, the machine it ran on and a
table of its figures. A table whose results are missing is left as it is,
and said so. scripts/bench-docs.sh runs the benchmarks and then this.

    python scripts/gen_bench_tables.py [--results DIR] [FILE]
"""

from __future__ import annotations

import argparse
import csv
import re
import sys
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent
MARKER = re.compile(
    r"(?P<start><!-- bench table: (?P<name>[\w-]+) -->\n).*?(?P<end><!-- end of bench table -->)",
    re.DOTALL,
)

Table = list[list[str]]
# What a table's reader gives: the comment lines of its results, the table.
Read = Callable[[Path], tuple[list[str], str]]


def markdown(header: list[str], rows: Table, numeric: list[bool]) -> str:
    align = ["---:" if right else "---" for right in numeric]
    lines = [header, align, *rows]
    return "\n".join("| " + " | ".join(cells) + " |" for cells in lines) + "\n"


def read_csv(path: Path) -> tuple[list[str], list[dict[str, str]]]:
    """The comment lines at the top (the machine, as bench/machine.py writes
    it) and the rows."""
    with open(path, newline="", encoding="utf-8") as file:
        lines = file.read().splitlines()
    comments = [line[1:].strip() for line in lines if line.startswith("#")]
    rows = list(csv.DictReader(line for line in lines if not line.startswith("#")))
    return comments, rows


def duration(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3g} ms"
    return f"{seconds * 1e6:.3g} µs"


def figure(text: str) -> str:
    try:
        value = float(text)
    except ValueError:
        return text
    return f"{value:.3g}" if value < 1000 else f"{value:,.0f}"


def results_table(rows: list[dict[str, str]]) -> str:
    """bench/machine.py's Results: one row a way, grouped by data set."""
    table: Table = []
    group = None
    for row in rows:
        cell = ""
        if row["group"] != group:
            group = row["group"]
            cell = group
            if row.get("elements") and int(row["elements"]) > 1:
                empty = float(row["empty_share"])
                cell += (
                    f" ({int(row['elements']):,} × {float(row['mean_characters']):,.0f} "
                    f"characters{f', {empty:.0%} empty' if empty else ''})"
                )
        against = "; ".join(part for part in (row["against_baselines"], row["note"]) if part)
        table.append(
            [
                cell,
                f"`{row['way']}`",
                row["threads"],
                duration(float(row["seconds"])),
                figure(row["GB_per_s"]) if row["GB_per_s"] else "",
                against,
            ]
        )
    header = ["data", "way", "threads", "time", "GB/s", "against"]
    return markdown(header, table, [False, False, True, True, True, False])


def engine_table(rows: list[dict[str, str]]) -> str:
    """bench/engine_table.py's rows, one per text, route and threshold, the
    kernels side by side."""
    kernels: list[str] = []
    cases: dict[tuple[str, str, str], dict[str, dict[str, str]]] = {}
    for row in rows:
        if row["route"] == "memcpy":
            continue
        if row["kernel"] not in kernels:
            kernels.append(row["kernel"])
        cases.setdefault((row["text"], row["route"], row["threshold"]), {})[row["kernel"]] = row
    vector = [kernel for kernel in kernels if kernel != "portable"]
    header = ["text", "route", "threshold"]
    header += [f"{kernel} GB/s" for kernel in kernels]
    header += [f"{kernel} × portable" for kernel in vector] + ["fastest × memcpy"]
    table: Table = []
    for (text, route, threshold), by_kernel in cases.items():
        cells = [text, route, threshold]
        cells += [figure(by_kernel[k]["gb_per_s"]) if k in by_kernel else "" for k in kernels]
        cells += [figure(by_kernel[k]["x_portable"]) if k in by_kernel else "" for k in vector]
        fastest = max(by_kernel.values(), key=lambda row: float(row["gb_per_s"]))
        cells.append(figure(fastest["x_memcpy"]) if fastest["x_memcpy"] else "")
        table.append(cells)
    return markdown(header, table, [False] * 3 + [True] * (len(header) - 3))


def plain_table(rows: list[dict[str, str]], leave_out: tuple[str, ...] = ()) -> str:
    """Every column as the CSV has it, numbers rounded."""
    header = [name for name in rows[0] if name not in leave_out]
    table = [[figure(row[name]) for name in header] for row in rows]
    numeric = [
        all(re.fullmatch(r"[\d.,]+", cells[i]) for cells in table) for i in range(len(header))
    ]
    return markdown([name.replace("_", " ") for name in header], table, numeric)


def from_csv(name: str, render: Callable[[list[dict[str, str]]], str]) -> Read:
    def read(results: Path) -> tuple[list[str], str]:
        comments, rows = read_csv(results / f"{name}.csv")
        if not rows:
            raise FileNotFoundError(f"{name}.csv has no rows")
        # Formats differ from benchmark to benchmark; a known one is shaped
        # for reading, anything else shown as it is.
        try:
            return comments, render(rows)
        except KeyError:
            return comments, plain_table(rows)

    return read


def jsonl_line(results: Path) -> tuple[list[str], str]:
    """bench/jsonl_line_bench.py prints its own table in Markdown."""
    lines = (results / "jsonl_line_bench.txt").read_text(encoding="utf-8").splitlines()
    table = [line for line in lines if line.startswith("|")]
    if not table:
        raise FileNotFoundError("jsonl_line_bench.txt holds no table")
    comments = [line[1:].strip() for line in lines if line.startswith("#")]
    return comments, "\n".join(table) + "\n"


TABLES: dict[str, Read] = {
    "python_bench": from_csv("python_bench", results_table),
    "columns_bench": from_csv("columns_bench", results_table),
    "tool_bench": from_csv("tool_bench", results_table),
    "recipes_bench": from_csv("recipes_bench", lambda rows: plain_table(rows, ("cpu",))),
    "jsonl_bench": from_csv("jsonl_bench", lambda rows: plain_table(rows, ("machine",))),
    "jsonl_line_bench": jsonl_line,
    "engine_bench": from_csv("engine_bench", engine_table),
}


def run_facts(results: Path) -> dict[str, str]:
    """bench/results/machine.txt: "key: value" lines."""
    facts = {}
    for line in (results / "machine.txt").read_text(encoding="utf-8").splitlines():
        key, _, value = line.partition(": ")
        facts[key] = value
    return facts


def caption(name: str, facts: dict[str, str], comments: list[str]) -> str:
    """The command, the machine and how busy it was, from machine.txt (and
    the benchmark's own load average, where its CSV has one)."""

    def load(key: str) -> str:
        return facts.get(key, "").rpartition("load average ")[2].split(" ")[0] or "?"

    flags = facts.get("vector flags", "").split()
    started = facts.get("started", "?").partition(", load")[0]
    text = (
        f"`{facts.get(f'command {name}', '?')}`, run {started} on {facts.get('processor', '?')} "
        f"({', '.join(flags) or 'no AVX2'}; {facts.get('cores', '?')} cores), "
        f"{facts.get('python', '?')}, {facts.get('compiler', '?')}; load average "
        f"{load('started')} when the run started"
    )
    for line in comments:
        if "load average" in line:
            text += f", {line.rpartition(': ')[2].split()[0]} when this benchmark did"
            break
    return text + f", {load('ended')} when it ended:\n"


def rewrite(document: str, results: Path) -> tuple[str, list[str]]:
    facts = run_facts(results)
    missing: list[str] = []

    def replace(match: re.Match[str]) -> str:
        name = match["name"]
        try:
            comments, table = TABLES[name](results)
        except (FileNotFoundError, KeyError) as problem:
            missing.append(f"{name}: {problem}")
            return match[0]
        return f"{match['start']}{caption(name, facts, comments)}\n{table}{match['end']}"

    return MARKER.sub(replace, document), missing


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", nargs="?", default=str(ROOT / "DEVELOPING.md"))
    parser.add_argument("--results", default=str(ROOT / "bench" / "results"))
    args = parser.parse_args(argv)
    path = Path(args.file)
    document = path.read_text(encoding="utf-8")
    if not MARKER.search(document):
        print(f"{path}: no bench table markers", file=sys.stderr)
        return 1
    updated, missing = rewrite(document, Path(args.results))
    path.write_text(updated, encoding="utf-8")
    for problem in missing:
        print(f"left as it was: {problem}", file=sys.stderr)
    print(f"rewrote the tables of {path}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
