"""quorin-normalize on whole files, against copying them, against the tool
as it was before it worked on bytes, and against decompressing alone.

Corpora are generated from bench/corpus.py's fixed seed into bench/data/tool
(not committed; made once, reused while their size is unchanged):
- Ethiopic-script text in short lines (3 to 9 dictionary words, about 80
  bytes a line), normalized with the shipped amharic profile;
- mostly-ASCII English prose in paragraphs, with the same profile (which
  leaves ASCII alone, so it is the tool's floor on text it barely touches);
- the Ethiopic corpus gzip-compressed (level 6) and zstd-compressed
  (level 3), against reading them through the same library alone;
- one line of Ethiopic text without any line feed, for peak memory.

Each command runs in a child process; its wall time is the best of
--repeat runs, and its peak resident memory is the child's (getrusage of a
wrapper's children). Everything writes to a file beside the corpus, so that
cp and the tool pay the same for writing. The tool as it was is commit
6f2086a's cli.py, taken with `git show` into a temporary folder and run
with the installed package.

    python bench/tool_bench.py [--mb 64] [--repeat 3] [--csv bench/results/tool_bench.csv]
"""

from __future__ import annotations

import argparse
import csv
import gzip
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
OLD_COMMIT = "6f2086a"
DATA = ROOT / "bench" / "data" / "tool"

# Runs a command, then prints its wall time and the peak resident memory of
# what it ran (in KiB). Through /usr/bin/time where there is one: a child
# forked from this interpreter would be charged the interpreter's own memory
# until it execs.
WRAPPER = textwrap.dedent(
    """
    import os, subprocess, sys, tempfile, time
    report = tempfile.NamedTemporaryFile("r")
    command = sys.argv[2:]
    if os.access("/usr/bin/time", os.X_OK):
        command = ["/usr/bin/time", "-o", report.name, "-f", "%M"] + command
    start = time.perf_counter()
    with open(sys.argv[1], "wb") as out:
        status = subprocess.call(command, stdout=out)
    elapsed = time.perf_counter() - start
    if status:
        sys.exit(f"status {status}: {sys.argv[2:]}")
    peak = report.read().strip().splitlines()
    if not peak:
        import resource
        peak = [resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]
    print(elapsed, peak[-1])
    """
)

DECOMPRESS_ALONE = textwrap.dedent(
    """
    import sys
    kind, path, block = sys.argv[1], sys.argv[2], 1 << 20
    if kind == "gz":
        import zlib
        with open(path, "rb") as file:
            inflater = zlib.decompressobj(31)
            data = file.read(block)
            while data:
                inflater.decompress(data, block)
                data = inflater.unconsumed_tail
                if inflater.eof:  # a member ends; another may follow
                    data = inflater.unused_data
                    inflater = zlib.decompressobj(31)
                if not data:
                    data = file.read(block)
    else:
        import zstandard
        with open(path, "rb") as file:
            reader = zstandard.ZstdDecompressor().stream_reader(file, read_across_frames=True)
            while reader.read(block):
                pass
    """
)


@dataclass
class Measure:
    seconds: float
    peak_kib: int


def amharic_short_lines(size: int, seed: int = corpus.SEED) -> bytes:
    """Lines of 3 to 9 dictionary words, a letter doubled or tripled now and
    then, until `size` UTF-8 bytes."""
    rng = random.Random(seed)
    words = corpus.amharic_words()
    lines: List[str] = []
    length = 0
    while length < size:
        line_words = []
        for _ in range(rng.randint(3, 9)):
            word = rng.choice(words)
            if rng.random() < 0.05:
                i = rng.randrange(len(word))
                word = word[: i + 1] + word[i] * rng.randint(1, 3) + word[i + 1 :]
            line_words.append(word)
        line = " ".join(line_words) + "\u1362\n"
        lines.append(line)
        length += len(line.encode("utf-8"))
    return "".join(lines).encode("utf-8")


def english_lines(size: int) -> bytes:
    text = corpus.english_prose(size)
    return text.encode("utf-8")


