"""Load and concurrency: many threads share one normalizer and build their
own, mixed with failing calls, for a bounded time.

Every result is checked against the pure-Python oracle of the Python tests,
every failing call must raise its documented exception, and the resident
set measured after a warm-up must not grow over the rest of the run. The
switch interval is made tiny so that threads change hands between almost
every pair of calls.

Usage: python load.py [--seconds N] [--threads N] [--seed N]
"""

import argparse
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import oracle  # noqa: E402
from cases import CASES, package_cases, run_case  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402
from rss import resident_kib  # noqa: E402

# Small mixed alphabet: ASCII, white space, 2-, 3- and 4-byte characters,
# so that keys hit and runs form often.
ALPHABET = "abk \t\u00a0\u00e9\u0301\u3000\u1200\U0001f600\x00"
FAILING = [
    (call, expected) for _, call, expected in CASES + package_cases() if expected is not None
]


def random_text(rng, longest):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(longest)))


def random_tables(rng):
    """Keys with distinct first characters, so the oracle's answer is the
    only right one."""
    firsts = rng.sample(ALPHABET, rng.randrange(len(ALPHABET)))
    split = rng.randrange(len(firsts) + 1)
    char_map = {first + random_text(rng, 2): random_text(rng, 3) for first in firsts[:split]}
    labialized_map = {first + random_text(rng, 2): random_text(rng, 5) for first in firsts[split:]}
    return char_map, labialized_map


def random_threshold(rng):
    return rng.choice([None, 0, 1, 2, 3, 2**64 - 1])


class Worker(threading.Thread):
    def __init__(self, seed, shared, shared_tables, deadline):
        super().__init__()
        self.rng = random.Random(seed)
        self.shared = shared
        self.shared_tables = shared_tables
        self.deadline = deadline
        self.calls = 0
        self.failure = None

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                self.step()
                self.calls += 1
        except BaseException as error:  # noqa: B036 - reported by main
            self.failure = f"{type(error).__name__}: {error}"

    def step(self):
        rng = self.rng
        choice = rng.random()
        if choice < 0.5:
            normalizer, tables = self.shared, self.shared_tables
        elif choice < 0.8:
            tables = (*random_tables(rng), random_threshold(rng))
            normalizer = PyNormalizer(*tables)
        else:
            run_case(*rng.choice(FAILING))
            return
        text = random_text(rng, 40)
        got = normalizer.normalize(text)
        want = oracle.normalize(*tables, text)
        if got != want:
            raise AssertionError(f"{tables!r} {text!r}: {got!r} != {want!r}")


def run(threads, seconds, seed):
    rng = random.Random(seed)
    shared_tables = (*random_tables(rng), 2)
    shared = PyNormalizer(*shared_tables)
    deadline = time.monotonic() + seconds
    workers = [Worker(seed + i + 1, shared, shared_tables, deadline) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return workers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--slack-kib", type=int, default=1024)
    args = parser.parse_args()
    sys.setswitchinterval(1e-6)
    # The unprintable-keyword case reports its str() failure as unraisable;
    # its own silencing swaps a process-wide hook, which threads would race.
    sys.unraisablehook = lambda unraisable: None

    # A short warm-up run, then the measured one.
    run(args.threads, min(2.0, args.seconds / 5), args.seed)
    before = resident_kib()
    workers = run(args.threads, args.seconds, args.seed + 1000)
    delta = resident_kib() - before

    failures = [w.failure for w in workers if w.failure]
    calls = sum(w.calls for w in workers)
    print(
        f"{args.threads} threads, {args.seconds:g} s: {calls} calls, "
        f"{len(failures)} failures, resident {delta:+d} KiB"
    )
    for failure in failures:
        print("  " + failure)
    if failures or delta > args.slack_kib:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
