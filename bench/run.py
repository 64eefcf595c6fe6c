#!/usr/bin/env python3
"""Benchmark deploy side by side with what a user would pick instead.

usage: bench/run.py [--deploy build/deploy] [--dir SCRATCH] [--rounds N]

Creates its data under SCRATCH (default: a new directory in /var/tmp), warms
up, then runs deploy and each comparison alternately ROUNDS times per
scenario and prints the median time of each, the median of the pairwise
ratios deploy/other, and the peak memory (maximum resident set) of each.
Comparisons: kcopy (a minimal in-kernel copier built from bench/kcopy.cpp,
the limit), Python's shutil, and rsync when installed.
"""
import argparse
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20


def build_kcopy(scratch):
    exe = os.path.join(scratch, "kcopy")
    subprocess.run(["c++", "-O2", "-std=c++20", "-o", exe, os.path.join(HERE, "kcopy.cpp")],
                   check=True)
    return exe


def timed(cmd):
    """Runs CMD; returns (seconds, peak resident KiB)."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(cmd[0], cmd)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("failed: %s" % " ".join(cmd))
    return elapsed, usage.ru_maxrss


SHUTIL_ONE = ("import shutil,sys\n"
              "shutil.copyfile(sys.argv[1], sys.argv[2]); shutil.copymode(sys.argv[1], sys.argv[2])\n")
SHUTIL_MANY = ("import shutil,sys,os\n"
               "d=sys.argv[-1]\n"
               "for f in sys.argv[1:-1]:\n"
               "    t=os.path.join(d, os.path.basename(f)); shutil.copyfile(f, t); os.chmod(t, 0o755)\n")


def make_large(d):
    path = os.path.join(d, "large")
    with open(path, "wb") as f:
        block = os.urandom(MiB)
        for _ in range(512):
            f.write(block)
    return path


def make_sparse(d):
    path = os.path.join(d, "sparse")
    with open(path, "wb") as f:
        for i in range(4):
            f.seek(i * (2 << 30) + 4096)
            f.write(os.urandom(MiB))
        f.truncate(8 << 30)
    return path


def make_small(d):
    src = os.path.join(d, "small")
    os.makedirs(src, exist_ok=True)
    rng = random.Random(1)
    files = []
    for i in range(3000):
        p = os.path.join(src, "f%04d" % i)
        with open(p, "wb") as f:
            f.write(os.urandom(rng.randint(512, 20 * 1024)))
        files.append(p)
    return files


def scenarios(args, d, kcopy):
    deploy = args.deploy
    large, sparse, small = make_large(d), make_sparse(d), make_small(d)
    out = os.path.join(d, "out")
    outdir = os.path.join(d, "outdir")
    os.makedirs(outdir, exist_ok=True)
    have_rsync = shutil.which("rsync") is not None
    py = sys.executable
    yield "large file (512 MiB)", {
        "deploy": [deploy, large, out],
        "kcopy": [kcopy, large, out],
        "shutil": [py, "-c", SHUTIL_ONE, large, out],
        **({"rsync": ["rsync", "--whole-file", large, out]} if have_rsync else {}),
    }, None
    yield "sparse file (8 GiB, 4 MiB of data)", {
        "deploy": [deploy, sparse, out],
        "kcopy": [kcopy, "-s", sparse, out],
        "shutil": [py, "-c", SHUTIL_ONE, sparse, out],
        **({"rsync": ["rsync", "--sparse", "--whole-file", sparse, out]} if have_rsync else {}),
    }, (sparse, out)
    yield "3000 small files into a directory", {
        "deploy": [deploy, "-t", outdir] + small,
        "kcopy": [kcopy] + small + [outdir],
        "shutil": [py, "-c", SHUTIL_MANY] + small + [outdir],
        **({"rsync": ["rsync", "--whole-file"] + small + [outdir + "/"]} if have_rsync else {}),
    }, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deploy", default=os.path.join(HERE, "..", "build", "deploy"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    d = args.dir or tempfile.mkdtemp(prefix="deploy-bench-", dir="/var/tmp")
    os.makedirs(d, exist_ok=True)
    print("machine: %d cores; data in %s" % (os.cpu_count(), d))
    kcopy = build_kcopy(d)
    try:
        for name, cmds, blocks in scenarios(args, d, kcopy):
            times = {k: [] for k in cmds}
            rss = {k: 0 for k in cmds}
            for k, c in cmds.items():  # warm-up
                timed(c)
            for _ in range(args.rounds):
                for k, c in cmds.items():
                    t, m = timed(c)
                    times[k].append(t)
                    rss[k] = max(rss[k], m)
            print("\n%s" % name)
            print("  %-8s %10s %12s %12s" % ("program", "median s", "deploy/it", "peak RSS"))
            for k in cmds:
                ratios = [a / b for a, b in zip(times["deploy"], times[k])]
                print("  %-8s %10.4f %12.3f %9.1f MiB" % (
                    k, statistics.median(times[k]), statistics.median(ratios), rss[k] / 1024))
            if blocks:
                src, dst = (os.stat(p) for p in blocks)
                timed(cmds["deploy"])
                dst = os.stat(blocks[1])
                print("  allocated blocks: source %d, deploy's copy %d" % (src.st_blocks, dst.st_blocks))
    finally:
        if not args.dir:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
