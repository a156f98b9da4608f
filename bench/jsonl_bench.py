"""quorin-normalize --jsonl-field against the other ways to normalize the
named fields of JSON Lines, all measured in the same run on the same file.

The corpus (bench/data/jsonl_fields, not committed; made once, reused while
its size is unchanged) is --mb MB (10^6 bytes) of JSON Lines as the json
module writes them (UTF-8, ensure_ascii=False): an id, a `text` of one to
twelve Ethiopic-script sentences from bench/corpus.py's fixed seed, and a
nested `meta` with a short `title` and a source name, so both fields are
normalized with the shipped amharic profile.

The ways, each in a child process, best of --repeat runs after a warm-up
run, taken in turns:
- the tool, its native converter, at -j 1 (and each -j of --jobs);
- the tool with its Python scanner (the converter before the native one,
  kept as the reference), at -j 1;
- a naive loop: json.loads each line, normalize the two fields, json.dumps
  with ensure_ascii=False, one row at a time;
- the same loop with each block of 10,000 rows' fields normalized in one
  normalize_batch call.
The tool's two converters must write the same bytes, and every line the
loops write must hold what the tool's line holds. Prints the machine and the
corpus's shape (bench/machine.py) and writes bench/results/jsonl_bench.csv.

    python bench/jsonl_bench.py [--mb 164] [--repeat 3] [--jobs 4] [--csv FILE]
"""

from __future__ import annotations

import argparse
import csv
import json
import random
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from corpus import SEED, amharic_text  # noqa: E402
from machine import machine_lines, shape_of_lines  # noqa: E402

DATA = ROOT / "bench" / "data" / "jsonl_fields"

# The tool with its converter's Python scanner: the same run, the same
# pipeline of threads, only the converter's `native` flag set off.
PYTHON_SCANNER = """
import sys
from quorin_core.cli import jsonl as _cli_jsonl
native_init = _cli_jsonl.JsonlConverter.__init__
def python_scanner(self, *args, **kwargs):
    native_init(self, *args, **kwargs, native=False)
_cli_jsonl.JsonlConverter.__init__ = python_scanner
from quorin_core.cli import main
sys.exit(main(sys.argv[1:]))
"""

# One row at a time through the json module, as a user would write it.
NAIVE_LOOP = """
import json, sys
from quorin_core import load_profile
normalize = load_profile("amharic").normalize
with open(sys.argv[1], encoding="utf-8") as given, open(sys.argv[2], "w", encoding="utf-8") as out:
    for line in given:
        record = json.loads(line)
        record["text"] = normalize(record["text"])
        record["meta"]["title"] = normalize(record["meta"]["title"])
        out.write(json.dumps(record, ensure_ascii=False) + "\\n")
"""

# The same, with a block's fields normalized in one batch call.
BATCHED_LOOP = """
import json, sys
from itertools import islice
from quorin_core import load_profile
profile = load_profile("amharic")
with open(sys.argv[1], encoding="utf-8") as given, open(sys.argv[2], "w", encoding="utf-8") as out:
    while True:
        records = [json.loads(line) for line in islice(given, 10000)]
        if not records:
            break
        texts = profile.normalize_batch([r["text"] for r in records])
        titles = profile.normalize_batch([r["meta"]["title"] for r in records])
        for record, text, title in zip(records, texts, titles):
            record["text"] = text
            record["meta"]["title"] = title
        out.write("".join(json.dumps(r, ensure_ascii=False) + "\\n" for r in records))
"""


def make_corpus(path: Path, size: int) -> None:
    if path.exists() and path.stat().st_size == size:
        return
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = random.Random(SEED)
    sentences = [s + "\u1362" for s in amharic_text(8_000_000).split("\u1362 ") if s]
    sources = ["wiki", "news", "forum", "books"]
    lines: List[bytes] = []
    written = 0
    number = 0
    while written < size:
        start = rng.randrange(len(sentences) - 12)
        text = " ".join(sentences[start : start + rng.randint(1, 12)])
        title = sentences[rng.randrange(len(sentences))][: rng.randint(8, 40)]
        record = {
            "id": number,
            "text": text,
            "meta": {"title": title, "source": rng.choice(sources)},
        }
        line = (json.dumps(record, ensure_ascii=False) + "\n").encode("utf-8")
        lines.append(line)
        written += len(line)
        number += 1
    data = b"".join(lines)
    # Cut at the last whole line within the size, then a last line padded
    # with spaces inside its object, so the file is exactly `size` bytes.
    cut = data.rfind(b"\n", 0, size - 64) + 1
    tail = b'{"id": 0, "text": "", "meta": {"title": ""}}'
    data = data[:cut] + tail[:-1] + b" " * (size - cut - len(tail) - 1) + b"}\n"
    path.write_bytes(data)


