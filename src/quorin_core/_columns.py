"""A column in, the same kind of column out: what Normalizer.normalize_column
does with pyarrow arrays, pandas Series and polars Series.

Text goes through Normalizer.normalize_arrow (or normalize_batch, for
pandas columns of Python objects), so no library is imported here unless the
column came from it. A dictionary-encoded column (pyarrow dictionary, pandas
category, polars Categorical and Enum) has its dictionary normalized, not its
rows. Normalizing can make two dictionary entries equal; the entries are
then merged and the indices remapped, which costs one gather over the
indices, so the column stays dictionary-encoded and its dictionary unique
(pandas and polars demand that of categories).
"""

from __future__ import annotations

import functools
import importlib
import os
from typing import TYPE_CHECKING, Any, Optional, SupportsIndex, Tuple, TypeVar, Union, cast

if TYPE_CHECKING:
    from quorin_core._normalizer import Normalizer

__all__ = ["Column", "normalize_column", "resolve_normalizer"]

# What normalize_column is given is what it gives back.
Column = TypeVar("Column")


def normalize_column(normalizer: "Normalizer", column: Column, threads: SupportsIndex) -> Column:
    return cast(Column, _normalize_any(normalizer, column, threads))


def _normalize_any(normalizer: "Normalizer", column: Any, threads: SupportsIndex) -> Any:
    # The library is told by the column's classes, so none is imported that
    # the column did not come from. It is reached through import_module, not
    # sys.modules, because import_module waits while another thread is still
    # importing it (polars runs a query's functions on several threads).
    libraries = {base.__module__.partition(".")[0] for base in type(column).__mro__}
    if "pyarrow" in libraries:
        pa = importlib.import_module("pyarrow")
        if isinstance(column, (pa.Array, pa.ChunkedArray)):
            return _arrow_column(normalizer, column, threads)
    if "pandas" in libraries:
        pd = importlib.import_module("pandas")
        if isinstance(column, pd.Series):
            return _pandas_series(normalizer, column, threads)
    if "polars" in libraries:
        pl = importlib.import_module("polars")
        if isinstance(column, pl.Series):
            return _polars_series(normalizer, column, threads)
    raise TypeError(
        "argument 'column': expected a pyarrow Array or ChunkedArray, a pandas Series or a "
        f"polars Series, not {type(column).__name__} (normalize_arrow takes any Arrow column)"
    )


# --- pyarrow ------------------------------------------------------------------


def _arrow_column(normalizer: "Normalizer", column: Any, threads: SupportsIndex) -> Any:
    pa = importlib.import_module("pyarrow")
    kind = column.type
    if pa.types.is_null(kind):
        # Nothing but nulls: nothing to normalize, and no string type to give.
        return column
    if pa.types.is_dictionary(kind):
        if isinstance(column, pa.ChunkedArray):
            # Each chunk may carry its own dictionary.
            return pa.chunked_array(
                [_arrow_dictionary(normalizer, chunk, threads) for chunk in column.chunks],
                type=kind,
            )
        return _arrow_dictionary(normalizer, column, threads)
    result = normalizer.normalize_arrow(column, threads=threads)
    normalized = pa.array(result) if isinstance(column, pa.Array) else pa.chunked_array(result)
    # The engine writes string views as large strings; give back the view
    # type asked for. (A string column stays string unless its normalized
    # text outgrows 32-bit offsets, where only large_string can hold it.)
    if normalized.type != kind and _is_string_view(pa, kind):
        normalized = normalized.cast(kind)
    return normalized


def _is_string_view(pa: Any, kind: Any) -> bool:
    return hasattr(pa, "string_view") and bool(kind == pa.string_view())


def _arrow_dictionary(normalizer: "Normalizer", array: Any, threads: SupportsIndex) -> Any:
    pa = importlib.import_module("pyarrow")
    pc = importlib.import_module("pyarrow.compute")
    dictionary = _arrow_column(normalizer, array.dictionary, threads)
    indices = array.indices
    distinct = pc.count_distinct(dictionary, mode="all").as_py() if len(dictionary) else 0
    if distinct != len(dictionary):
        # Entries that normalized alike become one: each old entry's place
        # among the distinct values, gathered for every row.
        encoded = dictionary.dictionary_encode()
        indices = encoded.indices.take(indices).cast(indices.type, safe=False)
        dictionary = encoded.dictionary
    return pa.DictionaryArray.from_arrays(
        indices, dictionary, ordered=array.type.ordered, safe=False
    )


# --- pandas -------------------------------------------------------------------


def _pandas_series(normalizer: "Normalizer", series: Any, threads: SupportsIndex) -> Any:
    pd = importlib.import_module("pandas")
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        values = _pandas_categorical(normalizer, series.array, threads)
    elif (
        isinstance(dtype, pd.StringDtype)
        and dtype.storage != "python"
        or (isinstance(dtype, pd.ArrowDtype) and _is_arrow_text(dtype.pyarrow_dtype))
    ):
        # Arrow-backed strings: read in place, written back as the same dtype.
        pa = importlib.import_module("pyarrow")
        arrow = pa.chunked_array(series.array.__arrow_array__())
        values = dtype.__from_arrow__(_arrow_column(normalizer, arrow, threads))
    elif dtype == object or isinstance(dtype, pd.StringDtype):
        values = _pandas_objects(normalizer, series, threads)
    elif series.isna().all():
        # An empty or all-missing column of another dtype (a text column read
        # from CSV with no values is float64): nothing to normalize.
        return series.copy()
    else:
        raise TypeError(f"argument 'column': a pandas Series of dtype {dtype} is not text")
    # An object array would be taken for strings by pandas 3: say its dtype.
    kept = object if dtype == object else None
    return pd.Series(values, index=series.index, name=series.name, dtype=kept, copy=False)


