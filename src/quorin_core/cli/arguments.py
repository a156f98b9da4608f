"""quorin-normalize's command line: its options, their limits, and the
combinations it refuses (status 2, one line)."""

from __future__ import annotations

import argparse
import re
import sys
from typing import Any, NoReturn

from quorin_core.cli.messages import PROG, write_stdout

# Per thread: large enough that a thread's share of a piece outweighs
# starting it, small enough that -j 8 keeps pieces (and memory) small.
DEFAULT_BLOCK_SIZE = 256 << 10
# Far past where a larger block reads any faster; a piece of 1024 of them
# still has a size that reads and allocations take.
MAX_BLOCK_SIZE = 1 << 30
# The most threads the native calls take.
MAX_JOBS = 1024

EXAMPLES = """\
examples:
  quorin-normalize -p amharic corpus.txt.gz -o corpus.normalized.txt.zst -j 8
  quorin-normalize -p amharic --jsonl-field text --jsonl-field meta.title data.jsonl -o out.jsonl
  quorin-normalize -p amharic --parquet-column text -r corpus/ --output-dir normalized/ --stats

Compressed input (gzip, bzip2, xz, zstd) is recognised by its first bytes;
an output named .gz, .bz2, .xz or .zst is compressed. Exit status: 0 done,
1 error (one line on standard error), 2 wrong options, 130/143 interrupted
by SIGINT/SIGTERM, 141 the reader of standard output went away.
"""


class _Parser(argparse.ArgumentParser):
    def print_help(self, file: Any = None) -> None:
        # argparse drops a failure to write the help, and one still held in
        # the buffer surfaces only at exit, as status 120.
        if file is None:
            write_stdout(self.format_help())
        else:
            super().print_help(file)

    def error(self, message: str) -> NoReturn:
        if sys.stderr is None:
            # Standard error is closed (2>&-): argparse would print the usage
            # to standard output instead, among the text.
            self.exit(2)
        super().error(message)


def _size(text: str) -> int:
    """A size in bytes: 65536, 64K, 1M, 1MiB, 1G (powers of 1024)."""
    match = re.fullmatch(r"(\d+)\s*([kmg]?)(?:i?b)?", text.strip(), re.IGNORECASE)
    if match is None:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 65536, 64K, 4M)")
    digits = match.group(1).lstrip("0") or "0"
    # Beyond any limit already; and int() refuses thousands of digits.
    too_many_digits = len(digits) > len(str(MAX_BLOCK_SIZE))
    size = 0 if too_many_digits else int(digits)
    size <<= {"": 0, "k": 10, "m": 20, "g": 30}[match.group(2).lower()]
    if too_many_digits or size > MAX_BLOCK_SIZE:
        raise argparse.ArgumentTypeError("the block size must be at most 1G")
    if size < 1:
        raise argparse.ArgumentTypeError("the block size must be at least 1 byte")
    return size


