"""Parquet for quorin-normalize: named string columns normalized through the
Arrow path, one row group at a time, into a file with the same schema, the
same row groups and each column's compression codec; every other column is
written back as it was read.

Parquet readers do not check that strings are UTF-8, so a column may hold
ill-formed values: they are an error naming the row, or with --errors
replace become U+FFFD as undecodable text does.
"""

from __future__ import annotations

import io
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from quorin_core.cli.messages import CliError
from quorin_core.cli.outputs import OpenOutput
from quorin_core.cli.runner import Stopped
from quorin_core import Normalizer

__all__ = ["convert_parquet", "load_pyarrow"]

# The codec names in a file's metadata, as the writer takes them. The writer
# cannot write LZO; such columns are written uncompressed.
_CODECS = {
    "UNCOMPRESSED": "none",
    "SNAPPY": "snappy",
    "GZIP": "gzip",
    "BROTLI": "brotli",
    "LZ4": "lz4",
    "LZ4_RAW": "lz4",
    "ZSTD": "zstd",
    "LZO": "none",
}


def load_pyarrow() -> Tuple[Any, Any]:
    try:
        import pyarrow  # type: ignore[import-not-found,import-untyped,unused-ignore]
        import pyarrow.parquet  # type: ignore[import-not-found,import-untyped,unused-ignore]
    except ImportError:
        raise CliError(
            "Parquet needs the pyarrow package: pip install 'quorin_core_native[parquet]'"
        ) from None
    return pyarrow, pyarrow.parquet


class _CountingWriter(io.RawIOBase):
    """The output for the Parquet writer: bytes to the sink, counted."""

    def __init__(self, output: OpenOutput) -> None:
        super().__init__()
        self.sink = output.sink
        self.written = 0

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        self.sink.write(bytes(data))
        self.written += len(data)
        return len(data)


def _is_string(pa: Any, kind: Any) -> bool:
    return bool(
        pa.types.is_string(kind)
        or pa.types.is_large_string(kind)
        or getattr(pa.types, "is_string_view", lambda _: False)(kind)
    )


class _Column:
    """How one named column is normalized, checked against the schema."""

    def __init__(self, pa: Any, schema: Any, name: str, display: str) -> None:
        index = schema.get_field_index(name)
        if index < 0:
            names = ", ".join(repr(field) for field in schema.names)
            raise CliError(f"{display!r} has no column {name!r} (its columns: {names})")
        self.index = index
        self.field = schema.field(index)
        kind = self.field.type
        self.dictionary = pa.types.is_dictionary(kind) and _is_string(pa, kind.value_type)
        if not (self.dictionary or _is_string(pa, kind)):
            raise CliError(
                f"{display!r}: column {name!r} holds {kind}, not strings; "
                "--parquet-column takes string columns"
            )


def convert_parquet(
    path: str,
    display: str,
    output: OpenOutput,
    normalizer: Normalizer,
    columns: Sequence[str],
    threads: int,
    progress: Optional[Callable[[int], None]] = None,
    observe: Optional[Callable[[List[str]], None]] = None,
    stop: Optional[threading.Event] = None,
    errors: str = "strict",
) -> Tuple[int, int, int]:
    """Writes the normalized file to `output`; returns (rows, bytes read,
    bytes written). A `stop` set between row groups abandons it."""
    pa, pq = load_pyarrow()
    try:
        source = pq.ParquetFile(path)
    except OSError as error:
        reason = error.strerror or str(error)
        raise CliError(f"cannot read {display!r}: {reason}") from None
    except Exception as error:  # pyarrow's ArrowInvalid and the like
        raise CliError(f"cannot read {display!r} as Parquet: {error}") from None
    schema = source.schema_arrow
    metadata = source.metadata
    targets = [_Column(pa, schema, name, display) for name in dict.fromkeys(columns)]
    codecs: Dict[str, str] = {}
    if metadata.num_row_groups:
        group = metadata.row_group(0)
        for column in range(group.num_columns):
            chunk = group.column(column)
            codecs[chunk.path_in_schema] = _CODECS.get(chunk.compression, "snappy")

    sink = _CountingWriter(output)
    writer = pq.ParquetWriter(
        sink, schema, compression=codecs or "snappy", version=metadata.format_version
    )
    rows = read = 0
    try:
        for number in range(metadata.num_row_groups):
            if stop is not None and stop.is_set():
                raise Stopped()
            try:
                table = source.read_row_group(number)
            except Exception as error:
                raise CliError(f"cannot read {display!r} as Parquet: {error}") from None
            for target in targets:
                column = table.column(target.index)
                try:
                    normalized = _normalize_column(
                        pa, normalizer, column, target, threads, observe, errors
                    )
                except _IllFormed as ill_formed:
                    raise CliError(
                        f"cannot decode {display!r} as UTF-8: column {target.field.name!r}, "
                        f"{ill_formed.where(rows)}: {ill_formed.error.reason} (--errors replace "
                        "goes on with U+FFFD in place of bad bytes)"
                    ) from None
                table = table.set_column(target.index, target.field, normalized)
            writer.write_table(table, row_group_size=max(1, table.num_rows))
            rows += table.num_rows
            group = metadata.row_group(number)
            size = sum(
                group.column(column).total_compressed_size for column in range(group.num_columns)
            )
            read += size
            if progress is not None:
                progress(size)
    except BaseException:
        # The output is abandoned: closing it must not put another failure
        # (the same full disk, say) in place of this one.
        try:
            writer.close()
        except Exception:
            pass
        raise
    writer.close()
    return rows, read, sink.written


