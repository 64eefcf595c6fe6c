#!/usr/bin/env python3
"""Benchmark deploy side by side with what a user would pick instead.

usage: bench/run.py [--deploy build/deploy] [--dir SCRATCH] [--rounds N]
                    [--scenarios NAME,...] [--variant OPTIONS]...

Creates its data under SCRATCH (default: a new directory in /var/tmp), warms
up, then runs deploy and each comparison alternately ROUNDS times per
scenario and prints the median time of each, the median of the pairwise
ratios deploy/other, and the peak memory (maximum resident set) of each.
Comparisons: kcopy (a minimal in-kernel copier built from bench/kcopy.cpp,
the limit; it also makes directories with one mkdir and one chmod each),
Python's shutil, and rsync when installed.

Scenarios (default: all):
  large      a 512 MiB file replacing the previous copy
  sparse     an 8 GiB file holding 4 MiB of data, replacing the previous copy
  startup    one 1-byte placement into a new name, 200 times in a shell loop
  small      3000 small files into an empty directory
  replace    3000 small files over their earlier copies, where SCRATCH is
  replace-elsewhere
             the same on a file system of the other kind: one with fast
             unlinks (tmpfs) when SCRATCH's are slow, else a loop-mounted
             ext4 image mounted with discard (needs root; skipped otherwise)
  dirs       -d with 10,000 directories on tmpfs
  deep       1000 separate -D runs into one existing tree of depth 10
  memory     peak memory for 30,000 operands

A file system has slow unlinks when removing a written-back file takes more
than SLOW_UNLINK_US on average: the benchmark writes 200 files, flushes them,
times their unlinks and prints the result with the file system's type and
whether it is mounted with discard (each unlink then waits for the device).

Each --variant=OPTIONS (e.g. --variant=--atomic, --variant=--sync, or
--variant="--atomic --sync" for both in one row; the '=' keeps the option
parser from taking OPTIONS for its own) adds a row "deploy OPTIONS" to every
scenario that places files, for options that change how files are written;
the ratios stay those of plain deploy to each row, and each variant's own
cost against plain deploy (the median of variant/deploy) is printed below
the table.  -d has no variant row (--atomic does not apply to it).

Every program writes its own destination, which its previous run left
there, so each one replaces an existing file as an installation does,
except where a scenario says "new" or "empty".  Dirty data is flushed before
every timed run, and the scratch directory's disk left to finish what is
under way (until no request completes for 0.2 s; 1 s before each
scenario), so that no
program pays for the write-back or the discards of the one before it, nor
of the scenario before.  Times and peak memory come from bench/runproc.cpp, which starts
each command: a child forked from the interpreter would be charged the
interpreter's resident set.  For the shell loops the peak is the largest of
any one process in the loop.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
ALL = "large,sparse,startup,small,replace,replace-elsewhere,dirs,deep,memory"
SLOW_UNLINK_US = 100


def build(scratch, name, *flags):
    exe = os.path.join(scratch, name)
    subprocess.run(["c++", "-O2", "-std=c++20", *flags, "-o", exe,
                    os.path.join(HERE, name + ".cpp")], check=True)
    return exe


RUNPROC = None
SCRATCH = "/"


def timed(cmd, cwd=None):
    """Runs CMD from a clean page cache state on a quiet disk; returns
    (seconds, peak resident KiB)."""
    settle(SCRATCH, quiet_s=0.2)
    r = subprocess.run([RUNPROC] + cmd, stdout=subprocess.PIPE, text=True, cwd=cwd)
    if r.returncode != 0:
        sys.exit("failed: %s" % " ".join(cmd[:6] + (["..."] if len(cmd) > 6 else [])))
    seconds, maxrss = r.stdout.split()
    return float(seconds), int(maxrss)


def block_device_of(path):
    """The /sys/block entry of the disk holding PATH, or None (tmpfs, say)."""
    st = os.stat(path)
    link = "/sys/dev/block/%d:%d" % (os.major(st.st_dev), os.minor(st.st_dev))
    if not os.path.exists(link):
        return None
    real = os.path.realpath(link)
    # A partition's directory sits inside its disk's.
    if os.path.exists(os.path.join(real, "partition")):
        real = os.path.dirname(real)
    return real if os.path.exists(os.path.join(real, "stat")) else None


def requests_done(disk):
    """The disk's completed reads, writes, discards and flushes so far."""
    with open(os.path.join(disk, "stat")) as f:
        fields = [int(n) for n in f.read().split()]
    return sum(fields[i] for i in (0, 4, 11, 15) if i < len(fields))


