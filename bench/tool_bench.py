"""quorin-normalize on whole files, against copying them and against
decompressing alone, all measured in the same run; the tool's output from
every command is checked against the package's normalize_bytes.

Corpora are generated from bench/corpus.py's fixed seed into bench/data/tool
(not committed; made once, reused while their size is unchanged), each
exactly --mb MB (10^6 bytes):
- Ethiopic-script text in short lines (3 to 9 dictionary words, about 80
  bytes a line), normalized with the shipped amharic profile;
- mostly-ASCII English prose in paragraphs, with the same profile (which
  leaves ASCII alone, so it is the tool's floor on text it barely touches);
- the Ethiopic corpus gzip-compressed (level 6) and zstd-compressed
  (level 3), against reading them through the same library alone;
- a quarter of the Ethiopic corpus, and all of it as one line without any
  line feed, for peak memory.

Each command runs in a child process; its wall time is the best of
--repeat runs after a warm-up run (which also brings the file into the page
cache), the commands compared with each other taken in turns, and its peak
resident memory is the child's (/usr/bin/time, else getrusage of a
wrapper's children). Everything writes to a file beside the corpus, so that
cp and the tool pay the same for writing. The figures: GB/s of text (the
compressed rows count the decompressed text), the tool at -j 1 against cp,
-j 2 and more against -j 1 with the cores there were, --stats against the
same run without it, and the tool on compressed files against decompressing
them alone. Prints the machine and each corpus's shape (bench/machine.py),
and writes bench/results/tool_bench.csv.

    python bench/tool_bench.py [--quick] [--mb 200] [--repeat 3] [--jobs 1,2,8] [--csv FILE]
"""

from __future__ import annotations