def _normalize_column(
    pa: Any,
    normalizer: Normalizer,
    column: Any,
    target: _Column,
    threads: int,
    observe: Optional[Callable[[List[str]], None]],
    errors: str,
) -> Any:
    if target.dictionary:
        # The dictionary's strings are normalized, the indices kept: values
        # that become equal stay separate entries, which readers accept.
        chunks = []
        first_row = 0
        for chunk in column.chunks:
            dictionary = chunk.dictionary
            try:
                values = pa.chunked_array(normalizer.normalize_arrow(dictionary, threads))
            except UnicodeDecodeError:
                dictionary = _well_formed(pa, dictionary, errors, chunk.indices, first_row)
                values = pa.chunked_array(normalizer.normalize_arrow(dictionary, threads))
                chunk = pa.DictionaryArray.from_arrays(chunk.indices, dictionary)
            if observe is not None:  # each row's value, as often as it occurs
                observe([text for text in chunk.to_pylist() if text is not None])
            values = values.combine_chunks() if values.num_chunks != 1 else values.chunk(0)
            chunks.append(
                pa.DictionaryArray.from_arrays(chunk.indices, values.cast(dictionary.type))
            )
            first_row += len(chunk)
        return pa.chunked_array(chunks, type=column.type)
    if column.num_chunks == 0:
        return column
    try:
        normalized = pa.chunked_array(normalizer.normalize_arrow(column, threads))
    except UnicodeDecodeError:
        column = _well_formed(pa, column, errors)
        normalized = pa.chunked_array(normalizer.normalize_arrow(column, threads))
    if observe is not None:
        observe([text for text in column.to_pylist() if text is not None])
    if normalized.type != column.type:
        normalized = normalized.cast(column.type)
    return normalized


class _IllFormed(Exception):
    """A value of the column is not UTF-8: the row of the row group that
    holds it (or, for a value no row uses, its dictionary entry)."""

    def __init__(self, error: UnicodeDecodeError, row: Optional[int], entry: int) -> None:
        super().__init__(error.reason)
        self.error = error
        self.row = row
        self.entry = entry

    def where(self, first_row: int) -> str:
        at = f"at byte {self.error.start}"
        if self.row is None:
            return f"dictionary entry {self.entry} (in no row), {at}"
        return f"row {first_row + self.row}, {at}"


def _well_formed(pa: Any, values: Any, errors: str, indices: Any = None, first_row: int = 0) -> Any:
    """`values` (an array or a chunked array of strings, or a dictionary
    that `indices` index) with each ill-formed value's bad bytes replaced by
    U+FFFD as bytes.decode does; raises _IllFormed for the first one when
    `errors` is strict. Only reached when the native call found one, so
    going through Python objects costs nothing on well-formed columns."""
    chunks = values.chunks if isinstance(values, pa.ChunkedArray) else [values]
    repaired = []
    offset = 0
    for chunk in chunks:
        texts: List[Optional[str]] = []
        for index, value in enumerate(_as_bytes(pa, chunk).to_pylist()):
            if value is None:
                texts.append(None)
                continue
            try:
                texts.append(value.decode("utf-8"))
            except UnicodeDecodeError as error:
                if errors != "replace":
                    raise _ill_formed_in(error, offset + index, indices, first_row) from None
                texts.append(value.decode("utf-8", "replace"))
        repaired.append(pa.array(texts, chunk.type))
        offset += len(chunk)
    if isinstance(values, pa.ChunkedArray):
        return pa.chunked_array(repaired, values.type)
    return repaired[0]


def _ill_formed_in(
    error: UnicodeDecodeError, index: int, indices: Any, first_row: int
) -> _IllFormed:
    if indices is None:
        return _IllFormed(error, first_row + index, index)
    for row, entry in enumerate(indices.to_pylist()):
        if entry == index:
            return _IllFormed(error, first_row + row, index)
    return _IllFormed(error, None, index)


def _as_bytes(pa: Any, chunk: Any) -> Any:
    """The same values as binary, without checking them as UTF-8."""
    if pa.types.is_large_string(chunk.type):
        return chunk.view(pa.large_binary())
    if pa.types.is_string(chunk.type):
        return chunk.view(pa.binary())
    return chunk.cast(pa.binary())  # string view
