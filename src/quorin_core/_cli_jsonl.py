"""JSON Lines for quorin-normalize: only the named string fields of each line
are normalized; every other byte of the line is kept as it was.

Each line is scanned with the json module's own scanners for where each
named field's string starts and ends; everything outside those spans (other
keys and values, key order, white space, escapes, number spellings) is
copied. A field whose text the normalizer changes is written again as a
JSON string: as UTF-8, or with \\u escapes if it was written with them, and
with JSON's usual escapes for quotes, backslashes and control characters.
The fields of a whole block of lines are normalized in one batch call.
"""

from __future__ import annotations

import json
import json.decoder
import json.encoder
import re
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

from quorin_core._cli_files import CliError
from quorin_core._cli_pipeline import Converter, Piece
from quorin_core._normalizer import Normalizer

__all__ = ["JsonlConverter", "field_tree"]

# A tree of the fields asked for: a key leads to a subtree, or to the dotted
# path of a field (a leaf).
FieldTree = Dict[str, Union[str, "FieldTree"]]

_WHITE_SPACE = re.compile(r"[ \t\n\r]*")
_scanstring: Callable[[str, int], Tuple[str, int]] = json.decoder.scanstring  # type: ignore[attr-defined]
_scan_value: Callable[[str, int], Tuple[Any, int]] = json.JSONDecoder().scan_once  # type: ignore[attr-defined]
_as_utf8: Callable[[str], str] = json.encoder.encode_basestring
_as_ascii: Callable[[str], str] = json.encoder.encode_basestring_ascii

_PASS_THROUGH_HINT = "--jsonl-pass-through keeps such lines as they are"


def field_tree(fields: Sequence[str]) -> FieldTree:
    """The tree of dotted paths; raises ValueError for paths that overlap."""
    tree: FieldTree = {}
    for field in fields:
        keys = field.split(".")
        if not all(keys):
            raise ValueError(f"--jsonl-field {field!r} has an empty key")
        node = tree
        for depth, key in enumerate(keys):
            last = depth == len(keys) - 1
            existing = node.get(key)
            if isinstance(existing, str) or (existing is not None and last):
                if existing == field:
                    break  # given twice
                raise ValueError(f"--jsonl-field {field!r} overlaps another field")
            if last:
                node[key] = field
            else:
                child = node.setdefault(key, {})
                assert isinstance(child, dict)
                node = child
    return tree


class _Malformed(Exception):
    def __init__(self, reason: str, at: int) -> None:
        super().__init__(reason)
        self.reason = reason
        self.at = at


def _json_type(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, list):
        return "an array"
    return "an object"


# What a field turned out to be on one line: its string's span and text, or
# what it was instead of a string.
_Found = Tuple[str, int, int, Optional[str], str]


def _skip(text: str, at: int) -> int:
    return _WHITE_SPACE.match(text, at).end()  # type: ignore[union-attr]


def _value_end(text: str, at: int) -> int:
    try:
        return _scan_value(text, at)[1]
    except StopIteration as stop:
        raise _Malformed("expecting a value", stop.value) from None


def _walk_object(text: str, at: int, tree: FieldTree, found: List[_Found]) -> int:
    """Scans the object at `at` (an opening brace) and returns where it ends,
    noting each field of `tree` it holds."""
    at = _skip(text, at + 1)
    if text.startswith("}", at):
        return at + 1
    while True:
        if not text.startswith('"', at):
            raise _Malformed("expecting a key in double quotes", at)
        key, at = _scanstring(text, at + 1)
        at = _skip(text, at)
        if not text.startswith(":", at):
            raise _Malformed("expecting ':'", at)
        at = _skip(text, at + 1)
        node = tree.get(key)
        if isinstance(node, str):
            if text.startswith('"', at):
                value, end = _scanstring(text, at + 1)
                found.append((node, at, end, value, "a string"))
            else:
                try:
                    value, end = _scan_value(text, at)
                except StopIteration as stop:
                    raise _Malformed("expecting a value", stop.value) from None
                found.append((node, at, end, None, _json_type(value)))
        elif node is not None and text.startswith("{", at):
            end = _walk_object(text, at, node, found)
        else:
            end = _value_end(text, at)
        at = _skip(text, end)
        if text.startswith(",", at):
            at = _skip(text, at + 1)
        elif text.startswith("}", at):
            return at + 1
        else:
            raise _Malformed("expecting ',' or '}'", at)


def find_fields(line: str, tree: FieldTree) -> List[_Found]:
    """Where the fields of `tree` are in one line holding a JSON object;
    raises _Malformed if it holds anything else."""
    at = _skip(line, 1 if line.startswith("\ufeff") else 0)
    if not line.startswith("{", at):
        raise _Malformed("not a JSON object", at)
    found: List[_Found] = []
    try:
        end = _walk_object(line, at, tree, found)
    except json.JSONDecodeError as error:
        raise _Malformed(error.msg.lower(), error.pos) from None
    if _skip(line, end) != len(line):
        raise _Malformed("extra data after the object", _skip(line, end))
    return found


def _leaves(tree: FieldTree) -> List[str]:
    paths: List[str] = []
    for node in tree.values():
        paths.extend([node] if isinstance(node, str) else _leaves(node))
    return paths


