"""The pandas Series accessor `quorin`, registered on import:

    import pandas as pd
    import quorin_core.pandas  # noqa: F401  (registers .quorin)

    df["text"] = df["text"].quorin.normalize("amharic")

It returns what Normalizer.normalize_column returns: a Series of the same
dtype, index and name.
"""

from __future__ import annotations

import os
from typing import Any, Union

import pandas as pd  # type: ignore[import-not-found,import-untyped,unused-ignore]

from quorin_core._columns import resolve_normalizer
from quorin_core._normalizer import Normalizer

__all__ = ["QuorinAccessor"]


@pd.api.extensions.register_series_accessor("quorin")
class QuorinAccessor:
    def __init__(self, series: Any) -> None:
        self._series = series

    def normalize(
        self, profile_or_normalizer: Union[Normalizer, str, "os.PathLike[str]"], threads: int = 1
    ) -> Any:
        """The Series normalized by a Normalizer, or by the profile of that
        name or path (read once per process)."""
        return resolve_normalizer(profile_or_normalizer).normalize_column(
            self._series, threads=threads
        )
