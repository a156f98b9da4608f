"""A Normalizer runs unchanged on a Dask cluster of worker processes."""

from __future__ import annotations

import os
import random

import pytest

from quorin_core import load_profile

pytest.importorskip("dask.bag", reason="dask[bag] is not installed (pip install 'dask[bag]')")
pytest.importorskip("distributed", reason="distributed is not installed (pip install distributed)")

import dask.bag as db  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402


def generated_corpus(lines: int) -> list:
    rng = random.Random(11)
    letters = "ሀሐኀሰሠአዐጸፀሏቈሗ ab"
    return [
        "".join(rng.choice(letters) * rng.randint(1, 5) for _ in range(rng.randint(0, 15)))
        for _ in range(lines)
    ]


def test_dask_bag_on_worker_processes_matches_one_process():
    normalizer = load_profile("amharic")
    lines = generated_corpus(5000)
    expected = list(normalizer.normalize_lines(lines))
    with LocalCluster(
        processes=True, n_workers=2, threads_per_worker=1, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        worker_pids = set(client.run(os.getpid).values())
        assert len(worker_pids) == 2 and os.getpid() not in worker_pids
        bag = db.from_sequence(lines, npartitions=16)
        per_line = bag.map(normalizer).compute()
        per_partition = bag.map_partitions(
            lambda part: list(normalizer.normalize_lines(part))
        ).compute()
    assert len(per_line) == len(expected)
    for number, (got, want) in enumerate(zip(per_line, expected)):
        assert got == want, f"line {number}"
    assert per_partition == expected
