"""What quorin-normalize reports about a run: the progress bar, the summary
line, and the counts of changes (--stats, --stats-json)."""

from __future__ import annotations

import argparse
import sys
import threading
from typing import TYPE_CHECKING, Any, List, Optional, Sequence

from quorin_core.cli.messages import PROG, CliError, report
from quorin_core.cli.outputs import InputFiles, Output
from quorin_core import Normalizer

# The counting of changes is imported when asked for: start-up is paid on
# every run, and counts against small inputs.
if TYPE_CHECKING:
    from quorin_core.changes import ChangeCounter


class Progress:
    """One bar by bytes over every input (tqdm, from the 'progress' extra;
    without it, none), safe to update from several threads."""

    def __init__(self, total: Optional[int], show: bool) -> None:
        self.bar: Any = None
        self.lock = threading.Lock()
        if not show:
            return
        try:
            from tqdm import tqdm  # type: ignore[import-not-found,import-untyped,unused-ignore]
        except ImportError:
            return
        self.bar = tqdm(total=total, unit="B", unit_scale=True, file=sys.stderr, leave=False)

    def update(self, size: int) -> None:
        if self.bar is not None:
            with self.lock:
                self.bar.update(size)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class Totals:
    def __init__(self) -> None:
        self.files = 0
        self.lines = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.lock = threading.Lock()

    def add(self, lines: int, bytes_in: int, bytes_out: int) -> None:
        with self.lock:
            self.files += 1
            self.lines += lines
            self.bytes_in += bytes_in
            self.bytes_out += bytes_out


class Stats:
    """The counts of one run: files, lines (or rows), bytes, and the
    changes when --stats or --stats-json asks for them."""

    def __init__(self, args: argparse.Namespace, normalizer: Normalizer) -> None:
        self.args = args
        self.counter: Optional["ChangeCounter"] = None
        if args.stats or args.stats_json:
            from quorin_core.changes import ChangeCounter

            self.counter = ChangeCounter(normalizer)
        self.totals = Totals()
        self.unit = "rows" if args.parquet_column else "lines"
        self.json: Optional[Output] = None
        if args.stats_json is not None:
            self.json = Output.resolve(args.stats_json)
            self.json.check_compression()

    def count_texts(self, texts: List[str]) -> None:
        assert self.counter is not None
        self.counter.add_texts(texts)

    def refuse_onto(self, inputs: InputFiles, outputs: Sequence[Output]) -> None:
        """Refuses counts that would replace an input (read by then, but lost)
        or go where the text goes."""
        if self.json is None:
            return
        name = self.args.stats_json
        destination = self.json.destination()
        if destination is None:  # /dev/null, a terminal
            return
        held = inputs.holding(self.json.status())
        if held is not None:
            also = "" if held == name else f" ({InputFiles.display(held)})"
            raise CliError(
                f"--stats-json {name!r} is also an input{also}: the counts would "
                "replace it; write them to another file"
            )
        for output in outputs:
            if output.destination() == destination:
                also = "" if output.path == name else f" ({output.display})"
                raise CliError(
                    f"--stats-json {name!r} is also an output{also}: the counts "
                    "and the text would go to one place; write the counts to "
                    "another file"
                )

    def report(self, elapsed: float) -> None:
        """The summary line (unless -q), the table of changes (--stats) and
        the counts as JSON (--stats-json)."""
        args = self.args
        totals = self.totals
        if not args.quiet:
            rate = totals.bytes_in / elapsed / 1e6 if elapsed > 0 else float("inf")
            files = f"{totals.files} files, " if args.output_dir is not None else ""
            report(
                f"{PROG}: {files}{totals.lines} {self.unit}, {totals.bytes_in} bytes in, "
                f"{totals.bytes_out} bytes out, {elapsed:.2f} s, {rate:.1f} MB/s"
            )
        if self.counter is not None:
            if args.stats:
                for line in self.counter.table_lines():
                    report(f"{PROG}: {line}")
            if self.json is not None:
                with self.json.open() as opened:
                    opened.sink.write(self.counter.dumps().encode("utf-8"))
                    opened.sink.finish()
