"""The `quorin` namespaces of quorin_core.polars and quorin_core.pandas:
the same results as normalize_column, in eager, lazy and streaming polars
queries, with a profile named by its name or path read once per process."""

from __future__ import annotations

import pytest

import quorin_core._columns
import quorin_core._profile
from quorin_core import load_profile

ROWS = ["ሐሐሐሎ ሏ", None, "", "abc", "ሠሠ"]


@pytest.fixture
def profile_loads(monkeypatch):
    """Counts the profiles read from here on."""
    loads = []
    real = quorin_core._profile.load_profile

    def counting(path_or_name):
        loads.append(path_or_name)
        return real(path_or_name)

    monkeypatch.setattr(quorin_core._profile, "load_profile", counting)
    quorin_core._columns._cached_profile.cache_clear()
    return loads


def expected(rows):
    normalizer = load_profile("amharic")
    return [None if row is None else normalizer(row) for row in rows]


@pytest.mark.parametrize("engine", ["in-memory", "streaming"])
def test_polars_expression_in_lazy_queries(engine, tmp_path, profile_loads):
    pl = pytest.importorskip("polars")
    import quorin_core.polars  # noqa: F401

    profile = tmp_path / "mine.toml"
    profile.write_text('char_map = { "a" = "b" }\n', encoding="utf-8")
    frame = pl.LazyFrame(
        {
            "id": range(len(ROWS) * 200),
            "text": ROWS * 200,
            "cat": pl.Series(ROWS * 200, dtype=pl.Categorical),
        }
    )
    query = frame.with_columns(
        pl.col("text").quorin.normalize("amharic"),
        pl.col("cat").quorin.normalize("amharic", threads=2),
        mine=pl.col("text").quorin.normalize(profile),
    ).filter(pl.col("id") % 3 != 0)
    result = query.collect(engine=engine)
    assert result.schema["text"] == result.schema["cat"] == pl.String
    kept = [row for number, row in enumerate(ROWS * 200) if number % 3 != 0]
    assert result["text"].to_list() == result["cat"].to_list() == expected(kept)
    assert result["mine"].to_list() == [None if r is None else r.replace("a", "b") for r in kept]
    # Built twice, run in many batches: each profile is read once. An edited
    # file is read again.
    pl.col("text").quorin.normalize(str(profile))
    assert sorted(map(str, profile_loads)) == sorted(["amharic", str(profile)])
    profile.write_text('char_map = { "a" = "c" }\n', encoding="utf-8")
    assert frame.select(pl.col("text").quorin.normalize(profile)).collect()["text"][3] == "cbc"


def test_polars_series_namespace_keeps_the_dtype():
    pl = pytest.importorskip("polars")
    import quorin_core.polars  # noqa: F401

    normalizer = load_profile("amharic")
    series = pl.Series("text", ROWS, dtype=pl.Categorical)
    result = series.quorin.normalize(normalizer, threads=2)
    assert result.dtype == pl.Categorical and result.name == "text"
    assert result.to_list() == expected(ROWS)
    with pytest.raises(TypeError, match="expected a Normalizer or a profile's name or path"):
        series.quorin.normalize(3)


def test_pandas_accessor_on_a_filtered_frame(profile_loads):
    pd = pytest.importorskip("pandas")
    import quorin_core.pandas  # noqa: F401

    frame = pd.DataFrame({"text": ROWS}, index=[50, 40, 30, 20, 10])
    frame = frame[frame["text"].notna()].copy()
    frame["text"] = frame["text"].quorin.normalize("amharic")
    frame["again"] = frame["text"].quorin.normalize("amharic", threads=2)
    assert frame.index.tolist() == [50, 30, 20, 10]
    assert (
        frame["text"].tolist()
        == frame["again"].tolist()
        == expected([row for row in ROWS if row is not None])
    )
    assert profile_loads == ["amharic"]
