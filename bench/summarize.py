#!/usr/bin/env python3
"""Turns Google Benchmark JSON (with repetitions) into a markdown table of
medians and zipkit/libzip ratios.

Usage: summarize.py RESULTS.json
"""
import json
import sys


def main():
    results = json.load(open(sys.argv[1]))
    medians = {}
    counters = {}
    for run in results["benchmarks"]:
        if run.get("aggregate_name") != "median":
            continue
        name = run["run_name"]
        medians[name] = run["real_time"]
        if "archive_bytes" in run:
            counters[name] = run["archive_bytes"]
    print("| workload | zipkit ms | libzip ms | zipkit / libzip | notes |")
    print("|---|---:|---:|---:|---|")
    for name, zipkit in medians.items():
        if not name.endswith("/zipkit"):
            continue
        stem = name[: -len("/zipkit")]
        libzip = medians.get(stem + "/libzip")
        notes = []
        sized = medians.get(stem + "/libzip-sized")
        if sized:
            notes.append(f"straight read into a sized string: {sized:.1f} ms, zipkit {zipkit / sized:.2f}×")
        chunks = medians.get(stem + "/zipkit-chunks")
        if chunks:
            notes.append(f"readChunks: {chunks:.1f} ms, the pulled read {zipkit / chunks:.2f}× its time")
        level6 = medians.get(stem + "/libzip-level6")
        if level6:
            notes.append(f"libzip at level 6: {level6:.1f} ms ({libzip / level6:.2f}× faster), "
                         f"archive {counters[stem + '/libzip-level6'] / counters[stem + '/libzip']:.3f}× the size")
        print(f"| {stem} | {zipkit:.1f} | {libzip:.1f} | {zipkit / libzip:.3f} | {'; '.join(notes)} |")


if __name__ == "__main__":
    main()
