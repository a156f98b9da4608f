"""Prints the engine benchmark's table from Google Benchmark's JSON output.

Usage: python3 bench/engine_table.py build/bench-engine/engine_bench.json

One row per benchmark: MB/s on the input's UTF-8 bytes, the best of the
repetitions, and the ratio to a plain memcpy of the same text. The text's
name is the first field of each run's label (bench/engine_bench.cpp).
"""

from __future__ import annotations

import json
import re
import sys
from typing import Dict, List, Tuple


def best_rates(runs: List[Dict[str, object]]) -> Dict[str, Tuple[str, float]]:
    """The best bytes per second of each benchmark, with its text's name."""
    best: Dict[str, Tuple[str, float]] = {}
    for run in runs:
        if run.get("run_type") != "iteration":
            continue
        name = str(run["run_name"])
        text = str(run["label"]).split(",")[0]
        rate = float(str(run["bytes_per_second"]))
        if name not in best or rate > best[name][1]:
            best[name] = (text, rate)
    return best


ROUTES = {"BM_Memcpy": "memcpy", "BM_Utf8": "utf-8",
          "BM_CodePoints": "code points"}


def describe(name: str) -> Tuple[str, str]:
    """The route (or what else is measured) and the threshold of a
    benchmark, from its name; arguments other than the text stand in for
    the threshold where it has none."""
    function, *arguments = name.split("/")
    route = ROUTES.get(function, function[3:] if function.startswith("BM_")
                       else function)
    found = re.search(r"threshold:(\d+)", name)
    if found:
        return route, "none" if found.group(1) == "0" else found.group(1)
    others = [a for a in arguments if not a.startswith("text:")]
    return route, ",".join(others) or "-"


def main(path: str) -> None:
    with open(path, encoding="utf-8") as file:
        runs = json.load(file)["benchmarks"]
    best = best_rates(runs)
    memcpy = {text: rate for name, (text, rate) in best.items()
              if name.startswith("BM_Memcpy")}
    print(f"{'text':<16} {'route':<12} {'threshold':<10} "
          f"{'MB/s':>9} {'x memcpy':>9}")
    for name, (text, rate) in best.items():
        route, threshold = describe(name)
        ratio = rate / memcpy[text] if text in memcpy else float("nan")
        print(f"{text:<16} {route:<12} {threshold:<10} "
              f"{rate / 1e6:>9.0f} {ratio:>9.3f}")


if __name__ == "__main__":
    main(sys.argv[1])
