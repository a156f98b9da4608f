"""JSON Lines for quorin-normalize: only the named string fields of each line
are normalized; every other byte of the line is kept as it was.

Each line is checked as JSON and scanned for where each named field's
string starts and ends, without building the values around them;
everything outside those spans (other keys and values, key order, white
space, escapes, number spellings) is copied. A field whose text the
normalizer changes is written again as a JSON string: as UTF-8, or with
\\u escapes if it was written with them, and with JSON's usual escapes for
quotes, backslashes and control characters.

The tool converts a block of lines in one native call
(Normalizer.convert_json_lines: the scanning, unescaping, normalizing and
writing again, with the interpreter lock released and the lines split among
threads). The scanner here, in Python over the json module's string
scanner, says the same of every line and is kept as the reference the
native one is tested against, and for field names that are not UTF-8 (a
lone surrogate from the command line), which the native one cannot match.
"""

from __future__ import annotations

import json
import json.decoder
import json.encoder
import re
from typing import Callable, Dict, List, Optional, Sequence, Tuple, Union

from quorin_core.cli.messages import CliError
from quorin_core.cli.runner import Converter, Piece
from quorin_core import Normalizer

__all__ = ["JsonlConverter", "field_tree"]

# A tree of the fields asked for: a key leads to a subtree, or to the dotted
# path of a field (a leaf).
FieldTree = Dict[str, Union[str, "FieldTree"]]

_WHITE_SPACE = re.compile(r"[ \t\n\r]*")
_json_scanstring: Callable[[str, int], Tuple[str, int]] = json.decoder.scanstring  # type: ignore[attr-defined]
_HEX4 = re.compile("[0-9a-fA-F]{4}")


def _scanstring(text: str, at: int) -> Tuple[str, int]:
    """The json module's string scanner, with the same complaint on every
    interpreter: before 3.14 its C version calls a \\uXXXX escape whose four
    digits end the text invalid, where its pure-Python version and every
    later one say the string is unterminated (which it is)."""
    try:
        return _json_scanstring(text, at)
    except json.JSONDecodeError as error:
        if (
            error.msg == "Invalid \\uXXXX escape"
            and error.pos + 5 == len(text)
            and _HEX4.fullmatch(text, error.pos + 1)
        ):
            raise json.JSONDecodeError("Unterminated string starting at", text, at - 1) from None
        raise


_as_utf8: Callable[[str], str] = json.encoder.encode_basestring
_as_ascii: Callable[[str], str] = json.encoder.encode_basestring_ascii

# A number is matched as it is spelled and never converted, so a 5,000-digit
# integer costs what its digits do. NaN and Infinity are taken as the json
# module takes them (and writes them, unless told not to).
_NUMBER_OR_WORD = (
    r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?|true|false|null|NaN|-?Infinity"
)
_NUMBER_OR_WORD_MATCH = re.compile(_NUMBER_OR_WORD).match
# Runs of scalars after a value in a container with no field to find (an
# array of numbers, an object of plain values) are passed in one match. Only
# strings without escapes are taken here: the regular-expression engine
# keeps memory for each repetition of a group, so escapes go through
# scanstring, and a run stops after a bounded number of values.
_PLAIN_STRING = r'"[^"\\\x00-\x1f]*"'
_SPACE = r"[ \t\n\r]*"
_RUN_VALUES = 256
_SCALAR = f"(?:{_PLAIN_STRING}|{_NUMBER_OR_WORD})"
_RUN_MATCH = {
    "]": re.compile(f"(?:{_SPACE},{_SPACE}{_SCALAR}){{0,{_RUN_VALUES}}}").match,
    "}": re.compile(
        f"(?:{_SPACE},{_SPACE}{_PLAIN_STRING}{_SPACE}:{_SPACE}{_SCALAR}){{0,{_RUN_VALUES}}}"
    ).match,
}
# A container with no field to find, in the last part of a line, is read by
# the json module's scanner, which is many times faster than reading it
# level by level here. It builds what it reads, and recurses: so numbers go
# to hooks that keep their spelling unconverted, an object becomes the
# hook's result as soon as it closes, the part is small enough that what is
# built stays a few MiB at worst, and a container nested too deeply for it
# is read again level by level.
_BUILT_PART = 256 << 10
_build_value: Callable[[str, int], Tuple[object, int]] = json.JSONDecoder(
    parse_int=bool, parse_float=bool, parse_constant=bool, object_pairs_hook=bool
).scan_once  # type: ignore[attr-defined]
# What a field that is not a string is, by its first character (the rest
# are numbers: digits, a minus sign, NaN, Infinity).
_KINDS = {"{": "an object", "[": "an array", "t": "a boolean", "f": "a boolean", "n": "null"}
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")
_NOT_ASCII = re.compile("[^\x00-\x7f]")
_BLANK = re.compile("[ \t\r]*")