import argparse
import gzip
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parent))
import corpus  # noqa: E402
from machine import Results, Shape, cores, shape_of_lines, thread_note  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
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
    size = megabytes * 1_000_000
    paths = {
        "ethiopic": DATA / f"ethiopic-{megabytes}MB.txt",
        "prose": DATA / f"prose-{megabytes}MB.txt",
        "ethiopic.gz": DATA / f"ethiopic-{megabytes}MB.txt.gz",
        "ethiopic.zst": DATA / f"ethiopic-{megabytes}MB.txt.zst",
        "one-line": DATA / f"one-line-{megabytes}MB.txt",
        "quarter": DATA / f"ethiopic-{megabytes}MB-quarter.txt",
    }
    # A quarter generated, then repeated: the dictionary draws are the slow
    # part, and four copies are still far larger than any cache.
    if not paths["ethiopic"].exists():
        print(f"making {paths['ethiopic']}", file=sys.stderr)
        quarter = amharic_short_lines(size // 4)
        paths["ethiopic"].write_bytes(corpus.repeated_to_size(quarter, size))
    if not paths["prose"].exists():
        print(f"making {paths['prose']}", file=sys.stderr)
        quarter = english_lines(size // 4)
        paths["prose"].write_bytes(corpus.repeated_to_size(quarter, size))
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
                # Line feeds become the Ethiopic word space (three bytes for
                # one, so this file is a little larger): one line, runs still
                # broken between words.
                target.write(block.replace(b"\n", "\u1361".encode()))
    return paths


def run_once(command: Sequence[str], output: Path) -> Measure:
    result = subprocess.run(
        [sys.executable, "-c", WRAPPER, str(output), *command],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds, peak = result.stdout.split()
    return Measure(float(seconds), int(peak))


def measure_in_turns(
    commands: Mapping[str, Tuple[Sequence[str], Path]],
    repeat: int,
    check: Optional[Callable[[str], None]] = None,
) -> Dict[str, Measure]:
    """The best wall time of `repeat` runs of each command (and the highest
    peak memory of any run), after one warm-up run of each, whose output
    `check` is given to see (by the command's name): the commands run in
    rounds, each once, in an order that turns every round, so that none
    alone runs while the page cache or the processor is cold."""
    names = list(commands)
    for name in names:
        run_once(*commands[name])
        if check is not None:
            check(name)
    best: Dict[str, Measure] = {}
    for round_number in range(repeat):
        turn = round_number % len(names)
        order = names[turn:] + names[:turn]
        if round_number % 2:
            order.reverse()
        for name in order:
            run = run_once(*commands[name])
            previous = best.get(name)
            if previous is None:
                best[name] = run
            else:
                best[name] = Measure(
                    min(previous.seconds, run.seconds), max(previous.peak_kib, run.peak_kib)
                )
    return best


def new_tool() -> List[str]:
    script = Path(sys.executable).parent / "quorin-normalize"
    return [str(script)] if script.exists() else [sys.executable, "-m", "quorin_core"]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--quick", action="store_true", help="32 MB corpora, 2 runs (for a smoke run)"
    )
    parser.add_argument("--mb", type=int, help="corpus size in MB (default 200)")
    parser.add_argument("--repeat", type=int, help="runs per command, best taken (default 3)")
    parser.add_argument("--jobs", help="thread counts for the tool (default 1,2 and the cores)")
    parser.add_argument(
        "--csv", help="where to write the CSV (default bench/results/tool_bench.csv)"
    )
    args = parser.parse_args()
    megabytes = args.mb or (32 if args.quick else 200)
    repeat = args.repeat or (2 if args.quick else 3)
    jobs = sorted({int(j) for j in args.jobs.split(",")} if args.jobs else {1, 2, cores()})
    if 1 not in jobs:
        parser.error("--jobs must include 1: the other counts are measured against it")
    top = max(jobs)

    results = Results("tool_bench")
    results.start()
    paths = make_corpora(megabytes)
    shapes: Dict[str, Shape] = {}
    for name in ("ethiopic", "prose", "quarter", "one-line"):
        shapes[name] = shape_of_lines(paths[name].name, paths[name].read_bytes())
    work = Path(tempfile.mkdtemp(prefix="tool-bench-", dir=DATA))
    out = work / "out"
    tool = new_tool()

    def normalize(path: Path, *options: str) -> Tuple[List[str], Path]:
        return tool + ["-p", "amharic", "-q", *options, str(path), "-o", str(out)], out

    expected: Dict[str, str] = {}

    def same_output(corpus_name: str) -> Callable[[str], None]:
        """Checks that every run of the tool on `corpus_name` (or on it
        compressed) wrote what the package's normalize_bytes makes of it."""

        def check(label: str) -> None:
            if not label.startswith("tool"):
                return
            if corpus_name not in expected:
                from quorin_core import load_profile

                output = load_profile("amharic").normalize_bytes(paths[corpus_name].read_bytes())
                expected[corpus_name] = hashlib.sha256(output).hexdigest()
            if hashlib.sha256(out.read_bytes()).hexdigest() != expected[corpus_name]:
                raise SystemExit(
                    f"{label} wrote other output than normalize_bytes on {paths[corpus_name].name}"
                )

        return check

    def record(
        group: str,
        shape: Shape,
        measured: Dict[str, Measure],
        against: Dict[str, List[str]],
        threads: Dict[str, int],
        notes: Dict[str, str],
    ) -> None:
        for label, result in measured.items():
            note = f"peak resident memory {result.peak_kib / 1024:.0f} MiB"
            if label in notes:
                note = f"{notes[label]}; {note}"
            results.add(
                group,
                label,
                result.seconds,
                shape,
                against.get(label),
                threads=threads.get(label, 1),
                note=note,
            )

    try:
        startup = measure_in_turns({"--version": (tool + ["--version"], Path(os.devnull))}, repeat)[
            "--version"
        ]
        ethiopic = paths["ethiopic"]
        commands = {
            "cp": (["cp", str(ethiopic), str(work / "copy")], work / "copy"),
            "cat > /dev/null": (["cat", str(ethiopic)], Path(os.devnull)),
        }
        for j in jobs:
            commands[f"tool -j {j}"] = normalize(ethiopic, "-j", str(j))
        commands["tool -j 1 --stats"] = normalize(ethiopic, "-j", "1", "--stats")
        measured = measure_in_turns(commands, repeat, same_output("ethiopic"))
        notes = {
            f"tool -j {j}": thread_note(
                measured["tool -j 1"].seconds / measured[f"tool -j {j}"].seconds, j
            )
            for j in jobs
            if j > 1
        }
        notes["tool -j 1 --stats"] = (
            f"{measured['tool -j 1 --stats'].seconds / measured['tool -j 1'].seconds:.2f}x "
            "the time of tool -j 1 without --stats"
        )
        against = {label: ["cp"] for label in commands if label != "cp"}
        record(
            f"Ethiopic text in short lines, {megabytes} MB",
            shapes["ethiopic"],
            measured,
            against,
            {f"tool -j {j}": j for j in jobs},
            notes,
        )

        prose = paths["prose"]
        measured = measure_in_turns(
            {
                "cp (prose)": (["cp", str(prose), str(work / "copy")], work / "copy"),
                "tool -j 1 (prose)": normalize(prose, "-j", "1"),
                f"tool -j {top} (prose)": normalize(prose, "-j", str(top)),
                "tool -j 1 --stats (prose)": normalize(prose, "-j", "1", "--stats"),
            },
            repeat,
            same_output("prose"),
        )
        notes = (
            {
                f"tool -j {top} (prose)": thread_note(
                    measured["tool -j 1 (prose)"].seconds
                    / measured[f"tool -j {top} (prose)"].seconds,
                    top,
                )
            }
            if top > 1
            else {}
        )
        notes["tool -j 1 --stats (prose)"] = (
            f"{measured['tool -j 1 --stats (prose)'].seconds / measured['tool -j 1 (prose)'].seconds:.2f}x "
            "the time of tool -j 1 without --stats"
        )
        record(
            f"English prose, {megabytes} MB",
            shapes["prose"],
            measured,
            {label: ["cp (prose)"] for label in measured if label != "cp (prose)"},
            {f"tool -j {top} (prose)": top},
            notes,
        )

        for kind in ("gz", "zst"):
            path = paths[f"ethiopic.{kind}"]
            alone = f"decompressing the .{kind} alone"
            commands = {
                alone: ([sys.executable, "-c", DECOMPRESS_ALONE, kind, str(path)], Path(os.devnull))
            }
            for j in sorted({1, top}):
                commands[f"tool -j {j} on the .{kind}"] = normalize(path, "-j", str(j))
            measured = measure_in_turns(commands, repeat, same_output("ethiopic"))
            record(
                f"the Ethiopic text, .{kind} ({path.stat().st_size / 1e6:,.1f} MB compressed)",
                shapes["ethiopic"],
                measured,
                {label: [alone] for label in commands if label != alone},
                {f"tool -j {top} on the .{kind}": top},
                {},
            )

        for name, what in (
            ("quarter", "a quarter of the Ethiopic text"),
            ("one-line", "the Ethiopic text as one line"),
        ):
            measured = measure_in_turns(
                {f"tool -j {top} ({what})": normalize(paths[name], "-j", str(top))},
                repeat,
                same_output(name),
            )
            record(
                f"peak memory: {what}",
                shapes[name],
                measured,
                {},
                {f"tool -j {top} ({what})": top},
                {},
            )
    finally:
        shutil.rmtree(work, ignore_errors=True)

    results.header.append(
        f"corpora: {megabytes} MB each, best of {repeat} runs after a "
        f"warm-up; load average after: {os.getloadavg()[0]:.2f}; the tool's "
        f"start-up alone (--version): {startup.seconds:.3f} s"
    )
    print(results.header[-1])
    results.print_all()
    results.write(args.csv)


if __name__ == "__main__":
    main()
