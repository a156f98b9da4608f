"""quorin-normalize --jsonl-field on single lines of growing length: the time
a line takes must grow with its length, not with its square.

Each line is one JSON object whose bulk is Ethiopic-script text (a fixed
unit repeated, letters doubled and tripled so the amharic profile changes
it), either in the named field (`text`, normalized and written again) or in
another field (`raw`, only scanned past and kept) beside a short named
field. The files are made once into bench/data/jsonl (not committed). Each
run is a child process timed by /usr/bin/time: wall and CPU seconds (best
of --repeat) and peak resident memory; the last columns divide each line's
time by the first line's, against the ratio of their lengths.

    python bench/jsonl_line_bench.py [--mb 25,50,100,200] [--repeat 3] [--block-size 1M]
"""

from __future__ import annotations

import argparse
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "bench" / "data" / "jsonl"
UNIT = 'ሀሐሐሐ ቈቈቈ ሰሰሰ😀 abc \\" '.encode()


def make_line(path: Path, megabytes: int, shape: str) -> None:
    """One line of `megabytes` MiB of text in field `text` (shape "named") or
    `raw` (shape "other"), written a chunk at a time."""
    if path.exists():
        return
    size = megabytes << 20
    head = (
        '{"id": 7, "text": "' if shape == "named" else '{"id": 7, "text": "ሐ", "raw": "'
    ).encode()
    tail = b'", "meta": {"n": [1, 2.5e3, null]}}\n'
    chunk = UNIT * ((1 << 20) // len(UNIT))
    partial = path.with_suffix(".partial")
    with open(partial, "wb") as file:
        file.write(head)
        written = 0
        while written + len(chunk) <= size:
            file.write(chunk)
            written += len(chunk)
        file.write(UNIT * ((size - written) // len(UNIT)))
        file.write(tail)
    partial.rename(path)


def run_once(
    tool: str, source: Path, target: Path, block_size: str
) -> Tuple[float, float, float, int]:
    """Wall, user and system seconds and peak KiB of one run."""
    with tempfile.NamedTemporaryFile("r") as report:
        subprocess.run(
            [
                "/usr/bin/time",
                "-o",
                report.name,
                "-f",
                "%e %U %S %M",
                tool,
                "-p",
                "amharic",
                "-q",
                "--block-size",
                block_size,
                "--jsonl-field",
                "text",
                str(source),
                "-o",
                str(target),
            ],
            check=True,
        )
        wall, user, system, peak = report.read().split()[-4:]
    return float(wall), float(user), float(system), int(peak)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", default="25,50,100,200", help="line lengths in MiB")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--block-size", default="1M")
    parser.add_argument("--shapes", default="named,other")
    args = parser.parse_args(argv)
    tool = shutil.which("quorin-normalize", path=os.path.dirname(sys.executable))
    if tool is None:
        sys.exit("quorin-normalize is not installed beside this interpreter")
    sizes = [int(size) for size in args.mb.split(",")]
    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in open("/proc/cpuinfo")
            if line.startswith("model name")
        ),
        platform.processor(),
    )
    print(
        f"# {cpu}, {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; "
        f"CPython {platform.python_version()}; --block-size {args.block_size}"
    )
    print(
        "| bulk in | line | wall | user | system | user s/MiB | peak memory "
        "| × wall of the first | × user of the first | × length |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    DATA.mkdir(parents=True, exist_ok=True)
    for shape in args.shapes.split(","):
        first = None
        for megabytes in sizes:
            source = DATA / f"{shape}-{megabytes}mb.jsonl"
            make_line(source, megabytes, shape)
            target = DATA / "out.jsonl"
            runs = [run_once(tool, source, target, args.block_size) for _ in range(args.repeat)]
            target.unlink()
            wall, user, system, _ = min(runs)
            peak = max(run[3] for run in runs)
            if first is None:
                first = (megabytes, wall, user)
            print(
                f"| {shape} | {megabytes} MiB | {wall:.2f} s | {user:.2f} s | {system:.2f} s | "
                f"{user / megabytes:.4f} | {peak // 1024} MiB | {wall / first[1]:.1f} | "
                f"{user / first[2]:.1f} | {megabytes / first[0]:.0f} |",
                flush=True,
            )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