def settle(path, quiet_s=1.0, limit_s=30.0):
    """Flushes, then waits until the disk holding PATH has completed no
    request for QUIET_S (at most LIMIT_S): the discards and write-back that
    one scenario leaves behind would otherwise be charged to the next.  (The
    count of requests in flight is not used: a virtual disk may keep one
    there for good.)"""
    os.sync()
    disk = block_device_of(path)
    if not disk:
        return
    start = quiet_since = time.monotonic()
    done = requests_done(disk)
    while time.monotonic() - start < limit_s:
        time.sleep(0.05)
        now_done, now = requests_done(disk), time.monotonic()
        if now_done != done:
            done, quiet_since = now_done, now
        elif now - quiet_since >= quiet_s:
            return


class Row:
    """One program of a scenario: its command, what to do before each run
    (untimed), and the directory it runs in."""

    def __init__(self, cmd, prepare=None, cwd=None):
        self.cmd, self.prepare, self.cwd = cmd, prepare, cwd


SHUTIL_ONE = ("import shutil,sys\n"
              "shutil.copyfile(sys.argv[1], sys.argv[2]); shutil.copymode(sys.argv[1], sys.argv[2])\n")
SHUTIL_MANY = ("import shutil,sys,os\n"
               "d=sys.argv[-1]\n"
               "for f in sys.argv[1:-1]:\n"
               "    t=os.path.join(d, os.path.basename(f)); shutil.copyfile(f, t); os.chmod(t, 0o755)\n")
# sh -c LOOP sh COUNT PROGRAM ARG DEST OPTION...: runs PROGRAM OPTION... ARG
# DEST$i for i below COUNT, one process each, as a makefile's recipe does.
LOOP = ('n=$1; p=$2; a=$3; d=$4; shift 4; i=0; while [ $i -lt $n ]; do '
        '"$p" "$@" "$a" "$d$i" || exit 1; i=$((i+1)); done')


def loop(count, prog, opts, arg, dest_prefix):
    return ["/bin/sh", "-c", LOOP, "sh", str(count), prog, arg, dest_prefix] + opts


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


def make_small(d, name="small", count=3000, low=512, high=20 * 1024):
    src = os.path.join(d, name)
    os.makedirs(src, exist_ok=True)
    rng = random.Random(1)
    files = []
    for i in range(count):
        p = os.path.join(src, "f%05d" % i)
        with open(p, "wb") as f:
            f.write(os.urandom(rng.randint(low, high)))
        files.append(p)
    return files


def empty_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def mount_of(path):
    """(type, mount options and super options) of the file system holding PATH."""
    st = os.stat(path)
    dev = "%d:%d" % (os.major(st.st_dev), os.minor(st.st_dev))
    found = ("?", "")
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[2] != dev:
                continue
            sep = fields.index("-")
            found = (fields[sep + 1], fields[5] + "," + fields[sep + 3])
    return found


def unlink_probe(path):
    """Times the unlinks of 200 written-back 4 KiB files under PATH; returns
    (microseconds per unlink, description)."""
    probe = os.path.join(path, "unlink-probe")
    empty_dir(probe)
    names = [os.path.join(probe, "p%03d" % i) for i in range(200)]
    for n in names:
        with open(n, "wb") as f:
            f.write(os.urandom(4096))
    os.sync()
    start = time.perf_counter()
    for n in names:
        os.unlink(n)
    us = (time.perf_counter() - start) / len(names) * 1e6
    os.rmdir(probe)
    fstype, opts = mount_of(path)
    discard = "discard" in opts.split(",")
    kind = "slow" if us > SLOW_UNLINK_US else "fast"
    return us, "%s unlinks: %.0f µs each (%s%s)" % (
        kind, us, fstype, ", mounted with discard" if discard else "")