_PASS_THROUGH_HINT = "--jsonl-pass-through keeps such lines as they are"


def _is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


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


# What a field turned out to be on one line: its string's span and text, or
# what it was instead of a string.
_Found = Tuple[str, int, int, Optional[str], str]
# A string to normalize: its line (counted in the block), its span in the
# line and its text.
_Span = Tuple[int, int, int, str]
# The fields that change, by line (counted in the block): each field's span
# in the line and its new literal as UTF-8.
_Edits = Dict[int, List[Tuple[int, int, bytes]]]


def _skip(text: str, at: int) -> int:
    return _WHITE_SPACE.match(text, at).end()  # type: ignore[union-attr]


def _member(
    text: str, at: int, tree: Optional[FieldTree], found: List[_Found]
) -> Tuple[int, Optional[FieldTree], bool]:
    """Reads an object's key and colon at `at`. A key that names a field of
    `tree` has its value read and noted too: returns where it ends and True.
    Otherwise returns where the value starts, the tree to look for in it,
    and False."""
    if not text.startswith('"', at):
        raise _Malformed("expecting a key in double quotes", at)
    key, at = _scanstring(text, at + 1)
    at = _skip(text, at)
    if not text.startswith(":", at):
        raise _Malformed("expecting ':'", at)
    at = _skip(text, at + 1)
    node = tree.get(key) if tree is not None else None
    if not isinstance(node, str):
        return at, node, False
    if text.startswith('"', at):
        value, end = _scanstring(text, at + 1)
        found.append((node, at, end, value, "a string"))
    else:
        end = _scan(text, at, None, found)
        found.append((node, at, end, None, _KINDS.get(text[at], "a number")))
    return end, None, True


def _scan(text: str, at: int, tree: Optional[FieldTree], found: List[_Found]) -> int:
    """Checks the JSON value at `at` and returns where it ends, noting in
    `found` each field of `tree` it holds. Nesting costs an entry in a list
    per level, not a frame of the interpreter's stack, so any depth the line
    can hold is read, and what is built stays small (see _BUILT_PART)."""
    # The containers open around `at`, innermost last: how each closes, and
    # the fields to look for in it (None in arrays and in objects without).
    closers: List[str] = []
    trees: List[Optional[FieldTree]] = []
    building = True
    while True:
        # A value starts at `at`; `tree` applies to it if it is an object.
        char = text[at : at + 1]
        if (
            (char == "{" or char == "[")
            and tree is None
            and building
            and (len(text) - at <= _BUILT_PART)
        ):
            try:
                at = _build_value(text, at)[1]
            except (StopIteration, ValueError, RecursionError):
                # Read again level by level, for the depth or for the reason.
                building = False
                continue
        elif char == "{" or char == "[":
            closer = "}" if char == "{" else "]"
            inner = tree if char == "{" else None
            at = _skip(text, at + 1)
            if text.startswith(closer, at):
                at += 1
            else:
                closers.append(closer)
                trees.append(inner)
                if char == "[":
                    tree = None
                    continue
                at, tree, read = _member(text, at, inner, found)
                if not read:
                    continue
        elif char == '"':
            at = _scanstring(text, at + 1)[1]
        else:
            match = _NUMBER_OR_WORD_MATCH(text, at)
            if match is None:
                raise _Malformed("expecting a value", at)
            at = match.end()
        # A value ends at `at`: past commas and closers to the next value.
        while True:
            if not closers:
                return at
            closer = closers[-1]
            inner = trees[-1]
            if inner is None:
                at = _RUN_MATCH[closer](text, at).end()  # type: ignore[union-attr]
            at = _skip(text, at)
            if text.startswith(",", at):
                at = _skip(text, at + 1)
                if closer == "]":
                    tree = None
                    break
                at, tree, read = _member(text, at, inner, found)
                if not read:
                    break
            elif text.startswith(closer, at):
                closers.pop()
                trees.pop()
                at += 1
            else:
                raise _Malformed(f"expecting ',' or '{closer}'", at)


