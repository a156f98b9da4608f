"""Resident memory stays flat over a million normalize calls and a hundred
thousand constructions.

Each phase is warmed up first (allocator arenas, free lists and caches
settle), then run in full; the growth of the resident set over the full run
must stay under a small slack that allocator fragmentation can explain but a
leak of even a few bytes per call cannot (a million calls leaking 8 bytes
each would already be 8 MB).

Usage: python rss.py [--calls N] [--constructions N] [--slack-kib N]
"""

import argparse
import gc
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import CHAR_MAP, LABIALIZED_MAP, TEXT  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402


def resident_kib():
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def phase(name, step, count, slack_kib):
    for _ in range(count // 10):
        step()
    gc.collect()
    before = resident_kib()
    for _ in range(count):
        step()
    gc.collect()
    delta = resident_kib() - before
    verdict = "ok" if delta <= slack_kib else "GROWS"
    print(
        f"{verdict:5} {name}: {count} calls, resident {before} KiB -> "
        f"{before + delta} KiB ({delta:+d} KiB)"
    )
    return delta <= slack_kib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1_000_000)
    parser.add_argument("--constructions", type=int, default=100_000)
    parser.add_argument("--slack-kib", type=int, default=512)
    args = parser.parse_args()

    normalizer = PyNormalizer(CHAR_MAP, LABIALIZED_MAP, 2)
    long_text = TEXT * 50

    def failing_call():
        try:
            normalizer.normalize("a\ud800")
        except UnicodeEncodeError:
            pass

    def failing_construction():
        try:
            PyNormalizer({"a": "b"}, {"k": 1})
        except TypeError:
            pass

    results = [
        phase(
            "normalize, short text", lambda: normalizer.normalize(TEXT), args.calls, args.slack_kib
        ),
        phase(
            "normalize, long text",
            lambda: normalizer.normalize(long_text),
            args.calls // 10,
            args.slack_kib,
        ),
        phase("normalize, failing", failing_call, args.calls // 10, args.slack_kib),
        phase(
            "construction and destruction",
            lambda: PyNormalizer(CHAR_MAP, LABIALIZED_MAP, 2),
            args.constructions,
            args.slack_kib,
        ),
        phase("construction, failing", failing_construction, args.constructions, args.slack_kib),
    ]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
