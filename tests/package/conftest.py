"""Shared helpers for the package tests: running the CLI in-process."""

from __future__ import annotations

import io
import sys
from dataclasses import dataclass
from typing import Callable, List, Optional

import pytest

from quorin_core.cli import main


@dataclass
class Run:
    status: int
    stdout: bytes
    stderr: str


def _run_main(argv: List[str], stdin: bytes = b"", stderr_tty: bool = False) -> Run:
    class Stderr(io.StringIO):
        def isatty(self) -> bool:
            return stderr_tty

    saved = sys.stdin, sys.stdout, sys.stderr
    out_bytes = io.BytesIO()
    sys.stdin = io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8")
    sys.stdout = io.TextIOWrapper(out_bytes, encoding="utf-8")
    sys.stderr = err = Stderr()
    try:
        try:
            status = main(argv)
        except SystemExit as exit:  # argparse usage errors
            status = exit.code if isinstance(exit.code, int) else 1
        sys.stdout.flush()
        return Run(status, out_bytes.getvalue(), err.getvalue())
    finally:
        sys.stdin, sys.stdout, sys.stderr = saved


@pytest.fixture
def run_cli() -> Callable[..., Run]:
    """Runs quorin-normalize's main() with the given argv and stdin bytes."""
    return _run_main


@pytest.fixture
def write_profile(tmp_path) -> Callable[[str, str], str]:
    def write(name: str, content: str) -> str:
        path = tmp_path / name
        path.write_text(content, encoding="utf-8")
        return str(path)

    return write
