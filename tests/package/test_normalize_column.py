"""Normalizer.normalize_column: each kind of column comes back as the same
kind, holding row for row what normalizing each value gives, with missing
values left where and as they were. The pandas cases also run on pandas 2.2
(object and Arrow strings) when it is first on the path."""

from __future__ import annotations

import math
import subprocess
import sys

import pytest

from quorin_core import Normalizer

pa = pytest.importorskip("pyarrow")

# "a" and "b" both normalize to "b": a dictionary holding both must merge them.
NORMALIZER = Normalizer({"a": "b", "ሐ": "ሀ"}, {"c": "dd"}, 2)
ROWS = ["aaa", None, "", "ሐሐሐc", "b", "xa"]


def expected(rows):
    return [None if row is None else NORMALIZER(row) for row in rows]


def is_missing(value):
    return (
        value is None
        or value is getattr(sys.modules.get("pandas"), "NA", None)
        or (isinstance(value, float) and math.isnan(value))
    )


# --- pyarrow ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: pa.array(ROWS, pa.string()), id="string"),
        pytest.param(lambda: pa.array(ROWS, pa.large_string()), id="large_string"),
        pytest.param(lambda: pa.array(ROWS, pa.string_view()), id="string_view"),
        pytest.param(lambda: pa.array(ROWS).slice(1, 4), id="slice"),
        pytest.param(lambda: pa.chunked_array([ROWS[:2], [], ROWS[2:]]), id="chunked"),
        pytest.param(lambda: pa.chunked_array([], pa.string()), id="no-chunks"),
        pytest.param(lambda: pa.array([None, None], pa.string()), id="all-null-strings"),
        pytest.param(lambda: pa.array([None, None]), id="null-type"),
    ],
)
def test_arrow_columns_come_back_as_their_own_type(make):
    column = make()
    result = NORMALIZER.normalize_column(column, threads=2)
    assert type(result) is type(column)
    assert result.type == column.type
    assert result.to_pylist() == expected(column.to_pylist())
    if isinstance(column, pa.ChunkedArray):
        assert [len(chunk) for chunk in result.chunks] == [len(c) for c in column.chunks]


@pytest.mark.parametrize("index_type", [pa.int8(), pa.uint16(), pa.int64()])
@pytest.mark.parametrize("ordered", [False, True])
def test_arrow_dictionaries_are_normalized_once_and_merged_where_entries_meet(index_type, ordered):
    dictionary = pa.array(["a", "ሐሐሐ", "b", "c"])  # "a" and "b" meet at "b"
    indices = pa.array([0, 2, None, 1, 3, 2, 0], index_type)
    column = pa.DictionaryArray.from_arrays(indices, dictionary, ordered=ordered)
    result = NORMALIZER.normalize_column(column)
    assert result.type == column.type
    assert result.to_pylist() == expected(column.to_pylist())
    assert result.dictionary.to_pylist() == ["b", "ሀሀ", "dd"]
    assert result.indices.to_pylist() == [0, 0, None, 1, 2, 0, 0]
    # Entries that stay distinct keep the indices as they were.
    unique = pa.DictionaryArray.from_arrays(indices, pa.array(["x", "ሐሐሐ", "b", "c"]))
    assert NORMALIZER.normalize_column(unique).indices.equals(indices)


def test_arrow_dictionary_chunks_each_keep_their_own_dictionary():
    column = pa.chunked_array(
        [pa.array(["a", "b", None]).dictionary_encode(), pa.array(["c", "x"]).dictionary_encode()]
    )
    result = NORMALIZER.normalize_column(column)
    assert result.type == column.type
    assert result.to_pylist() == ["b", "b", None, "dd", "x"]
    assert [chunk.dictionary.to_pylist() for chunk in result.chunks] == [["b"], ["dd", "x"]]


@pytest.mark.parametrize(
    "column, message",
    [
        pytest.param(
            ["a"],
            "expected a pyarrow Array or ChunkedArray, a pandas Series or a polars "
            "Series, not list",
            id="list",
        ),
        pytest.param(pa.array([1, 2]), "format 'l' is not strings", id="integers"),
    ],
)
def test_what_is_not_a_text_column_is_refused(column, message):
    with pytest.raises(TypeError, match=message):
        NORMALIZER.normalize_column(column)


# --- pandas -------------------------------------------------------------------


def pandas_dtypes():
    pd = pytest.importorskip("pandas")
    dtypes = {
        "object": object,
        "string-python": "string[python]",
        "string-pyarrow": "string[pyarrow]",
        "arrow-large-string": pd.ArrowDtype(pa.large_string()),
    }
    if pd.__version__ >= "3":
        dtypes["str"] = "str"  # pandas 3's default, with NaN for missing values
    return dtypes


