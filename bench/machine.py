"""What every benchmark here shares: the machine it ran on, the shape of the
data it ran on, the way it times, and the table and CSV it leaves.

A figure means little without the processor, the vector instructions it
offers, the cores this process may use and how busy the machine was, nor
without the size and make-up of the data (how many elements, how many of
them empty, how long they are in characters and in bytes). Each benchmark
prints both above its table and writes them as comment lines at the top of
its CSV in bench/results/, so a CSV read on its own still says what it
measured.

Timing is the best of N runs after a warm-up run. Ways that are compared
with each other, threads against one thread above all, are measured in
rounds that take each way once, in an order that turns every round: a way
that always ran first would pay alone for a cold cache or a processor still
ramping up, and its rivals would look faster than they are.
"""

from __future__ import annotations

import csv
import os
import platform
import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Union

RESULTS = Path(__file__).resolve().parent / "results"

# The instruction sets the engine's kernels are chosen by, as /proc/cpuinfo
# spells them.
VECTOR_FLAGS = ("sse4_2", "avx2", "avx512f", "avx512bw", "avx512vbmi", "avx512_vbmi2")


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown CPU"


def vector_flags() -> List[str]:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("flags"):
                    present = set(line.split(":", 1)[1].split())
                    return [flag for flag in VECTOR_FLAGS if flag in present]
    except OSError:
        pass
    return []


