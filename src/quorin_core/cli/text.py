"""UTF-8 text: each input normalized as a stream of blocks, checked as
UTF-8 on the way, the repeat limit's run state carried from block to block."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional, Sequence

from quorin_core.cli.messages import CliError
from quorin_core.cli.runner import Converter, Piece
from quorin_core import Normalizer

if TYPE_CHECKING:
    from quorin_core._native import NormalizerStream
    from quorin_core.changes import ByteFeeder, ChangeCounter

__all__ = ["TextConverter", "undecodable"]


class TextConverter(Converter):
    """UTF-8 text, each input normalized on its own (a run never continues
    from one file into the next) and the results written one after another;
    counts bytes, and lines as the reader counted them."""

    def __init__(
        self,
        normalizer: Normalizer,
        names: Sequence[str],
        errors: str,
        threads: int,
        counter: Optional["ChangeCounter"] = None,
    ) -> None:
        self.normalizer = normalizer
        self.errors = errors
        self.threads = threads
        self.names = names
        self.index = -1
        self.counter = counter
        self.feeder: Optional["ByteFeeder"] = None
        self.stream = self._new_stream()
        self.lines = 0
        self.bytes_in = 0
        self.bytes_out = 0
        self.ends_line = True

    def _new_stream(self) -> "NormalizerStream":
        # With counts asked for, the engine counts each piece as it
        # normalizes it.
        if self.counter is not None:
            self.feeder = self.counter.feeder(self.errors, self.threads)
            return self.feeder.stream
        return self.normalizer.stream(self.errors, self.threads)

    def feed(self, piece: Piece) -> bytes:
        if piece.input_index != self.index:
            self.index = piece.input_index
            if piece.input_index:
                self.stream = self._new_stream()
            self.ends_line = True
        data = piece.data
        try:
            if piece.last:
                self.lines += not self.ends_line
                result = self.stream.finish()
            else:
                self.bytes_in += len(data)
                self.lines += piece.line_feeds
                self.ends_line = data.endswith(b"\n")
                result = self.stream.feed(data)
                if self.feeder is not None:
                    self.feeder.note(data)
        except UnicodeDecodeError as error:
            raise undecodable(self.names[self.index], self.stream.offset, error) from None
        self.bytes_out += len(result)
        return result


def undecodable(name: str, offset: int, error: UnicodeDecodeError) -> CliError:
    """The failure for ill-formed UTF-8 in input `name`, where `error`'s
    positions count from `offset` in the input."""
    display = "standard input" if name == "-" else name
    return CliError(
        f"cannot decode {display!r} as UTF-8 at byte {offset + error.start}: "
        f"{error.reason} (--errors replace goes on with U+FFFD in place of bad bytes)"
    )