def find_fields(line: str, tree: FieldTree) -> List[_Found]:
    """Where the fields of `tree` are in one line holding a JSON object;
    raises _Malformed if it holds anything else."""
    at = _skip(line, 1 if line.startswith("\ufeff") else 0)
    if not line.startswith("{", at):
        raise _Malformed("not a JSON object", at)
    found: List[_Found] = []
    try:
        end = _scan(line, at, tree, found)
    except json.JSONDecodeError as error:
        raise _Malformed(error.msg.lower(), error.pos) from None
    if _skip(line, end) != len(line):
        raise _Malformed("extra data after the object", _skip(line, end))
    return found


def _spliced(data: bytes, lines: List[str], edits: _Edits) -> bytes:
    """`data`, the UTF-8 of `lines` joined with line feeds, with the fields
    of `edits` written anew: lines without edits are copied from `data` as
    they are, and an edited line is encoded a part at a time rather than
    joined again as text first (which can take four bytes a character)."""
    view = memoryview(data)
    pieces: List[Union[bytes, memoryview]] = []
    copied = line_start = line_number = 0
    for number in sorted(edits):
        while line_number < number:
            line_start = data.index(b"\n", line_start) + 1
            line_number += 1
        pieces.append(view[copied:line_start])
        line = lines[number]
        at = 0
        for start, end, literal in sorted(edits[number]):
            pieces.append(line[at:start].encode("utf-8"))
            pieces.append(literal)
            at = end
        pieces.append(line[at:].encode("utf-8"))
        line_end = data.find(b"\n", line_start)
        copied = line_end if line_end >= 0 else len(data)
        line_start, line_number = copied + 1, number + 1
    pieces.append(view[copied:])
    return b"".join(pieces)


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
        null_error: bool = False,
        native: bool = True,
    ) -> None:
        self.normalizer = normalizer
        self.names = names
        self.tree = field_tree(fields)
        self.paths = list(dict.fromkeys(fields))
        self.null_error = null_error
        self.native = native and all(_is_utf8(path) for path in self.paths)
        self.pass_through = pass_through
        self.errors = errors
        self.threads = threads
        self.observe = observe
        self.index = -1
        # The pieces of the current input's line not yet ended.
        self.pending: List[Union[bytes, memoryview]] = []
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
            self.pending = []
            self.line_number = 0
            self.offset = 0
        data = piece.data
        self.bytes_in += len(data)
        if piece.last:
            # The input's last line, if it has no line feed of its own.
            block = b"".join(self.pending)
            self.pending = []
            return self._convert(block) if block else b""
        # Only the new piece is searched, and a line's pieces are joined
        # once, when it ends: a line over many pieces costs its length, not
        # its length times the number of pieces.
        cut = data.rfind(b"\n") + 1
        if cut == 0:
            if data:
                self.pending.append(data)
            return b""
        if self.pending:
            self.pending.append(memoryview(data)[:cut])
            block = b"".join(self.pending)
        else:
            block = data if cut == len(data) else data[:cut]
        self.pending = [data[cut:]] if cut < len(data) else []
        return self._convert(block)

    def _where(self, line: int) -> str:
        return f"{self.display!r}, line {line}"

    def _convert(self, block: bytes) -> bytes:
        if self.native:
            return self._convert_natively(block)
        return self._convert_in_python(block)

    def _decode_error(self, block: bytes, first_line: int) -> CliError:
        try:
            block.decode("utf-8", self.errors)
        except UnicodeDecodeError as error:
            bad_line = first_line + block.count(b"\n", 0, error.start)
            return CliError(
                f"cannot decode {self.display!r} as UTF-8 at byte {self.offset + error.start} "
                f"(line {bad_line}): {error.reason} "
                "(--errors replace goes on with U+FFFD in place of bad bytes)"
            )
        raise AssertionError("the block decodes")  # pragma: no cover

    def _convert_natively(self, block: bytes) -> bytes:
        first_line = self.line_number + 1
        data, count, problem, values = self.normalizer.convert_json_lines(
            block,
            self.paths,
            self.errors,
            self.pass_through,
            self.null_error,
            self.threads,
            self.observe is not None,
        )
        if problem is not None:
            kind, line, path, reason, column, surrogate = problem
            if kind == "utf8":
                raise self._decode_error(block, first_line)
            where = self._where(first_line + line)
            field = self.paths[path]
            if kind == "malformed":
                message = f"not a JSON object ({reason} at column {column})"
            elif kind == "missing":
                message = f"no field {field!r}"
            elif kind == "not_string":
                message = f"field {field!r} is {reason}, not a string"
            else:
                message = f"field {field!r} holds a lone surrogate (\\u{surrogate:04x})"
            raise CliError(f"{where}: {message}; {_PASS_THROUGH_HINT}")
        self.line_number += count
        self.offset += len(block)
        self.lines += count
        if values and self.observe is not None:
            self.observe(values)
        self.bytes_out += len(data)
        return data

    def _convert_in_python(self, block: bytes) -> bytes:
        # A line can be most of the memory the tool takes, so each copy of
        # it is let go as soon as the next is made: the text once split, the
        # fields' texts and results once their literals are encoded.
        first_line = self.line_number + 1
        try:
            lines = block.decode("utf-8", self.errors).split("\n")
        except UnicodeDecodeError as error:
            bad_line = first_line + block.count(b"\n", 0, error.start)
            raise CliError(
                f"cannot decode {self.display!r} as UTF-8 at byte {self.offset + error.start} "
                f"(line {bad_line}): {error.reason} "
                "(--errors replace goes on with U+FFFD in place of bad bytes)"
            ) from None
        # After a last line feed, split leaves an empty string: not a line.
        count = len(lines) - 1 if block.endswith(b"\n") else len(lines)
        self.line_number += count
        self.offset += len(block)
        self.lines += count

        edits = self._edits(lines, first_line)
        # The bytes the lines without edits are copied from: the block's
        # own, or with --errors replace, the text with its U+FFFD written.
        data = block if self.errors == "strict" else "\n".join(lines).encode("utf-8")
        if edits:
            data = _spliced(data, lines, edits)
        self.bytes_out += len(data)
        return data

    def _edits(self, lines: List[str], first_line: int) -> _Edits:
        """The fields that change, by line; all the lines' fields are
        normalized in one call."""
        spans: List[_Span] = []
        for number, line in enumerate(lines):
            self._collect(number, line, first_line + number, spans)
        if not spans:
            return {}
        values = [span[3] for span in spans]
        results = self.normalizer.normalize_batch(values, self.threads)
        if self.observe is not None:
            self.observe(values)
        edits: _Edits = {}
        for (number, start, end, original), result in zip(spans, results):
            if result is None or result == original:
                continue
            line = lines[number]
            escaped = line.find("\\u", start, end) >= 0 and not _NOT_ASCII.search(line, start, end)
            literal = _as_ascii(result) if escaped else _as_utf8(result)
            edits.setdefault(number, []).append((start, end, literal.encode("utf-8")))
        return edits

    def _collect(self, number: int, line: str, line_number: int, spans: List[_Span]) -> None:
        if _BLANK.fullmatch(line):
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
                if self.pass_through or (kind == "null" and not self.null_error):
                    continue
                raise CliError(
                    f"{self._where(line_number)}: field {path!r} is {kind}, not a string; "
                    f"{_PASS_THROUGH_HINT}"
                )
            # A \ud800-style escape can spell a lone surrogate, which no
            # normalizer takes.
            lone = _LONE_SURROGATE.search(value)
            if lone is not None:
                if self.pass_through:
                    continue
                raise CliError(
                    f"{self._where(line_number)}: field {path!r} holds a lone surrogate "
                    f"(\\u{ord(lone.group()):04x}); {_PASS_THROUGH_HINT}"
                )
            spans.append((number, start, end, value))