class JsonlConverter(Converter):
    """JSON Lines, each input on its own, a block of whole lines at a time."""

    def __init__(
        self,
        normalizer: Normalizer,
        names: Sequence[str],
        fields: Sequence[str],
        pass_through: bool,
        errors: str,
        threads: int,
        observe: Optional[Callable[[List[str]], None]] = None,
    ) -> None:
        self.normalizer = normalizer
        self.names = names
        self.tree = field_tree(fields)
        self.paths = _leaves(self.tree)
        self.pass_through = pass_through
        self.errors = errors
        self.threads = threads
        self.observe = observe
        self.index = -1
        self.pending = b""
        self.line_number = 0  # lines of the current input already converted
        self.offset = 0  # where `pending` starts in the current input
        self.lines = 0
        self.bytes_in = 0
        self.bytes_out = 0

    @property
    def display(self) -> str:
        name = self.names[self.index]
        return "standard input" if name == "-" else name

    def feed(self, piece: Piece) -> bytes:
        if piece.input_index != self.index:
            self.index = piece.input_index
            self.pending = b""
            self.line_number = 0
            self.offset = 0
        self.bytes_in += len(piece.data)
        if piece.last:
            # The input's last line, if it has no line feed of its own.
            block, self.pending = self.pending, b""
            return self._convert(block) if block else b""
        data = self.pending + piece.data if self.pending else piece.data
        cut = data.rfind(b"\n") + 1
        if cut == 0:
            self.pending = data
            return b""
        self.pending = data[cut:]
        return self._convert(data[:cut])

    def _where(self, line: int) -> str:
        return f"{self.display!r}, line {line}"

    def _convert(self, block: bytes) -> bytes:
        first_line = self.line_number + 1
        try:
            text = block.decode("utf-8", self.errors)
        except UnicodeDecodeError as error:
            bad_line = first_line + block.count(b"\n", 0, error.start)
            raise CliError(
                f"cannot decode {self.display!r} as UTF-8 at byte {self.offset + error.start} "
                f"(line {bad_line}): {error.reason} "
                "(--errors replace goes on with U+FFFD in place of bad bytes)"
            ) from None
        lines = text.split("\n")
        ends_with_line_feed = block.endswith(b"\n")
        if ends_with_line_feed:
            lines.pop()  # after the last line feed
        self.line_number += len(lines)
        self.offset += len(block)
        self.lines += len(lines)

        # (line index, start, end, original) of every string to normalize
        spans: List[Tuple[int, int, int, str]] = []
        for number, line in enumerate(lines):
            self._collect(number, line, first_line + number, spans)
        if not spans:
            self.bytes_out += len(block)
            return block
        values = [span[3] for span in spans]
        results = self._normalize(values, spans, first_line)
        if self.observe is not None:
            self.observe(values)

        changed = False
        edits: Dict[int, List[Tuple[int, int, str]]] = {}
        for (number, start, end, original), result in zip(spans, results):
            if result is None or result == original:
                continue
            changed = True
            literal = lines[number][start:end]
            escaped = literal.isascii() and "\\u" in literal
            edits.setdefault(number, []).append(
                (start, end, _as_ascii(result) if escaped else _as_utf8(result))
            )
        if not changed and self.errors == "strict":
            self.bytes_out += len(block)
            return block
        for number, line_edits in edits.items():
            line = lines[number]
            parts: List[str] = []
            at = 0
            for start, end, literal in sorted(line_edits):
                parts.append(line[at:start])
                parts.append(literal)
                at = end
            parts.append(line[at:])
            lines[number] = "".join(parts)
        out = "\n".join(lines) + ("\n" if ends_with_line_feed else "")
        data = out.encode("utf-8")
        self.bytes_out += len(data)
        return data

    def _collect(
        self, number: int, line: str, line_number: int, spans: List[Tuple[int, int, int, str]]
    ) -> None:
        if not line.strip(" \t\r"):
            return  # a blank line: nothing to normalize, kept as it is
        try:
            found = find_fields(line, self.tree)
        except _Malformed as malformed:
            if self.pass_through:
                return
            raise CliError(
                f"{self._where(line_number)}: not a JSON object ({malformed.reason} at column "
                f"{malformed.at + 1}); {_PASS_THROUGH_HINT}"
            ) from None
        if not self.pass_through:
            seen = {path for path, *_ in found}
            for path in self.paths:
                if path not in seen:
                    raise CliError(
                        f"{self._where(line_number)}: no field {path!r}; {_PASS_THROUGH_HINT}"
                    )
        for path, start, end, value, kind in found:
            if value is None:
                if self.pass_through:
                    continue
                raise CliError(
                    f"{self._where(line_number)}: field {path!r} is {kind}, not a string; "
                    f"{_PASS_THROUGH_HINT}"
                )
            spans.append((number, start, end, value))

    def _normalize(
        self, values: List[str], spans: List[Tuple[int, int, int, str]], first_line: int
    ) -> List[Optional[str]]:
        try:
            return self.normalizer.normalize_batch(values, self.threads)
        except UnicodeEncodeError:
            pass
        # A \ud800-style escape can spell a lone surrogate, which no
        # normalizer takes: find it, and keep it or name it.
        keep = set()
        for position, value in enumerate(values):
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                if not self.pass_through:
                    number = spans[position][0]
                    raise CliError(
                        f"{self._where(first_line + number)}: a field holds a lone surrogate "
                        f"({value.encode('utf-8', 'backslashreplace').decode('ascii')[:40]}...); "
                        f"{_PASS_THROUGH_HINT}"
                    ) from None
                keep.add(position)
        checked = [value for position, value in enumerate(values) if position not in keep]
        results = iter(self.normalizer.normalize_batch(checked, self.threads))
        return [None if position in keep else next(results) for position in range(len(values))]