def make_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Normalize UTF-8 text, JSON Lines fields or Parquet columns with a profile.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "inputs",
        nargs="*",
        metavar="INPUT",
        help="input files ('-' or none: standard input), read as one text in order",
    )
    parser.add_argument(
        "-p", "--profile", metavar="NAME|PATH", help="a shipped profile's name or a profile file"
    )
    where = parser.add_argument_group("output")
    where.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="output file (default or '-': standard output); .gz, .bz2, .xz, .zst compress",
    )
    where.add_argument(
        "--output-dir",
        metavar="DIR",
        help="normalize each input into a file of the same name in DIR",
    )
    where.add_argument(
        "-r",
        "--recursive",
        action="store_true",
        help="with --output-dir: every file under the directories given, same tree in DIR",
    )
    where.add_argument(
        "--include",
        action="append",
        metavar="GLOB",
        default=[],
        help="with -r: only the files under the directories that match GLOB (repeatable; a "
        "GLOB without '/' matches the base name, one with '/' the path below the directory)",
    )
    where.add_argument(
        "--exclude",
        action="append",
        metavar="GLOB",
        default=[],
        help="with -r: not the files (nor folders) under the directories that match GLOB "
        "(repeatable; wins over --include)",
    )
    where.add_argument(
        "--hidden",
        action="store_true",
        help="with -r: take in files and folders whose names begin with '.' or '_' "
        "(skipped by default, as Spark's _SUCCESS and .crc files)",
    )
    where.add_argument(
        "--compress-level",
        type=int,
        metavar="N",
        help="level of a compressed output (gzip and bzip2 1-9, xz 0-9, zstd 1-22; default: "
        "the format's own tool's, gzip 6, bzip2 9, xz 6, zstd 3)",
    )
    work = parser.add_argument_group("work")
    work.add_argument(
        "-j",
        "--jobs",
        type=int,
        default=1,
        metavar="N",
        help=f"threads (default 1; 0: one per CPU; at most {MAX_JOBS})",
    )
    work.add_argument(
        "--block-size",
        type=_size,
        default=DEFAULT_BLOCK_SIZE,
        metavar="SIZE",
        help="bytes read at a time per thread (default 256K, at most 1G); memory is a few "
        "blocks per thread",
    )
    work.add_argument(
        "--errors",
        choices=("strict", "replace"),
        default="strict",
        help="undecodable input: stop with an error (strict, default) or "
        "replace the bad bytes with U+FFFD and go on (replace)",
    )
    # Lines are no longer the unit: accepted so that scripts keep working.
    work.add_argument("--chunksize", type=int, metavar="LINES", help=argparse.SUPPRESS)
    formats = parser.add_argument_group("formats")
    formats.add_argument(
        "--jsonl-field",
        action="append",
        metavar="PATH",
        default=[],
        help="JSON Lines: normalize this string field of each line (a.b for nested "
        "objects; repeatable); everything else is kept byte for byte",
    )
    formats.add_argument(
        "--jsonl-pass-through",
        action="store_true",
        help="JSON Lines: keep lines that are not objects, and fields that are missing or "
        "not strings, as they are (default: stop with an error naming the line)",
    )
    formats.add_argument(
        "--jsonl-null",
        choices=("keep", "error"),
        default=None,
        help="JSON Lines: a named field that is null is kept as null (keep, default, as the "
        "API keeps None) or stops the run (error)",
    )
    formats.add_argument(
        "--parquet-column",
        action="append",
        metavar="NAME",
        default=[],
        help="Parquet: normalize this string column (repeatable); needs pyarrow",
    )
    report = parser.add_argument_group("reports")
    report.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    report.add_argument(
        "--stats",
        action="store_true",
        help="at the end, a table of what the profile changed (a slower counting pass)",
    )
    report.add_argument(
        "--stats-json", metavar="FILE", help="write the full counts of changes as JSON to FILE"
    )
    report.add_argument(
        "--list-profiles",
        action="store_true",
        help="print the shipped profiles with their descriptions and exit",
    )
    report.add_argument("--version", action="store_true", help="print the version and exit")
    return parser


def check(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses, through parser.error, what the options cannot mean together."""
    if args.profile is None:
        parser.error("a profile is required: --profile NAME|PATH")
    if args.jobs < 0:
        parser.error("--jobs must be 0 or more")
    if args.jobs > MAX_JOBS:
        parser.error(f"--jobs must be at most {MAX_JOBS}")
    if args.jsonl_field and args.parquet_column:
        parser.error("--jsonl-field and --parquet-column cannot go together")
    if args.jsonl_pass_through and not args.jsonl_field:
        parser.error("--jsonl-pass-through needs --jsonl-field")
    if args.jsonl_null and not args.jsonl_field:
        parser.error("--jsonl-null needs --jsonl-field")
    if args.output and args.output_dir:
        parser.error("-o and --output-dir cannot go together")
    if args.recursive and not args.output_dir:
        parser.error("-r needs --output-dir")
    for option, given in (
        ("--include", args.include),
        ("--exclude", args.exclude),
        ("--hidden", args.hidden),
    ):
        if given and not args.recursive:
            parser.error(f"{option} needs -r")
    if args.jsonl_field:
        from quorin_core.cli.jsonl import field_tree

        try:
            field_tree(args.jsonl_field)
        except ValueError as error:
            parser.error(str(error))