class Mounts:
    """File systems the benchmark mounted, unmounted at the end."""

    def __init__(self):
        self.points = []
        self.dirs = []

    def tmpfs(self, d):
        """A tmpfs directory: /dev/shm when it is one, else one mounted (root)."""
        if os.path.isdir("/dev/shm") and mount_of("/dev/shm")[0] == "tmpfs":
            self.dirs.append(tempfile.mkdtemp(prefix="deploy-bench-", dir="/dev/shm"))
            return self.dirs[-1]
        point = os.path.join(d, "tmpfs")
        os.makedirs(point, exist_ok=True)
        if subprocess.run(["mount", "-t", "tmpfs", "tmpfs", point],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
        self.points.append(point)
        return point

    def ext4(self, d, options):
        """A loop-mounted 1 GiB ext4 image mounted with OPTIONS (root only)."""
        if os.geteuid() != 0 or not shutil.which("mkfs.ext4"):
            return None
        image, point = os.path.join(d, "ext4.img"), os.path.join(d, "ext4")
        with open(image, "wb") as f:
            f.truncate(1 << 30)
        os.makedirs(point, exist_ok=True)
        if subprocess.run(["mkfs.ext4", "-q", "-F", image], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0 or \
           subprocess.run(["mount", "-o", "loop," + options, image, point],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return None
        self.points.append(point)
        return point

    def release(self):
        for p in reversed(self.points):
            subprocess.run(["umount", p], stderr=subprocess.DEVNULL)
        for p in self.dirs:
            shutil.rmtree(p, ignore_errors=True)
        self.points, self.dirs = [], []


def scenarios(args, d, kcopy, mounts):
    """Yields (key, title, rows by program name, block check) per scenario,
    or (key, message, None, None) for one that cannot run here."""
    want = set(args.scenarios.split(","))
    unknown = want - set(ALL.split(","))
    if unknown:
        sys.exit("unknown scenarios: %s" % ",".join(sorted(unknown)))
    # deploy and the rows for its variants: (row name, extra options).
    deploys = [("deploy", [])] + [("deploy " + v, v.split()) for v in args.variant]
    have_rsync = shutil.which("rsync") is not None
    py = sys.executable

    def dep(opts, *rest):
        return [args.deploy] + opts + list(rest)

    def fresh(path):
        return lambda: empty_dir(path)

    def outs(root, progs):
        os.makedirs(root, exist_ok=True)
        paths = {p: os.path.join(root, "out-" + p.replace(" ", "")) for p in progs}
        for p in paths.values():
            os.makedirs(p, exist_ok=True)
        return paths

    # rsync would skip a destination of the same size and time: -I makes it copy.
    rsync = ["rsync", "--whole-file", "--ignore-times"]

    def one_file(src, sparse):
        progs = [n for n, _ in deploys] + ["kcopy", "shutil"] + (["rsync"] if have_rsync else [])
        out = {p: os.path.join(d, "out-" + p.replace(" ", "")) for p in progs}
        rows = {n: Row(dep(o, src, out[n])) for n, o in deploys}
        rows["kcopy"] = Row([kcopy] + (["-s"] if sparse else []) + [src, out["kcopy"]])
        rows["shutil"] = Row([py, "-c", SHUTIL_ONE, src, out["shutil"]])
        if have_rsync:
            rows["rsync"] = Row(rsync + (["--sparse"] if sparse else []) + [src, out["rsync"]])
        return rows, out

    def into_dirs(files, root, empty):
        progs = [n for n, _ in deploys] + ["kcopy", "shutil"] + (["rsync"] if have_rsync else [])
        out = outs(root, progs)

        def prep(p):
            return fresh(out[p]) if empty else None
        rows = {n: Row(dep(o, "-t", out[n], *files), prep(n)) for n, o in deploys}
        rows["kcopy"] = Row([kcopy] + files + [out["kcopy"]], prep("kcopy"))
        rows["shutil"] = Row([py, "-c", SHUTIL_MANY] + files + [out["shutil"]], prep("shutil"))
        if have_rsync:
            rows["rsync"] = Row(rsync + files + [out["rsync"] + "/"], prep("rsync"))
        return rows

    if "large" in want:
        rows, _ = one_file(make_large(d), False)
        yield "large", "large file (512 MiB), replacing the previous copy", rows, None
    if "sparse" in want:
        sparse = make_sparse(d)
        rows, out = one_file(sparse, True)
        yield "sparse", "sparse file (8 GiB, 4 MiB of data), replacing the previous copy", \
            rows, (sparse, out["deploy"], out["kcopy"])
    if "startup" in want:
        one = os.path.join(d, "one-byte")
        with open(one, "wb") as f:
            f.write(b"x")
        progs = [n for n, _ in deploys] + ["kcopy"]
        out = outs(os.path.join(d, "startup"), progs)
        rows = {n: Row(loop(200, args.deploy, o, one, out[n] + "/o"), fresh(out[n]))
                for n, o in deploys}
        rows["kcopy"] = Row(loop(200, kcopy, [], one, out["kcopy"] + "/o"), fresh(out["kcopy"]))
        yield "startup", "one 1-byte placement into a new name, 200 times in a shell loop", \
            rows, None
    small = make_small(d) if want & {"small", "replace", "replace-elsewhere"} else None
    # A staging directory as a package build installs into: empty each time.
    if "small" in want:
        yield "small", "3000 small files into an empty directory", \
            into_dirs(small, os.path.join(d, "small-out"), True), None
    # Over an installation of the same files: the kernel's freeing of the
    # replaced files' blocks, the same for everyone, weighs here.
    slow_here = None
    if want & {"replace", "replace-elsewhere"}:
        us, how = unlink_probe(d)
        slow_here = us > SLOW_UNLINK_US
    if "replace" in want:
        yield "replace", "3000 small files over their earlier copies; here: " + how, \
            into_dirs(small, os.path.join(d, "replace-out"), False), None
    if "replace-elsewhere" in want:
        if slow_here:
            where = mounts.tmpfs(d)
        else:
            where = mounts.ext4(d, "discard")
        if not where:
            yield "replace-elsewhere", "3000 small files over their earlier copies on a file " \
                "system with %s unlinks: skipped (%s)" % (
                    "fast" if slow_here else "slow",
                    "no tmpfs" if slow_here else "needs root and mkfs.ext4 for a loop-mounted "
                    "ext4 with discard"), None, None
        else:
            _, how2 = unlink_probe(where)
            # The sources too, since the kernel copies only within one file system.
            os.makedirs(os.path.join(where, "small"), exist_ok=True)
            there = [shutil.copy(f, os.path.join(where, "small")) for f in small]
            yield "replace-elsewhere", "3000 small files over their earlier copies; " \
                "elsewhere: " + how2, into_dirs(there, os.path.join(where, "replace-out"),
                                                False), None
    if "dirs" in want:
        base = mounts.tmpfs(d)
        if not base:
            yield "dirs", "-d with 10,000 directories: skipped (no tmpfs)", None, None
        else:
            # 100 directories of 100 each, every parent named before its children.
            names = []
            for a in range(100):
                names.append("a%02d" % a)
                names += ["a%02d/b%02d" % (a, b) for b in range(99)]
            out = outs(base, ["deploy", "kcopy"])
            rows = {"deploy": Row(dep(["-d"], *names), fresh(out["deploy"]), out["deploy"]),
                    "kcopy": Row([kcopy, "-d"] + names, fresh(out["kcopy"]), out["kcopy"])}
            yield "dirs", "-d with 10,000 directories on tmpfs (kcopy -d: one mkdir and one " \
                "chmod each)", rows, None
    if "deep" in want:
        one = os.path.join(d, "one-byte")
        with open(one, "wb") as f:
            f.write(b"x")
        progs = [n for n, _ in deploys] + ["kcopy"]
        out = outs(os.path.join(d, "deep"), progs)
        leaf = "/".join("l%d" % i for i in range(1, 11))
        for p in progs:
            os.makedirs(os.path.join(out[p], leaf), exist_ok=True)

        def tree(p):
            return fresh(os.path.join(out[p], leaf))
        rows = {n: Row(loop(1000, args.deploy, ["-D"] + o, one, out[n] + "/" + leaf + "/f"),
                       tree(n)) for n, o in deploys}
        rows["kcopy"] = Row(loop(1000, kcopy, ["-D"], one, out["kcopy"] + "/" + leaf + "/f"),
                            tree("kcopy"))
        yield "deep", "1000 separate -D runs into one existing tree of depth 10 (kcopy -D: " \
            "one mkdir of the parent)", rows, None
    if "memory" in want:
        many = make_small(d, "many", 30000, 1, 64)
        rel = [os.path.relpath(f, d) for f in many]
        progs = [n for n, _ in deploys] + ["kcopy"]
        out = outs(os.path.join(d, "memory"), progs)
        rows = {n: Row(dep(o, "-t", os.path.relpath(out[n], d), *rel), fresh(out[n]), d)
                for n, o in deploys}
        rows["kcopy"] = Row([kcopy] + rel + [os.path.relpath(out["kcopy"], d)],
                            fresh(out["kcopy"]), d)
        yield "memory", "30,000 operands into an empty directory (peak memory)", rows, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deploy", default=os.path.join(HERE, "..", "build", "deploy"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scenarios", default=ALL, help="comma-separated subset of " + ALL)
    ap.add_argument("--variant", action="append", default=[],
                    help="also run deploy with these options (e.g. --variant=--sync)")
    args = ap.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    d = args.dir or tempfile.mkdtemp(prefix="deploy-bench-", dir="/var/tmp")
    os.makedirs(d, exist_ok=True)
    d = os.path.abspath(d)
    print("machine: %d cores; data in %s" % (os.cpu_count(), d))
    global RUNPROC, SCRATCH
    SCRATCH = d
    RUNPROC = build(d, "runproc", "-static")
    # Like a C program: no C++ run-time library to load.
    kcopy = build(d, "kcopy", "-Wl,--as-needed", "-static-libstdc++", "-static-libgcc")
    mounts = Mounts()
    try:
        for _, title, rows, blocks in scenarios(args, d, kcopy, mounts):
            if rows is None:
                print("\n%s" % title)
                continue

            def run(k):
                if rows[k].prepare:
                    rows[k].prepare()
                return timed(rows[k].cmd, rows[k].cwd)
            settle(d)
            times = {k: [] for k in rows}
            rss = {k: 0 for k in rows}
            for k in rows:  # warm-up
                run(k)
            for _ in range(args.rounds):
                for k in rows:
                    t, m = run(k)
                    times[k].append(t)
                    rss[k] = max(rss[k], m)
            print("\n%s" % title)
            print("  %-16s %10s %12s %12s" % ("program", "median s", "deploy/it", "peak RSS"))
            for k in rows:
                ratios = [a / b for a, b in zip(times["deploy"], times[k])]
                print("  %-16s %10.4f %12.3f %9.1f MiB" % (
                    k, statistics.median(times[k]), statistics.median(ratios), rss[k] / 1024))
            for k in rows:
                if k.startswith("deploy "):
                    costs = [a / b for a, b in zip(times[k], times["deploy"])]
                    print("  cost of '%s' against plain deploy: %.3fx" % (
                        k, statistics.median(costs)))
            if blocks:
                os.sync()
                src, dst, lim = (os.stat(p).st_blocks for p in blocks)
                print("  allocated 512-byte blocks: source %d, deploy's copy %d (%.2f of the"
                      " source), kcopy's %d" % (src, dst, dst / src, lim))
            sys.stdout.flush()
    finally:
        mounts.release()
        if not args.dir:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
