"""quorin-normalize: normalizes UTF-8 text files, JSON Lines fields and
Parquet columns with a profile.

Text is read in blocks of bytes, normalized natively (checked as UTF-8 on
the way, on N threads with -j N) and written as bytes, with the repeat
limit's run state carried from block to block: the output is exactly what
normalizing the whole text at once gives, and memory stays a few blocks
whatever the length of a line. Reading (and decompressing) and writing (and
compressing) run on threads of their own beside the normalizing.

An output file is written under a temporary name in its own directory and
moved into place only when everything has succeeded; SIGINT and SIGTERM at
any moment end the run with 130 or 143 and leave nothing behind (see
signals).

The modules: arguments (the command line), tool (from arguments to exit
status), runner (the one way a conversion runs, with a thread count),
inputs (decompression, the files under -r), outputs (compression,
descriptor names, temporary files), text, jsonl and parquet (the formats),
signals, stats (progress, summary, counts of changes), messages (standard
error and output). The tool uses the package's public library and its own
modules only.
"""

from quorin_core.cli.tool import main

__all__ = ["main"]
