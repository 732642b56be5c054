#!/usr/bin/env python3
"""Whole-process start-up time of halvenor beside /bin/true: median of repeated runs.

usage: cold_start.py HALVENOR [RUNS]   (RUNS defaults to 300)

Each run is one fork+exec+wait timed from the parent with a monotonic clock. The data
directory is made once beforehand, so every measured run is a warm start.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def measure(argv, runs):
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        samples.append((time.perf_counter_ns() - t0) / 1e6)
        if rc != 0:
            sys.exit(f"{argv} exited with {rc}")
    samples.sort()
    return statistics.median(samples), samples[len(samples) // 10], samples[len(samples) * 9 // 10]


def main():
    exe = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with tempfile.TemporaryDirectory() as home:
        cases = [
            ("/bin/true", ["/bin/true"]),
            ("--version", [exe, "--version"]),
            ("vfs write (memory-only)", [exe, "--memory-only", "--home", home, "vfs", "write", "boot.txt", "ok"]),
            ("vfs read (memory-only)", [exe, "--memory-only", "--home", home, "vfs", "read", "boot.txt"]),
            ("vfs write (with store)", [exe, "--home", home, "vfs", "write", "boot.txt", "ok"]),
        ]
        for _, argv in cases:  # warm-up, and the data directory exists before timing
            measure(argv, 5)
        print(f"{'case':28} {'median ms':>10} {'p10':>7} {'p90':>7}   ({runs} runs)")
        for name, argv in cases:
            med, p10, p90 = measure(argv, runs)
            print(f"{name:28} {med:10.2f} {p10:7.2f} {p90:7.2f}")


if __name__ == "__main__":
    main()