def _is_arrow_text(kind: Any) -> bool:
    pa = importlib.import_module("pyarrow")
    return bool(
        pa.types.is_string(kind) or pa.types.is_large_string(kind) or _is_string_view(pa, kind)
    )


def _pandas_objects(normalizer: "Normalizer", series: Any, threads: SupportsIndex) -> Any:
    # Python strings, with None, NaN or pd.NA for missing values: each
    # missing value comes back as the object it was, so a column that held
    # NaN still holds NaN where it did.
    np = importlib.import_module("numpy")
    pd = importlib.import_module("pandas")
    values = series.to_numpy(dtype=object)
    missing = series.isna().to_numpy()
    items = values
    if missing.any():
        items = values.copy()
        items[missing] = None
    normalized = np.empty(len(values), dtype=object)
    try:
        normalized[:] = normalizer.normalize_batch(items.tolist(), threads=threads)
    except TypeError as error:  # an item that is neither text nor missing
        raise TypeError(str(error).replace("argument 'items'", "argument 'column'", 1)) from None
    if missing.any():
        normalized[missing] = values[missing]
    if series.dtype == object:
        return normalized
    return pd.array(normalized, dtype=series.dtype)


def _pandas_categorical(normalizer: "Normalizer", categorical: Any, threads: SupportsIndex) -> Any:
    pd = importlib.import_module("pandas")
    np = importlib.import_module("numpy")
    categories = categorical.categories
    normalized = _pandas_series(normalizer, pd.Series(categories, copy=False), threads)
    ordered = categorical.ordered
    if normalized.is_unique:
        return pd.Categorical.from_codes(
            categorical.codes,
            pd.Index(normalized, dtype=categories.dtype),
            ordered=ordered,
            validate=False,
        )
    # Categories that normalized alike become one; -1 (missing) stays -1.
    places, distinct = pd.factorize(normalized)
    codes = categorical.codes
    remap = np.append(places, -1).astype(codes.dtype)
    return pd.Categorical.from_codes(
        remap[codes], pd.Index(distinct, dtype=categories.dtype), ordered=ordered, validate=False
    )


# --- polars -------------------------------------------------------------------


def _polars_series(normalizer: "Normalizer", series: Any, threads: SupportsIndex) -> Any:
    pl = importlib.import_module("polars")
    dtype = series.dtype
    if dtype == pl.String:
        result = pl.Series(normalizer.normalize_arrow(series, threads=threads))
    elif dtype == pl.Null:
        return series.clone()
    elif isinstance(dtype, pl.Enum):
        dictionary = _arrow_dictionary(normalizer, _polars_dictionary(series), threads)
        categories = dictionary.dictionary.to_pylist()
        result = pl.Series(series.name, dictionary, dtype=pl.Enum(categories))
    elif dtype == pl.Categorical:
        result = pl.Series(_arrow_dictionary(normalizer, _polars_dictionary(series), threads))
    else:
        raise TypeError(f"argument 'column': a polars Series of dtype {dtype} is not text")
    return result.rename(series.name)


def _polars_dictionary(series: Any) -> Any:
    pa = importlib.import_module("pyarrow")
    array = series.to_arrow()
    if isinstance(array, pa.ChunkedArray):
        array = array.combine_chunks()
    return array


# --- profiles for the namespaces ---------------------------------------------


def resolve_normalizer(
    profile_or_normalizer: Union["Normalizer", str, "os.PathLike[str]"],
) -> "Normalizer":
    """A Normalizer as given, or the profile of that name or path, read once
    per process (a lazy query calls its function once per batch)."""
    from quorin_core._normalizer import Normalizer

    if isinstance(profile_or_normalizer, Normalizer):
        return profile_or_normalizer
    if not isinstance(profile_or_normalizer, (str, os.PathLike)):
        raise TypeError(
            "argument 'profile_or_normalizer': expected a Normalizer or a profile's name or "
            f"path, not {type(profile_or_normalizer).__name__}"
        )
    path_or_name = os.fspath(profile_or_normalizer)
    return _cached_profile(path_or_name, _file_version(path_or_name))


def _file_version(path: str) -> Optional[Tuple[int, int, int, int]]:
    # An edited profile file is read again; a shipped name rarely names a
    # file in the working directory, and then only costs a read.
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns, status.st_size)


@functools.lru_cache(maxsize=32)
def _cached_profile(
    path_or_name: str, version: Optional[Tuple[int, int, int, int]]
) -> "Normalizer":
    from quorin_core._profile import load_profile

    return load_profile(path_or_name)
