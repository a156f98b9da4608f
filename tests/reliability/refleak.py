"""Reference-leak hunt over every entry point and error path of the module.

Run the way CPython's own refleak runs work: each case is repeated in rounds;
the first rounds warm caches up (interned names, the internal-failure class,
free lists), the later ones are measured. A case leaks when every measured
round grows the interpreter's total reference count (debug interpreters
only, sys.gettotalrefcount) or its count of allocated memory blocks. A
one-off growth in a single round is a cache filling, not a leak.

The MemoryError path needs a capped address space, so the script caps its
own (RLIMIT_AS) before it starts and asks for outputs far beyond the cap.

Usage: python refleak.py [--rounds-warmup N] [--rounds N] [--calls N]
Exits non-zero on a leak and prints the deltas of every case.
"""

import argparse
import gc
import os
import resource
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import CASES, SHARED, package_cases, run_case  # noqa: E402
from quorin_core_native import PyNormalizer  # noqa: E402

GIB = 1 << 30


def cap_address_space(headroom):
    """Caps the address space at what is mapped now plus headroom."""
    with open("/proc/self/statm") as statm:
        mapped = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    limit = mapped + headroom
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return limit


def memory_error_cases(limit):
    """Calls whose output cannot fit under the cap: the engine's buffer and
    the result str would each need more than half of it. Sizes around and
    far beyond the cap fail in the engine's own buffers or in the making of
    the result str, whichever comes to allocate too much."""
    replacement = "x" * (1 << 20)
    expanding = PyNormalizer({}, {"a": replacement})
    cases = []
    for fraction in (0.6, 0.9, 4.0):
        repeats = max(1, int(limit * fraction) >> 20)
        text = "a" * repeats
        cases.append(
            (
                f"memory_error_{fraction}x_cap",
                lambda text=text: expanding.normalize(text),
                MemoryError,
            )
        )
    return cases


def snapshot(watched):
    total = getattr(sys, "gettotalrefcount", lambda: 0)
    return (total(), sys.getallocatedblocks(), *(sys.getrefcount(o) for o in watched))


def measure(call, expected, warmup, rounds, calls, watched):
    """Per measured round, the growth of each figure of snapshot(). Each
    round is compared with the end of the one before and the lists are
    filled in place, so that the measuring itself adds nothing."""
    deltas = [[0] * rounds for _ in range(2 + len(watched))]
    gc.collect()
    last = snapshot(watched)
    for round_index in range(warmup + rounds):
        for _ in range(calls):
            run_case(call, expected)
        gc.collect()
        now = snapshot(watched)
        if round_index >= warmup:
            for figure, (before, after) in enumerate(zip(last, now)):
                deltas[figure][round_index - warmup] = after - before
        last = now
    return deltas


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds-warmup", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    limit = cap_address_space(2 * GIB)
    debug = hasattr(sys, "gettotalrefcount")
    print(
        f"interpreter {sys.version.split()[0]}"
        f"{' (debug: total reference count measured)' if debug else ''},"
        f" address space capped at {limit / GIB:.1f} GiB"
    )

    # Objects whose own counts must not move, whatever the case.
    watched = {
        "PyNormalizer": PyNormalizer,
        "shared instance": SHARED,
        "None": None,
        "TypeError": TypeError,
    }
    figures = ["total refs", "blocks"] + [f"refs of {name}" for name in watched]
    if not debug:
        figures[0] = None

    leaks = []
    # The MemoryError cases make one call a round: each maps gigabytes.
    all_cases = [
        (name, call, expected, args.calls) for name, call, expected in CASES + package_cases()
    ]
    all_cases += [(name, call, expected, 1) for name, call, expected in memory_error_cases(limit)]
    worst = [0] * len(figures)
    for name, call, expected, calls in all_cases:
        deltas = measure(
            call, expected, args.rounds_warmup, args.rounds, calls, list(watched.values())
        )
        growing = [
            figure
            for figure, rounds in zip(figures, deltas)
            if figure and all(d > 0 for d in rounds)
        ]
        worst = [max(w, sum(d)) for w, d in zip(worst, deltas)]
        print(
            f"{'LEAK' if growing else 'ok  '} {name:36} refs {deltas[0]} "
            f"blocks {deltas[1]}{' growing: ' if growing else ''}"
            f"{', '.join(growing)}"
        )
        if growing:
            leaks.append(name)

    # The same process still works after every failure above.
    assert SHARED.normalize("aaa") == "bb", SHARED.normalize("aaa")

    print(
        f"{len(all_cases)} cases, {args.rounds} measured rounds each; "
        "largest growth over all measured rounds of one case: "
        + ", ".join(f"{figure} {w:+d}" for figure, w in zip(figures, worst) if figure)
    )
    if leaks:
        print("leaking:", ", ".join(leaks))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