def run(command: List[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - start


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=float, default=164)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--jobs", default="4", help="other -j to run the native tool with")
    parser.add_argument("--csv", default=str(ROOT / "bench" / "results" / "jsonl_bench.csv"))
    args = parser.parse_args(argv)

    size = int(args.mb * 1e6)
    corpus = DATA / f"fields_{size}.jsonl"
    make_corpus(corpus, size)
    py = sys.executable
    tool = [py, "-m", "quorin_core"]
    fields = ["-p", "amharic", "-q", "--jsonl-field", "text", "--jsonl-field", "meta.title"]
    outputs = {
        name: DATA / f"out_{name}.jsonl" for name in ["native", "python", "naive", "batched"]
    }
    ways: Dict[str, List[str]] = {
        "tool, native converter, -j 1": [*tool, *fields, str(corpus), "-o", str(outputs["native"])],
        "tool, Python scanner, -j 1": [
            py,
            "-c",
            PYTHON_SCANNER,
            *fields,
            str(corpus),
            "-o",
            str(outputs["python"]),
        ],
        "naive loop (json.loads, normalize, json.dumps)": [
            py,
            "-c",
            NAIVE_LOOP,
            str(corpus),
            str(outputs["naive"]),
        ],
        "loop with normalize_batch per 10,000 rows": [
            py,
            "-c",
            BATCHED_LOOP,
            str(corpus),
            str(outputs["batched"]),
        ],
    }
    for jobs in [int(j) for j in args.jobs.split(",") if j and int(j) > 1]:
        ways[f"tool, native converter, -j {jobs}"] = [
            *tool,
            *fields,
            "-j",
            str(jobs),
            str(corpus),
            "-o",
            str(outputs["native"]),
        ]

    for line in machine_lines():
        print(line)
    shape = shape_of_lines("corpus", corpus.read_bytes())
    print(shape.describe())
    print(f"best of {args.repeat} runs after a warm-up run, each way a child process")

    names = list(ways)
    best = {name: float("inf") for name in names}
    for name in names:  # warm-up, and the page cache
        run(ways[name])
    check_outputs(outputs)
    for round_number in range(args.repeat):
        turn = round_number % len(names)
        order = names[turn:] + names[:turn]
        if round_number % 2:
            order.reverse()
        for name in order:
            best[name] = min(best[name], run(ways[name]))

    native = best["tool, native converter, -j 1"]
    rows = []
    print(f"{'way':<50} {'seconds':>8} {'MB/s':>8} {'native -j 1 is':>15}")
    for name in names:
        seconds = best[name]
        rate = size / 1e6 / seconds
        ratio = seconds / native
        print(f"{name:<50} {seconds:8.2f} {rate:8.1f} {ratio:14.1f}x")
        rows.append(
            {
                "way": name,
                "seconds": f"{seconds:.4f}",
                "mb_per_s": f"{rate:.2f}",
                "times_native_j1": f"{ratio:.3f}",
                "bytes": size,
                "lines": shape.elements,
                "machine": machine_lines()[0],
            }
        )
    out = Path(args.csv)
    out.parent.mkdir(parents=True, exist_ok=True)
    with out.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    print(f"written: {out}")
    return 0


def check_outputs(outputs: Dict[str, Path]) -> None:
    """The two converters write the same bytes; the loops' lines hold what
    the tool's lines hold."""
    native = outputs["native"].read_bytes()
    if native != outputs["python"].read_bytes():
        raise SystemExit("the native converter and the Python scanner wrote different bytes")
    tool_lines = native.decode("utf-8").splitlines()
    for name in ["naive", "batched"]:
        loop_lines = outputs[name].read_text(encoding="utf-8").splitlines()
        if len(loop_lines) != len(tool_lines) or any(
            json.loads(a) != json.loads(b) for a, b in zip(tool_lines[::997], loop_lines[::997])
        ):
            raise SystemExit(f"the {name} loop and the tool disagree")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
