#!/usr/bin/env python3
"""Benchmark deploy side by side with what a user would pick instead.

usage: bench/run.py [--deploy build/deploy] [--dir SCRATCH] [--rounds N]
                    [--scenarios large,sparse,small,replace]

Creates its data under SCRATCH (default: a new directory in /var/tmp), warms
up, then runs deploy and each comparison alternately ROUNDS times per
scenario and prints the median time of each, the median of the pairwise
ratios deploy/other, and the peak memory (maximum resident set) of each.
Comparisons: kcopy (a minimal in-kernel copier built from bench/kcopy.cpp,
the limit), Python's shutil, and rsync when installed.

Every program writes its own destination, which its previous run left
there, so each one replaces an existing file as an installation does.
Dirty data is flushed before every timed run, so that no program pays for
the write-back of the one before it.  Times and peak memory come from
bench/runproc.cpp, which starts each command: a child forked from the
interpreter would be charged the interpreter's resident set.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20


def build(scratch, name, *flags):
    exe = os.path.join(scratch, name)
    subprocess.run(["c++", "-O2", "-std=c++20", *flags, "-o", exe,
                    os.path.join(HERE, name + ".cpp")], check=True)
    return exe


RUNPROC = None


def timed(cmd):
    """Runs CMD from a clean page cache state; returns (seconds, peak resident KiB)."""
    os.sync()
    r = subprocess.run([RUNPROC] + cmd, stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("failed: %s" % " ".join(cmd))
    seconds, maxrss = r.stdout.split()
    return float(seconds), int(maxrss)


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
    """Yields (key, title, commands, block check, directories emptied before each run)."""
    deploy = args.deploy
    want = set(args.scenarios.split(","))
    large = make_large(d) if "large" in want else None
    sparse = make_sparse(d) if "sparse" in want else None
    small = make_small(d) if want & {"small", "replace"} else None
    have_rsync = shutil.which("rsync") is not None
    py = sys.executable
    progs = ["deploy", "kcopy", "shutil"] + (["rsync"] if have_rsync else [])
    out = {p: os.path.join(d, "out-" + p) for p in progs}
    outdir = {p: os.path.join(d, "outdir-" + p) for p in progs}
    for p in progs:
        os.makedirs(outdir[p], exist_ok=True)
    # rsync would skip a destination of the same size and time: -I makes it copy.
    rsync = ["rsync", "--whole-file", "--ignore-times"]

    def only_present(cmds):
        return {k: v for k, v in cmds.items() if k in progs}

    def into_dirs():
        return only_present({
            "deploy": [deploy, "-t", outdir["deploy"]] + small,
            "kcopy": [kcopy] + small + [outdir["kcopy"]],
            "shutil": [py, "-c", SHUTIL_MANY] + small + [outdir["shutil"]],
            "rsync": rsync + small + [outdir["rsync"] + "/"],
        })
    if large:
        yield "large", "large file (512 MiB), replacing the previous copy", only_present({
            "deploy": [deploy, large, out["deploy"]],
            "kcopy": [kcopy, large, out["kcopy"]],
            "shutil": [py, "-c", SHUTIL_ONE, large, out["shutil"]],
            "rsync": rsync + [large, out["rsync"]],
        }), None, None
    if sparse:
        yield "sparse", "sparse file (8 GiB, 4 MiB of data), replacing the previous copy", \
            only_present({
                "deploy": [deploy, sparse, out["deploy"]],
                "kcopy": [kcopy, "-s", sparse, out["kcopy"]],
                "shutil": [py, "-c", SHUTIL_ONE, sparse, out["shutil"]],
                "rsync": rsync + ["--sparse", sparse, out["rsync"]],
            }), (sparse, out["deploy"], out["kcopy"]), None
    # A staging directory as a package build installs into: empty each time.
    if "small" in want:
        yield "small", "3000 small files into an empty directory", into_dirs(), None, outdir
    # Over an installation of the same files: the kernel's freeing of the
    # replaced files' blocks, the same for everyone, dominates.
    if "replace" in want:
        yield "replace", "3000 small files over their earlier copies", into_dirs(), None, None


def empty_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deploy", default=os.path.join(HERE, "..", "build", "deploy"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scenarios", default="large,sparse,small,replace",
                    help="comma-separated subset of large,sparse,small,replace")
    args = ap.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    d = args.dir or tempfile.mkdtemp(prefix="deploy-bench-", dir="/var/tmp")
    os.makedirs(d, exist_ok=True)
    print("machine: %d cores; data in %s" % (os.cpu_count(), d))
    global RUNPROC
    RUNPROC = build(d, "runproc", "-static")
    kcopy = build(d, "kcopy")
    try:
        for _, title, cmds, blocks, fresh in scenarios(args, d, kcopy):
            def run(k):
                if fresh:
                    empty_dir(fresh[k])
                return timed(cmds[k])
            times = {k: [] for k in cmds}
            rss = {k: 0 for k in cmds}
            for k in cmds:  # warm-up
                run(k)
            for _ in range(args.rounds):
                for k in cmds:
                    t, m = run(k)
                    times[k].append(t)
                    rss[k] = max(rss[k], m)
            print("\n%s" % title)
            print("  %-8s %10s %12s %12s" % ("program", "median s", "deploy/it", "peak RSS"))
            for k in cmds:
                ratios = [a / b for a, b in zip(times["deploy"], times[k])]
                print("  %-8s %10.4f %12.3f %9.1f MiB" % (
                    k, statistics.median(times[k]), statistics.median(ratios), rss[k] / 1024))
            if blocks:
                os.sync()
                src, dst, lim = (os.stat(p).st_blocks for p in blocks)
                print("  allocated 512-byte blocks: source %d, deploy's copy %d (%.2f of the"
                      " source), kcopy's %d" % (src, dst, dst / src, lim))
            sys.stdout.flush()
    finally:
        if not args.dir:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
