"""The polars namespace `quorin`, registered on import:

    import polars as pl
    import quorin_core.polars  # noqa: F401  (registers .quorin)

    df.with_columns(pl.col("text").quorin.normalize("amharic"))
    series.quorin.normalize(normalizer, threads=4)

On an expression it works batch by batch, in lazy queries and on the
streaming engine; its result is always String (a query's types are known
before it runs), so a Categorical or Enum column comes back decoded. On a
Series it returns what Normalizer.normalize_column returns: the same dtype.
"""

from __future__ import annotations

import os
from typing import Union

import polars as pl

from quorin_core._columns import resolve_normalizer
from quorin_core._normalizer import Normalizer

__all__ = ["QuorinExpression", "QuorinSeries"]

ProfileOrNormalizer = Union[Normalizer, str, "os.PathLike[str]"]


class _NormalizeBatch:
    # A plain class rather than a closure: polars may pickle a query's
    # functions, and a Normalizer pickles by its settings.
    def __init__(self, normalizer: Normalizer, threads: int) -> None:
        self.normalizer = normalizer
        self.threads = threads

    def __call__(self, batch: pl.Series) -> pl.Series:
        normalized = self.normalizer.normalize_column(batch, threads=self.threads)
        return normalized if normalized.dtype == pl.String else normalized.cast(pl.String)


@pl.api.register_expr_namespace("quorin")
class QuorinExpression:
    def __init__(self, expression: pl.Expr) -> None:
        self._expression = expression

    def normalize(self, profile_or_normalizer: ProfileOrNormalizer, threads: int = 1) -> pl.Expr:
        """The text normalized by a Normalizer, or by the profile of that
        name or path (read once per process)."""
        normalizer = resolve_normalizer(profile_or_normalizer)
        return self._expression.map_batches(
            _NormalizeBatch(normalizer, threads), return_dtype=pl.String, is_elementwise=True
        )


@pl.api.register_series_namespace("quorin")
class QuorinSeries:
    def __init__(self, series: pl.Series) -> None:
        self._series = series

    def normalize(self, profile_or_normalizer: ProfileOrNormalizer, threads: int = 1) -> pl.Series:
        """The Series normalized, of the same dtype (Normalizer.normalize_column)."""
        return resolve_normalizer(profile_or_normalizer).normalize_column(
            self._series, threads=threads
        )
