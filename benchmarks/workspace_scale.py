#!/usr/bin/env python3
"""The workspace at repository scale, whole processes, beside git on the same tree.

usage: workspace_scale.py [--files N] [--runs R] [--with-bench] HALVENOR

Builds a workspace of N files of 10 KiB (default 20,000) in a fresh data directory and a git
repository over the same tree (its .git kept outside it), then reports in one run:
  - one-shot `vfs read` and `vfs write` beside `git status` (median time, peak RSS);
  - `halvenor mcp` from start to its first reply, and its peak RSS;
  - snapshot after 20 changed files beside `git add -A && git commit`;
  - rollback of 20 changed files beside `git reset --hard`;
  - a first snapshot of a 2,000-file workspace;
  - one long `halvenor mcp` session that rewrites a 10 MB file 40 times and appends 10 KiB to
    another 400 times: its peak RSS;
  - with --with-bench, the rows of the product's own `halvenor bench` where every file of the
    corpus is rewritten, beside the directory copy and git.
Snapshot and rollback are medians of R rounds, each round changing the same 20 files anew.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CHANGED = 20


# Every measured process starts under child_usage (built in main), which reports its own wall time
# and peak RSS: read here through wait4, a child's peak would include this Python process's size.
CHILD_USAGE = None


def build_child_usage(into):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "child_usage.c")
    exe = os.path.join(into, "child_usage")
    subprocess.run(["cc", "-O2", "-o", exe, source], check=True)
    return exe


def usage_of(report):
    """(seconds, peak RSS in MiB) that child_usage wrote to `report`."""
    with open(report) as f:
        ns, kib = f.read().split()
    os.unlink(report)
    return int(ns) / 1e9, int(kib) / 1024


def under_child_usage(argv):
    report = os.path.join(tempfile.gettempdir(), f"hvn-usage-{os.getpid()}")
    return [CHILD_USAGE, report, *argv], report


def run(argv, cwd=None, env=None, stdin=None):
    """(seconds, peak RSS in MiB) of one process, which must succeed."""
    argv, report = under_child_usage(argv)
    p = subprocess.run(argv, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        sys.exit(f"{argv[2:]} exited with {p.returncode}: {p.stderr.decode(errors='replace')}")
    return usage_of(report)


def median_of(runs, argv_fn, **kw):
    samples = [run(argv_fn(i), **kw) for i in range(runs)]
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def make_corpus(root, files):
    block = ("lorem ipsum dolor sit amet, consectetur adipiscing elit " * 200)[:10 * 1024 - 32]
    for i in range(files):
        d = os.path.join(root, f"d{i % 100:02d}", f"s{(i // 100) % 20:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.txt"), "w") as f:
            f.write(f"file {i:05d}\n{block}\n")


def change(root, files, version):
    for i in range(0, files, files // CHANGED)[:CHANGED]:
        path = os.path.join(root, f"d{i % 100:02d}", f"s{(i // 100) % 20:02d}", f"f{i:05d}.txt")
        with open(path, "a") as f:
            f.write(f"change {version}\n")


class Home:
    def __init__(self, exe, files):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="hvn-scale-")
        run(self.cli("vfs", "write", "seed.txt", "seed"))
        self.ws = os.path.join(self.dir, "sessions", "default", "workspace")
        make_corpus(self.ws, files)
        self.git_dir = os.path.join(self.dir, "git")
        self.git(["init", "-q"])
        self.git(["add", "-A"])
        self.git(["commit", "-q", "-m", "corpus"])

    def cli(self, *args):
        return [self.exe, "--home", self.dir, *args]

    def git(self, args):
        return run(["git", f"--git-dir={self.git_dir}", f"--work-tree={self.ws}",
                    "-c", "user.name=b", "-c", "user.email=b@b", *args])

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def mcp_first_reply(exe, home):
    argv, report = under_child_usage([exe, "--home", home, "mcp"])
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    p.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}\n')
    p.stdin.flush()
    p.stdout.readline()
    elapsed = time.perf_counter() - t0
    p.stdin.close()
    p.wait()
    return elapsed, usage_of(report)[1]


def long_session(exe, home):
    argv, report = under_child_usage([exe, "--home", home, "mcp"])
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    big = "x" * (10 * 1000 * 1000)
    piece = "y" * 10240
    n = 0

    def call(name, args):
        nonlocal n
        n += 1
        msg = {"jsonrpc": "2.0", "id": n, "method": "tools/call", "params": {"name": name, "arguments": args}}
        p.stdin.write((json.dumps(msg) + "\n").encode())
        p.stdin.flush()
        reply = p.stdout.readline()
        if b'"isError":true' in reply:
            sys.exit(f"{name} failed: {reply[:300]!r}")

    for i in range(40):
        call("vfs_write", {"path": "big.bin", "content": big[:-1] + str(i % 10)})
    for _ in range(400):
        call("vfs_append", {"path": "log.txt", "content": piece})
    p.stdin.close()
    p.wait()
    return usage_of(report)[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--with-bench", action="store_true")
    parser.add_argument("halvenor")
    args = parser.parse_args()
    exe = os.path.abspath(args.halvenor)
    rows = []
    global CHILD_USAGE
    tools = tempfile.mkdtemp(prefix="hvn-tools-")
    try:
        CHILD_USAGE = build_child_usage(tools)
        measure(args, exe, rows)
    finally:
        shutil.rmtree(tools, ignore_errors=True)


def measure(args, exe, rows):

    def row(name, seconds, rss=None, beside=None):
        rows.append((name, seconds, rss, beside))
        extra = f"   peak {rss:7.1f} MiB" if rss is not None else ""
        print(f"{name:44s} {seconds * 1000:9.1f} ms{extra}" + (f"   ({beside})" if beside else ""), flush=True)

    home = Home(exe, args.files)
    try:
        print(f"workspace: {args.files} files of 10 KiB", flush=True)
        # The first start builds the stat cache; every later one starts from it.
        run(home.cli("snapshot", "create", "base"))
        t, m = median_of(args.runs, lambda i: ["git", f"--git-dir={home.git_dir}", f"--work-tree={home.ws}",
                                              "status", "--porcelain"])
        row("git status", t, m)
        t, m = median_of(args.runs, lambda i: home.cli("vfs", "read", "seed.txt"))
        row("halvenor vfs read", t, m)
        t, m = median_of(args.runs, lambda i: home.cli("vfs", "write", "note.txt", f"hi {i}"))
        row("halvenor vfs write", t, m)
        samples = [mcp_first_reply(exe, home.dir) for _ in range(args.runs)]
        row("halvenor mcp, start to first reply", statistics.median(s[0] for s in samples),
            max(s[1] for s in samples))

        snaps, commits = [], []
        for r in range(args.runs):
            change(home.ws, args.files, 100 + r)
            snaps.append(run(home.cli("snapshot", "create", f"twenty-{r}")))
            g, _ = home.git(["add", "-A"])
            g2, _ = home.git(["commit", "-q", "-m", f"twenty-{r}"])
            commits.append(g + g2)
        t, g = statistics.median(x[0] for x in snaps), statistics.median(commits)
        row(f"snapshot after {CHANGED} changed files", t, max(x[1] for x in snaps),
            f"git add -A && git commit: {g * 1000:.1f} ms, {g / t:.2f}x ours")

        backs, resets = [], []
        for r in range(args.runs):
            change(home.ws, args.files, 200 + r)
            backs.append(run(home.cli("snapshot", "rollback", f"twenty-{args.runs - 1}")))
            change(home.ws, args.files, 200 + r)
            g, _ = home.git(["reset", "--hard", "-q"])
            resets.append(g)
        t, g = statistics.median(x[0] for x in backs), statistics.median(resets)
        row(f"rollback of {CHANGED} files", t, max(x[1] for x in backs),
            f"git reset --hard: {g * 1000:.1f} ms, {g / t:.2f}x ours")
    finally:
        home.close()

    small = Home(exe, 2000)
    try:
        t, m = run(small.cli("snapshot", "create", "first"))
        row("first snapshot of 2,000 files", t, m)
        row("long mcp session (40 x 10 MB, 400 x 10 KiB)", 0, long_session(exe, small.dir))
    finally:
        small.close()

    if args.with_bench:
        bench_home = tempfile.mkdtemp(prefix="hvn-bench-")
        try:
            out = subprocess.run([exe, "--home", bench_home, "bench", "--json"], check=True, capture_output=True)
            measured = {m["name"]: m for m in json.loads(out.stdout)["measurements"]}
            for n in (50, 200):
                ours = measured[f"halvenor_vfs_snapshot_rollback_{n}"]["median_us"] / 1e6
                cp = measured[f"native_dir_copy_restore_{n}"]["median_us"] / 1e6
                git = measured.get(f"git_commit_reset_{n}", {}).get("median_us")
                beside = f"directory copy {cp * 1000:.1f} ms" + (f", git {git / 1000:.1f} ms" if git else "")
                row(f"halvenor bench, {n} files all rewritten", ours, None, beside)
        finally:
            shutil.rmtree(bench_home, ignore_errors=True)


if __name__ == "__main__":
    main()
