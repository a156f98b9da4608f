"""Parquet for quorin-normalize: named string columns normalized through the
Arrow path, one row group at a time, into a file with the same schema, the
same row groups and each column's compression codec; every other column is
written back as it was read.
"""

from __future__ import annotations

import io
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from quorin_core._cli_files import CliError, OpenOutput
from quorin_core._cli_pipeline import Stopped
from quorin_core._normalizer import Normalizer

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
                normalized = _normalize_column(pa, normalizer, column, target, threads, observe)
                table = table.set_column(target.index, target.field, normalized)
            writer.write_table(table, row_group_size=max(1, table.num_rows))
            rows += table.num_rows
            group = metadata.row_group(number)
            size = sum(group.column(column).total_compressed_size for column in range(group.num_columns))
            read += size
            if progress is not None:
                progress(size)
    finally:
        writer.close()
    return rows, read, sink.written


def _normalize_column(
    pa: Any,
    normalizer: Normalizer,
    column: Any,
    target: _Column,
    threads: int,
    observe: Optional[Callable[[List[str]], None]],
) -> Any:
    if target.dictionary:
        # The dictionary's strings are normalized, the indices kept: values
        # that become equal stay separate entries, which readers accept.
        chunks = []
        for chunk in column.chunks:
            if observe is not None:  # each row's value, as often as it occurs
                observe([text for text in chunk.to_pylist() if text is not None])
            values = pa.chunked_array(normalizer.normalize_arrow(chunk.dictionary, threads))
            values = values.combine_chunks() if values.num_chunks != 1 else values.chunk(0)
            chunks.append(pa.DictionaryArray.from_arrays(chunk.indices, values.cast(chunk.dictionary.type)))
        return pa.chunked_array(chunks, type=column.type)
    if observe is not None:
        observe([text for text in column.to_pylist() if text is not None])
    if column.num_chunks == 0:
        return column
    normalized = pa.chunked_array(normalizer.normalize_arrow(column, threads))
    if normalized.type != column.type:
        normalized = normalized.cast(column.type)
    return normalized
