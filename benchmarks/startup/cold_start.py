#!/usr/bin/env python3
"""Whole-process start-up time of halvenor beside /bin/true and python3 -c pass: median of repeated runs.

usage: cold_start.py [--runs N] HALVENOR [OTHER_HALVENOR ...]   (N defaults to 300)

Each run is one fork+exec+wait timed from the parent with a monotonic clock. Runs of the
programs given are interleaved, so that a change in the machine's load touches all of them
alike (name two builds to compare them). The data directory is made before timing, so every
measured run is a warm start.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def once(argv):
    t0 = time.perf_counter_ns()
    rc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    elapsed = (time.perf_counter_ns() - t0) / 1e6
    if rc != 0:
        sys.exit(f"{argv} exited with {rc}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as home:
        peers = {"/bin/true": ["/bin/true"], "python3 -c pass": [sys.executable, "-c", "pass"]}
        cases = [(name, lambda exe, argv=argv: argv) for name, argv in peers.items()]
        cases += [
            ("--version", lambda exe: [exe, "--version"]),
            ("vfs write (memory-only)", lambda exe: [exe, "--memory-only", "--home", home, "vfs", "write", "boot.txt", "ok"]),
            ("vfs read (memory-only)", lambda exe: [exe, "--memory-only", "--home", home, "vfs", "read", "boot.txt"]),
            ("vfs write (with store)", lambda exe: [exe, "--home", home, "vfs", "write", "boot.txt", "ok"]),
            ("vfs read (with store)", lambda exe: [exe, "--home", home, "vfs", "read", "boot.txt"]),
        ]
        programs = [os.path.abspath(p) for p in args.programs]
        jobs = [(name, exe, make(exe)) for exe in programs for name, make in cases
                if name not in peers or exe == programs[0]]
        for _, _, argv in jobs:  # warm-up; the data directory exists before timing
            for _ in range(5):
                once(argv)
        samples = {i: [] for i in range(len(jobs))}
        for _ in range(args.runs):
            for i, (_, _, argv) in enumerate(jobs):
                samples[i].append(once(argv))
        true_median = statistics.median(samples[0])
        print(f"{'program':40} {'case':26} {'median ms':>9} {'p10':>6} {'p90':>6} {'x true':>6}   ({args.runs} runs each)")
        for i, (name, exe, _) in enumerate(jobs):
            s = sorted(samples[i])
            label = "" if name in peers else exe
            m = statistics.median(s)
            print(f"{label[-40:]:40} {name:26} {m:9.2f} {s[len(s) // 10]:6.2f} {s[len(s) * 9 // 10]:6.2f} {m / true_median:6.1f}")


if __name__ == "__main__":
    main()