@pytest.mark.parametrize(
    "kind", ["object", "string-python", "string-pyarrow", "arrow-large-string", "str"]
)
def test_pandas_series_keep_dtype_index_name_and_missing_values(kind):
    pd = pytest.importorskip("pandas")
    dtype = pandas_dtypes().get(kind)
    if dtype is None:
        pytest.skip(f"pandas {pd.__version__} has no {kind} dtype")
    frame = pd.DataFrame({"text": pd.Series(ROWS * 2, dtype=dtype)}, index=range(100, 112))
    # A filtered frame: its index no longer runs 0..n-1, and a result built
    # without it would shift rows against the frame.
    filtered = frame[frame["text"].str.len() != 1]
    result = NORMALIZER.normalize_column(filtered["text"], threads=2)
    assert isinstance(result, pd.Series)
    assert result.dtype == filtered["text"].dtype
    assert result.name == "text"
    assert result.index.equals(filtered.index)
    frame["normalized"] = result
    want = [None if is_missing(row) else NORMALIZER(row) for row in filtered["text"]]
    assert [None if is_missing(v) else v for v in frame.loc[filtered.index, "normalized"]] == want


def test_pandas_objects_keep_each_missing_value_as_it_came():
    pd = pytest.importorskip("pandas")
    np = pytest.importorskip("numpy")
    series = pd.Series(["aaa", None, np.nan, pd.NA, "c"], dtype=object)
    result = NORMALIZER.normalize_column(series).tolist()
    assert result[0] == "bb" and result[4] == "dd"
    assert result[1] is None and math.isnan(result[2]) and result[3] is pd.NA
    with pytest.raises(TypeError, match="argument 'column': item 1: 'int' object"):
        NORMALIZER.normalize_column(pd.Series(["a", 1], dtype=object))


@pytest.mark.parametrize("ordered", [False, True])
def test_pandas_categories_are_normalized_once_and_merged_where_they_meet(ordered):
    pd = pytest.importorskip("pandas")
    series = pd.Series(
        pd.Categorical(
            ["b", "a", None, "c", "a", "x"], categories=["a", "b", "c", "x"], ordered=ordered
        ),
        index=[9, 7, 5, 3, 1, 0],
        name="text",
    )
    result = NORMALIZER.normalize_column(series)
    assert result.dtype == "category" and result.cat.ordered == ordered
    assert result.cat.categories.tolist() == ["b", "dd", "x"]
    assert result.cat.categories.dtype == series.cat.categories.dtype
    assert result.index.equals(series.index) and result.name == "text"
    assert [None if is_missing(v) else v for v in result] == ["b", "b", None, "dd", "b", "x"]
    distinct = pd.Series(["c", None, "x"], dtype="category")
    assert NORMALIZER.normalize_column(distinct).cat.codes.tolist() == [0, -1, 1]


def test_pandas_empty_and_all_missing_columns_pass_but_numbers_do_not():
    pd = pytest.importorskip("pandas")
    for series in (
        pd.Series([float("nan")] * 3),
        pd.Series([], dtype=object),
        pd.Series([None, None], dtype="string"),
    ):
        result = NORMALIZER.normalize_column(series)
        assert result.dtype == series.dtype and len(result) == len(series)
        assert result.isna().all()
    with pytest.raises(TypeError, match="a pandas Series of dtype int64 is not text"):
        NORMALIZER.normalize_column(pd.Series([1, 2]))


# --- polars -------------------------------------------------------------------


def test_polars_series_keep_their_dtype_and_name():
    pl = pytest.importorskip("polars")
    for series in (
        pl.Series("text", ROWS),
        pl.Series("text", [], dtype=pl.String),
        pl.Series("text", [None, None]),
    ):
        result = NORMALIZER.normalize_column(series, threads=2)
        assert result.dtype == series.dtype and result.name == "text"
        assert result.to_list() == expected(series.to_list())


def test_polars_categorical_and_enum_normalize_their_categories():
    pl = pytest.importorskip("polars")
    rows = ["b", "a", None, "c", "a"]
    categorical = NORMALIZER.normalize_column(pl.Series("text", rows, dtype=pl.Categorical))
    assert categorical.dtype == pl.Categorical and categorical.name == "text"
    assert categorical.to_list() == expected(rows)
    enum = NORMALIZER.normalize_column(pl.Series("text", rows, dtype=pl.Enum(["a", "b", "c"])))
    assert enum.dtype == pl.Enum(["b", "dd"])
    assert enum.to_list() == expected(rows)


def test_no_column_library_is_imported_unless_its_column_is_given():
    # pyarrow may import pandas itself; what counts is what normalizing adds.
    code = (
        "import sys, pyarrow as pa\n"
        "from quorin_core import load_profile\n"
        "column = pa.array(['x'])\n"
        "before = set(sys.modules)\n"
        "load_profile('amharic').normalize_column(column)\n"
        "print(sorted(name for name in set(sys.modules) - before\n"
        "             if name.split('.')[-1] in ('pandas', 'polars')))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "[]"