def make_corpora(megabytes: int) -> Dict[str, Path]:
    DATA.mkdir(parents=True, exist_ok=True)
    size = megabytes << 20
    paths = {
        "ethiopic": DATA / f"ethiopic-{megabytes}mb.txt",
        "prose": DATA / f"prose-{megabytes}mb.txt",
        "ethiopic.gz": DATA / f"ethiopic-{megabytes}mb.txt.gz",
        "ethiopic.zst": DATA / f"ethiopic-{megabytes}mb.txt.zst",
        "one-line": DATA / f"one-line-{megabytes}mb.txt",
        "quarter": DATA / f"ethiopic-{megabytes}mb-quarter.txt",
    }
    if not paths["ethiopic"].exists():
        print(f"making {paths['ethiopic']}", file=sys.stderr)
        # A quarter generated, then repeated: the dictionary draws are the
        # slow part, and four copies are still far larger than any cache.
        quarter = amharic_short_lines(size // 4)
        paths["ethiopic"].write_bytes(quarter * 4)
    if not paths["prose"].exists():
        print(f"making {paths['prose']}", file=sys.stderr)
        quarter = english_lines(size // 4)
        paths["prose"].write_bytes(quarter * 4)
    if not paths["ethiopic.gz"].exists():
        print(f"making {paths['ethiopic.gz']}", file=sys.stderr)
        with open(paths["ethiopic"], "rb") as source, gzip.open(
            paths["ethiopic.gz"], "wb", compresslevel=6
        ) as target:
            shutil.copyfileobj(source, target, 1 << 20)
    if not paths["ethiopic.zst"].exists():
        print(f"making {paths['ethiopic.zst']}", file=sys.stderr)
        import zstandard

        with open(paths["ethiopic"], "rb") as source, open(paths["ethiopic.zst"], "wb") as target:
            zstandard.ZstdCompressor(level=3).copy_stream(source, target)
    if not paths["quarter"].exists():
        with open(paths["ethiopic"], "rb") as source:
            quarter = source.read(size // 4)
        paths["quarter"].write_bytes(quarter[: quarter.rfind(b"\n") + 1])
    if not paths["one-line"].exists():
        print(f"making {paths['one-line']}", file=sys.stderr)
        with open(paths["ethiopic"], "rb") as source, open(paths["one-line"], "wb") as target:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                # Line feeds become the Ethiopic word space: one line, runs
                # still broken between words.
                target.write(block.replace(b"\n", "\u1361".encode()))
    return paths


def measure(command: Sequence[str], output: Path, repeat: int) -> Measure:
    best: Optional[Measure] = None
    for _ in range(repeat):
        result = subprocess.run(
            [sys.executable, "-c", WRAPPER, str(output), *command],
            check=True, capture_output=True, text=True,
        )
        seconds, peak = result.stdout.split()
        run = Measure(float(seconds), int(peak))
        if best is None or run.seconds < best.seconds:
            best = Measure(run.seconds, max(run.peak_kib, best.peak_kib if best else 0))
        elif best is not None:
            best.peak_kib = max(best.peak_kib, run.peak_kib)
    assert best is not None
    return best


def old_tool(folder: Path) -> List[str]:
    source = subprocess.run(
        ["git", "-C", str(ROOT), "show", f"{OLD_COMMIT}:src/quorin_core/cli.py"],
        check=True, capture_output=True,
    ).stdout
    (folder / "old_cli.py").write_bytes(source)
    return [
        sys.executable, "-c",
        f"import sys; sys.path.insert(0, {str(folder)!r}); import old_cli; sys.exit(old_cli.main())",
    ]


def new_tool() -> List[str]:
    script = Path(sys.executable).parent / "quorin-normalize"
    return [str(script)] if script.exists() else [sys.executable, "-m", "quorin_core"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=64, help="corpus size in MiB (default 64)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per command, best taken")
    parser.add_argument("--jobs", default="1,2,4,8", help="thread counts for the tool")
    parser.add_argument("--skip-old", action="store_true", help="leave the old tool out")
    parser.add_argument("--only-old", action="store_true", help="only cp and the old tool")
    parser.add_argument("--csv", default=str(ROOT / "bench" / "results" / "tool_bench.csv"))
    args = parser.parse_args()
    jobs = [int(j) for j in args.jobs.split(",")]

    paths = make_corpora(args.mb)
    sizes = {name: path.stat().st_size for name, path in paths.items()}
    work = Path(tempfile.mkdtemp(prefix="tool-bench-", dir=DATA))
    out = work / "out"
    rows: List[Tuple[str, str, Measure]] = []

    def run(label: str, corpus_name: str, command: Sequence[str], target: Path = out) -> Measure:
        result = measure(command, target, args.repeat)
        rows.append((label, corpus_name, result))
        text_mb = sizes[corpus_name.split(".")[0]] / 1e6
        print(
            f"{label:<44} {result.seconds:8.3f} s {text_mb / result.seconds:9.1f} MB/s "
            f"{result.peak_kib / 1024:8.1f} MiB",
            file=sys.stderr,
        )
        return result

    tool = new_tool()
    load_before = os.getloadavg()[0]
    try:
        startup = measure(tool + ["--version"], Path(os.devnull), args.repeat)
        ethiopic, prose = str(paths["ethiopic"]), str(paths["prose"])
        cp = run("cp", "ethiopic", ["cp", ethiopic, str(work / "copy")])
        run("cat > /dev/null", "ethiopic", ["cat", ethiopic], Path(os.devnull))
        old: Dict[int, Measure] = {}
        if not args.skip_old:
            old_command = old_tool(work)
            for j in jobs:
                old[j] = run(f"old tool -j {j}", "ethiopic",
                             old_command + ["-p", "amharic", "-q", "-j", str(j), ethiopic, "-o", str(out)])
        if args.only_old:
            return
        new: Dict[int, Measure] = {}
        for j in jobs:
            new[j] = run(f"tool -j {j}", "ethiopic",
                         tool + ["-p", "amharic", "-q", "-j", str(j), ethiopic, "-o", str(out)])
        prose_cp = run("cp (prose)", "prose", ["cp", prose, str(work / "copy")])
        prose_new = {}
        for j in (1, max(jobs)):
            prose_new[j] = run(f"tool -j {j} (prose)", "prose",
                               tool + ["-p", "amharic", "-q", "-j", str(j), prose, "-o", str(out)])
        compressed = {}
        for kind in ("gz", "zst"):
            name = f"ethiopic.{kind}"
            alone = run(f"decompress .{kind} alone", name,
                        [sys.executable, "-c", DECOMPRESS_ALONE, kind, str(paths[name])],
                        Path(os.devnull))
            tools = {}
            for j in (1, max(jobs)):
                tools[j] = run(f"tool -j {j} on .{kind}", name,
                               tool + ["-p", "amharic", "-q", "-j", str(j), str(paths[name]),
                                       "-o", str(out)])
            compressed[kind] = (alone, tools)
        quarter = run(f"tool -j {max(jobs)} (a quarter of the corpus)", "quarter",
                      tool + ["-p", "amharic", "-q", "-j", str(max(jobs)), str(paths["quarter"]),
                              "-o", str(out)])
        one_line = run(f"tool -j {max(jobs)} (one {args.mb} MiB line)", "one-line",
                       tool + ["-p", "amharic", "-q", "-j", str(max(jobs)), str(paths["one-line"]),
                               "-o", str(out)])

        print(file=sys.stderr)
        print(f"machine: {os.cpu_count()} CPUs, {platform.processor() or platform.machine()}, "
              f"Python {platform.python_version()}; corpus {args.mb} MiB, best of {args.repeat}; "
              f"load average {load_before:.1f} before, {os.getloadavg()[0]:.1f} after")
        print(f"the tool's start-up (--version): {startup.seconds:.3f} s")
        print()
        print("| command | wall | MB/s | × cp | × old -j 1 | peak memory |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, corpus_name, result in rows:
            base = prose_cp if corpus_name == "prose" else cp
            text_mb = sizes[corpus_name.split(".")[0]] / 1e6
            old_ratio = f"{old[1].seconds / result.seconds:.2f}" if 1 in old else "-"
            print(f"| {label} | {result.seconds:.3f} s | {text_mb / result.seconds:.0f} | "
                  f"{result.seconds / base.seconds:.2f} | {old_ratio} | "
                  f"{result.peak_kib / 1024:.0f} MiB |")
        print()
        if 1 in old:
            print(f"-j 1 against the old -j 1: {old[1].seconds / new[1].seconds:.2f}x faster")
        top = max(jobs)
        print(f"-j {top}: {sizes['ethiopic'] / 1e9 / new[top].seconds:.2f} GB/s, "
              f"{new[1].seconds / new[top].seconds:.2f}x -j 1")
        print(f"prose -j {top} against cp: {prose_new[top].seconds / prose_cp.seconds:.2f}x")
        for kind, (alone, tools) in compressed.items():
            print(f".{kind}: tool -j 1 {tools[1].seconds / alone.seconds:.2f}x, "
                  f"-j {top} {tools[top].seconds / alone.seconds:.2f}x decompressing alone")
        print(f"peak memory: -j {top} {new[top].peak_kib / 1024:.0f} MiB on {args.mb} MiB of "
              f"short lines, {quarter.peak_kib / 1024:.0f} MiB on a quarter of them, "
              f"{one_line.peak_kib / 1024:.0f} MiB on one {args.mb} MiB line")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        Path(args.csv).parent.mkdir(parents=True, exist_ok=True)
        with open(args.csv, "w", newline="") as file:
            writer = csv.writer(file)
            writer.writerow(["command", "corpus", "bytes", "seconds", "peak_kib"])
            for label, corpus_name, result in rows:
                writer.writerow([label, corpus_name, sizes[corpus_name], f"{result.seconds:.4f}",
                                 result.peak_kib])


if __name__ == "__main__":
    main()