def cores() -> int:
    """The CPUs this process may run on (taskset and cgroups' cpusets count)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not Linux
        return os.cpu_count() or 1


def load_average() -> str:
    try:
        return " ".join(f"{value:.2f}" for value in os.getloadavg())
    except OSError:
        return "unknown"


def machine_lines() -> List[str]:
    import quorin_core_native

    return [
        f"machine: {cpu_model()}; vector flags: {' '.join(vector_flags()) or 'none'}",
        f"cores: {cores()} available to this process ({os.cpu_count()} online); "
        f"load average (1, 5, 15 min): {load_average()}",
        f"Python {platform.python_version()} ({platform.machine()}); "
        f"module: {quorin_core_native.__file__}",
    ]


@dataclass
class Shape:
    """The make-up of one data set, as printed beside every figure on it."""

    name: str
    elements: int
    empty: int
    characters: int
    bytes: int
    unit: str = "element"
    line_feeds_counted: bool = False

    @property
    def empty_share(self) -> float:
        return self.empty / self.elements if self.elements else 0.0

    @property
    def mean_characters(self) -> float:
        return self.characters / self.elements if self.elements else 0.0

    @property
    def mean_bytes(self) -> float:
        return self.bytes / self.elements if self.elements else 0.0

    def describe(self) -> str:
        if self.elements == 1:
            return (
                f"{self.name}: one {self.unit} of {self.characters:,} characters, "
                f"{self.bytes:,} bytes ({self.bytes / 1e6:,.2f} MB)"
            )
        ends = ", line feed included" if self.line_feeds_counted else ""
        return (
            f"{self.name}: {self.elements:,} {self.unit}s, {self.empty_share:.1%} empty, "
            f"mean {self.mean_characters:,.1f} characters / {self.mean_bytes:,.1f} bytes{ends}, "
            f"{self.bytes:,} bytes in all ({self.bytes / 1e6:,.2f} MB)"
        )


def shape_of_strings(name: str, items: Sequence[Optional[str]], unit: str = "string") -> Shape:
    lengths = [len(item) for item in items if item is not None]
    return Shape(
        name=name,
        elements=len(items),
        empty=sum(1 for item in items if not item),
        characters=sum(lengths),
        bytes=sum(len(item.encode("utf-8")) for item in items if item),
        unit=unit,
    )


_CONTINUATION_BYTES = bytes(range(0x80, 0xC0))


def shape_of_lines(name: str, data: bytes) -> Shape:
    """A UTF-8 text read as lines (their line feeds counted in their
    length), counted without decoding it."""
    # A character's bytes after its first are all continuation bytes.
    characters = len(data.translate(None, _CONTINUATION_BYTES))
    lines = data.count(b"\n") + (0 if data.endswith(b"\n") or not data else 1)
    empty = sum(1 for _ in re.finditer(rb"\n(?=\n)", data)) + data.startswith(b"\n")
    return Shape(name, lines, empty, characters, len(data), unit="line", line_feeds_counted=True)


def best_of(work: Callable[[], object], repeat: int, warmup: int = 1) -> float:
    for _ in range(warmup):
        work()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        work()
        best = min(best, time.perf_counter() - start)
    return best


def best_of_each(
    ways: Dict[str, Callable[[], object]], repeat: int, warmup: int = 1
) -> Dict[str, float]:
    """The best of `repeat` runs of each way, taken in rounds that run each
    way once, the order turned by one and reversed every other round."""
    names = list(ways)
    for _ in range(warmup):
        for name in names:
            ways[name]()
    best = {name: float("inf") for name in names}
    for round_number in range(repeat):
        turn = round_number % len(names)
        order = names[turn:] + names[:turn]
        if round_number % 2:
            order.reverse()
        for name in order:
            start = time.perf_counter()
            ways[name]()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def thread_note(speedup: float, threads: int) -> str:
    """A thread speedup with the cores it had; one above the cores available
    (or above the threads) cannot be real, and is said to be so."""
    available = cores()
    note = f"{speedup:.2f}x 1 thread, with {threads} threads on {available} cores"
    if speedup > min(threads, available) * 1.05:
        note += " (IMPOSSIBLE: above the threads or cores, so the 1-thread figure is wrong)"
    return note


@dataclass
class Row:
    group: str
    way: str
    seconds: float
    shape: Optional[Shape]
    baselines: List[str]
    threads: int
    note: str = ""


@dataclass
class Results:
    """The rows of one benchmark: printed group by group, each group under
    its data's shape, speeds in GB/s of the input's UTF-8 bytes, and written
    to bench/results/NAME.csv."""

    name: str
    rows: List[Row] = field(default_factory=list)
    shapes: Dict[str, Optional[Shape]] = field(default_factory=dict)
    header: List[str] = field(default_factory=machine_lines)

    def start(self) -> None:
        for line in self.header:
            print(line)

    def add(
        self,
        group: str,
        way: str,
        seconds: float,
        shape: Optional[Shape],
        baselines: Union[str, Sequence[str], None] = None,
        threads: int = 1,
        note: str = "",
    ) -> None:
        if group not in self.shapes:
            self.shapes[group] = shape
        if isinstance(baselines, str):
            baselines = [baselines]
        self.rows.append(Row(group, way, seconds, shape, list(baselines or []), threads, note))

    def seconds(self, group: str, way: str) -> float:
        for row in self.rows:
            if row.group == group and row.way == way:
                return row.seconds
        raise KeyError((group, way))

    def ratios(self, row: Row) -> List[str]:
        return [
            f"{self.seconds(row.group, baseline) / row.seconds:.3g}x as fast as {baseline}"
            for baseline in row.baselines
        ]

    def print_group(self, group: str) -> None:
        shape = self.shapes[group]
        print(f"\n{group}")
        if shape is not None:
            print(f"  {shape.describe()}")
        for row in (row for row in self.rows if row.group == group):
            speed = f"{row.shape.bytes / row.seconds / 1e9:8.3f} GB/s" if row.shape else " " * 13
            notes = self.ratios(row) + ([row.note] if row.note else [])
            print(f"  {row.seconds * 1e3:10.2f} ms {speed}  {row.way}")
            for note in notes:
                print(f"  {'':>27}  {note}")

    def print_all(self) -> None:
        for group in self.shapes:
            self.print_group(group)

    def write(self, path: Optional[Path] = None) -> Path:
        path = Path(path) if path else RESULTS / f"{self.name}.csv"
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "w", newline="") as file:
            for line in self.header:
                file.write(f"# {line}\n")
            writer = csv.writer(file)
            writer.writerow(
                [
                    "group",
                    "way",
                    "threads",
                    "cores",
                    "elements",
                    "empty_share",
                    "mean_characters",
                    "mean_bytes",
                    "total_bytes",
                    "seconds",
                    "GB_per_s",
                    "against_baselines",
                    "note",
                ]
            )
            for row in self.rows:
                shape = row.shape
                writer.writerow(
                    [
                        row.group,
                        row.way,
                        row.threads,
                        cores(),
                        shape.elements if shape else "",
                        f"{shape.empty_share:.4f}" if shape else "",
                        f"{shape.mean_characters:.2f}" if shape else "",
                        f"{shape.mean_bytes:.2f}" if shape else "",
                        shape.bytes if shape else "",
                        f"{row.seconds:.6f}",
                        f"{shape.bytes / row.seconds / 1e9:.4f}" if shape else "",
                        "; ".join(self.ratios(row)),
                        row.note,
                    ]
                )
        print(f"\nwrote {path}")
        return path
