"""Prints the engine benchmark's tables from Google Benchmark's JSON output
and writes them as CSV.

Usage: python3 bench/engine_table.py build/bench-engine/engine_bench.json
           [bench/results/engine_bench.csv]

First the machine (processor, the instruction sets the engine's kernels
use, cores, load) and the shape of each text; then one row per text,
route (or what else is measured) and threshold: GB/s on the input's UTF-8
bytes, the best of the repetitions, for each kernel, with each vector
kernel's ratio to the portable one and the best's ratio to a plain memcpy
of the same text. The text's name is the first field of each run's label
(bench/engine_bench.cpp).
"""

from __future__ import annotations

import csv
import json
import os
import re
import sys
from typing import Dict, List, Tuple

ROUTES = {
    "BM_Memcpy": "memcpy",
    "BM_Utf8": "utf-8",
    "BM_CodePoints": "code points",
    "BM_Utf8Scoped": "utf-8 scoped",
    "BM_CodePointsScoped": "code points scoped",
    "BM_Utf8Counted": "utf-8 counted",
    "BM_CodePointsCounted": "code points counted",
}
# basic_types.h's Kernel and utf8_transcode.h's TranscodeKernel number their
# kernels alike.
KERNELS = {"1": "portable", "2": "avx2", "3": "avx512"}
# The flags of /proc/cpuinfo that the kernels are chosen by.
FLAGS = ("avx2", "bmi1", "popcnt", "avx512f", "avx512bw", "avx512vl", "avx512_vbmi2")


def best_rates(runs: List[Dict[str, object]]) -> Dict[str, Tuple[str, float]]:
    """The best bytes per second of each benchmark, with its text's name."""
    best: Dict[str, Tuple[str, float]] = {}
    for run in runs:
        if run.get("run_type") != "iteration" or run.get("error_occurred"):
            continue
        name = str(run["run_name"])
        text = str(run["label"]).split(",")[0]
        rate = float(str(run["bytes_per_second"]))
        if name not in best or rate > best[name][1]:
            best[name] = (text, rate)
    return best


def describe(name: str) -> Tuple[str, str, str]:
    """The route (or what else is measured), the threshold and the kernel
    of a benchmark, from its name."""
    function, *arguments = name.split("/")
    route = ROUTES.get(function, function[3:] if function.startswith("BM_") else function)
    values = dict(a.split(":", 1) for a in arguments if ":" in a)
    threshold = values.get("threshold")
    threshold = "-" if threshold is None else ("none" if threshold == "0" else threshold)
    return route, threshold, KERNELS.get(values.get("kernel", ""), "-")


def machine(context: Dict[str, object]) -> List[str]:
    flags: List[str] = []
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("flags"):
                    present = set(line.split(":", 1)[1].split())
                    flags = [f for f in FLAGS if f in present]
                    break
    except OSError:
        pass
    load = context.get("load_avg") or []
    return [
        f"cpu: {context.get('cpu model', '?')}, {context.get('num_cpus', '?')} cores",
        f"flags the kernels use: {' '.join(flags) or 'none'}; "
        f"kernels run: {context.get('kernels', '?')}",
        "load average at the start: " + " ".join(f"{x:.2f}" for x in load),
    ]


def main(path: str, csv_path: str) -> None:
    with open(path, encoding="utf-8") as file:
        data = json.load(file)
    context = data.get("context", {})
    for line in machine(context):
        print(line)
    for key in sorted(context):
        if key.startswith("text "):
            print(f"{key}: {context[key]}")
    best = best_rates(data["benchmarks"])
    memcpy = {text: rate for name, (text, rate) in best.items() if name.startswith("BM_Memcpy")}

    # Rows keyed by text, route and threshold, in the benchmark's order.
    rows: Dict[Tuple[str, str, str], Dict[str, float]] = {}
    for name, (text, rate) in best.items():
        route, threshold, kernel = describe(name)
        rows.setdefault((text, route, threshold), {})[kernel] = rate

    kernels = ["portable", "avx2", "avx512"]
    print()
    print(
        f"{'text':<16} {'route':<19} {'threshold':<9} "
        + " ".join(f"{k + ' GB/s':>13}" for k in kernels)
        + f" {'avx2 x port.':>12} {'avx512 x port.':>14} {'x memcpy':>9}"
    )
    records = []
    for (text, route, threshold), rates in rows.items():
        if "-" in rates:  # memcpy, one figure
            cells = [f"{rates['-'] / 1e9:>13.2f}", "", ""]
            fastest = rates["-"]
        else:
            cells = [f"{rates[k] / 1e9:>13.2f}" if k in rates else f"{'-':>13}" for k in kernels]
            fastest = max(rates.values())
        portable = rates.get("portable")
        ratios = [
            f"{rates[k] / portable:.2f}" if portable and k in rates else ""
            for k in ("avx2", "avx512")
        ]
        ratio = fastest / memcpy[text] if text in memcpy else float("nan")
        print(
            f"{text:<16} {route:<19} {threshold:<9} "
            + " ".join(f"{c:>13}" for c in cells)
            + f" {ratios[0]:>12} {ratios[1]:>14} {ratio:>9.3f}"
        )
        for kernel, rate in rates.items():
            records.append(
                {
                    "text": text,
                    "route": route,
                    "threshold": threshold,
                    "kernel": kernel,
                    "gb_per_s": f"{rate / 1e9:.4f}",
                    "x_portable": f"{rate / portable:.3f}" if portable else "",
                    "x_memcpy": f"{rate / memcpy[text]:.4f}" if text in memcpy else "",
                }
            )

    os.makedirs(os.path.dirname(csv_path) or ".", exist_ok=True)
    with open(csv_path, "w", newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, fieldnames=list(records[0]))
        writer.writeheader()
        writer.writerows(records)
    print(f"\nwritten: {csv_path}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "bench/results/engine_bench.csv")
