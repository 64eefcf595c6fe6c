#!/usr/bin/env python3
"""Benchmark deploy side by side with what a user would pick instead.

usage: bench/run.py [--deploy build/deploy] [--dir SCRATCH] [--rounds N]
                    [--scenarios NAME,...] [--variant OPTIONS]...
                    [--baseline PATH]

Creates its data under SCRATCH (default: a new directory in /var/tmp), warms
up, then runs deploy and each comparison alternately ROUNDS times per
scenario and prints the median time of each, the median of the pairwise
ratios deploy/other, and the peak memory (maximum resident set) of each.
Comparisons: kcopy (a minimal in-kernel copier built from bench/kcopy.cpp,
the limit; it also makes directories with one mkdir and one chmod each),
callcopy (bench/callcopy.cpp: exactly deploy's system calls per file and
nothing else; with -j N from N threads, with -x creating each file
exclusively first and examining it only when it is there), Python's shutil,
rsync when installed, and "baseline": another build of deploy given by
--baseline (today's deploy, say, to show that a change costs nothing).

Scenarios (default: all; --scenarios takes names and shell patterns such
as 'atomic-*'):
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
  many-root, many-ext4, many-tmpfs
             30,000 small files into an empty directory on the root file
             system, on ext4 with a journal and on tmpfs, against kcopy and
             callcopy -j 8 -x (what concurrent placement can reach here)
  memory-jobs
             peak memory for 30,000 operands with --jobs=8
  batch      40 files in one run (-m 644, the batch a generated makefile
             places a directory's data files in) into a new directory, 100
             runs in a shell loop, against the baseline
  single     one 1-byte file into a new name, 200 runs in a shell loop,
             against the baseline (both skipped without --baseline)
  backups    8000 files over their earlier copies in one directory,
             --backup=numbered against --backup=simple (the ratios are
             those of the numbered row, marked "ref", to each row)
  atomic-new-FS, atomic-over-FS  (FS: ext4, xfs, btrfs, tmpfs)
             --atomic against plain deploy, 3000 small files into an empty
             directory and over their earlier copies
  atomic-large
             --atomic against plain deploy, a 512 MiB file over an earlier
             copy whose pages are cached (read before each run), on ext4
             with a journal
  sync-new-ext4, sync-over-ext4
             --sync and --atomic --sync against plain deploy, 3000 small
             files into an empty directory and over their earlier copies,
             on ext4 with a journal

ext4 with a journal, xfs and btrfs are made by the benchmark in 4 GiB
sparse images under SCRATCH on loop devices (root only; a file system whose
tools or kernel support are missing is skipped with the reason), mounted
once each and shared by the scenarios that use them; each such scenario
removes its files when it ends.  Every mount and loop device is taken away
on every way out (an error, Ctrl-C, SIGTERM, SIGHUP), after the commands
still running have been killed.  Space: about 10 GiB under SCRATCH (8
GiB for shutil's copy of the sparse file; later the images as they fill)
and 1.5 GiB of tmpfs.

A row whose deploy options deploy's --help does not list (--jobs, before
it is built) is left out and said to need them; a scenario that is about
such an option is then skipped.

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
the table.  -d has no variant row (--atomic does not apply to it), nor have
the scenarios that compare deploy with itself (backups, atomic-*, sync-*).

Every program writes its own destination, which its previous run left
there, so each one replaces an existing file as an installation does,
except where a scenario says "new" or "empty".  Dirty data is flushed before
every timed run, and the disks the run writes to left to finish what is
under way (until no request completes for 0.2 s; 1 s before each
scenario; for a loop device, the disk of its image too), so that no
program pays for the write-back or the discards of the one before it, nor
of the scenario before.  Times and peak memory come from bench/runproc.cpp, which starts
each command: a child forked from the interpreter would be charged the
interpreter's resident set.  For the shell loops the peak is the largest of
any one process in the loop.
"""
import argparse
import fnmatch
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
GiB = 1 << 30
FILE_SYSTEMS = ("ext4", "xfs", "btrfs", "tmpfs")
ALL = ",".join(["large", "sparse", "startup", "small", "replace", "replace-elsewhere", "dirs",
                "deep", "memory", "many-root", "many-ext4", "many-tmpfs", "memory-jobs",
                "batch", "single", "backups"] +
               ["atomic-%s-%s" % (when, fs) for fs in FILE_SYSTEMS for when in ("new", "over")] +
               ["atomic-large", "sync-new-ext4", "sync-over-ext4"])
SLOW_UNLINK_US = 100
# mkfs command (the image follows) and the Debian package that has it.
LOOP_FS = {
    # Inode tables and journal written now: a lazy init would go on writing
    # them behind the timed runs.
    "ext4": (["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"],
             "e2fsprogs"),
    "xfs": (["mkfs.xfs", "-q", "-f"], "xfsprogs"),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], "btrfs-progs"),
}
FS_TITLE = {"ext4": "ext4 with a journal (loop device)", "xfs": "xfs (loop device)",
            "btrfs": "btrfs (loop device)", "tmpfs": "tmpfs"}


def run_group(cmd, cwd=None, capture=False):
    """Runs CMD in a process group of its own and returns (status, standard
    output when CAPTURE).  Interrupted (Ctrl-C reaches only the benchmark,
    the group being apart from the terminal's), it kills the whole group
    before going on: a command left running would keep a mount busy."""
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE if capture else None,
                         text=True, start_new_session=True)
    try:
        out, _ = p.communicate()
    except BaseException:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        raise
    return p.returncode, out


def build(scratch, name, *flags):
    exe = os.path.join(scratch, name)
    subprocess.run(["c++", "-O2", "-std=c++20", *flags, "-o", exe,
                    os.path.join(HERE, name + ".cpp")], check=True)
    return exe


RUNPROC = None
SCRATCH = "/"
DEPLOY = None
DEPLOY_OPTIONS = set()


def timed(cmd, cwd=None, where=()):
    """Runs CMD from a clean page cache state on quiet disks (SCRATCH's and
    those under WHERE); returns (seconds, peak resident KiB)."""
    settle([SCRATCH, *where], quiet_s=0.2)
    status, out = run_group([RUNPROC] + cmd, cwd=cwd, capture=True)
    if status != 0:
        sys.exit("failed: %s" % " ".join(cmd[:6] + (["..."] if len(cmd) > 6 else [])))
    seconds, maxrss = out.split()
    return float(seconds), int(maxrss)


def sys_block(dev):
    """The /sys/block entry of the disk with device number DEV, or None."""
    link = "/sys/dev/block/%d:%d" % (os.major(dev), os.minor(dev))
    if not os.path.exists(link):
        return None
    real = os.path.realpath(link)
    # A partition's directory sits inside its disk's.
    if os.path.exists(os.path.join(real, "partition")):
        real = os.path.dirname(real)
    return real if os.path.exists(os.path.join(real, "stat")) else None


def block_device_of(path):
    """The /sys/block entry of the disk holding PATH, or None (tmpfs, say)."""
    disk = sys_block(os.stat(path).st_dev)
    if disk is None:
        # btrfs gives its files a device number other than its disk's.
        source = mount_of(path)[2]
        if source.startswith("/dev/") and os.path.exists(source):
            disk = sys_block(os.stat(source).st_rdev)
    return disk


def disks_under(path):
    """The disks that writing under PATH keeps busy: the one holding it and,
    for a loop device, those holding its image."""
    disks = []
    disk = block_device_of(path)
    while disk and disk not in disks:
        disks.append(disk)
        backing = os.path.join(disk, "loop", "backing_file")
        if not os.path.exists(backing):
            break
        with open(backing) as f:
            disk = block_device_of(f.read().strip())
    return disks


def requests_done(disk):
    """The disk's completed reads, writes, discards and flushes so far."""
    with open(os.path.join(disk, "stat")) as f:
        fields = [int(n) for n in f.read().split()]
    return sum(fields[i] for i in (0, 4, 11, 15) if i < len(fields))


def settle(paths, quiet_s=1.0, limit_s=30.0):
    """Flushes, then waits until the disks under PATHS have completed no
    request for QUIET_S (at most LIMIT_S): the discards and write-back that
    one scenario leaves behind would otherwise be charged to the next.  (The
    count of requests in flight is not used: a virtual disk may keep one
    there for good.)"""
    os.sync()
    disks = []
    for p in paths:
        disks += [disk for disk in disks_under(p) if disk not in disks]
    if any(os.path.exists(os.path.join(disk, "loop")) for disk in disks):
        # A loop device's writes dirty its image's pages: a second flush
        # writes them too, instead of leaving them for a later run.
        os.sync()
    if not disks:
        return
    start = quiet_since = time.monotonic()
    done = sum(requests_done(disk) for disk in disks)
    while time.monotonic() - start < limit_s:
        time.sleep(0.05)
        now_done, now = sum(requests_done(disk) for disk in disks), time.monotonic()
        if now_done != done:
            done, quiet_since = now_done, now
        elif now - quiet_since >= quiet_s:
            return


class Row:
    """One program of a scenario: its command, what to do before each run
    (untimed), and the directory it runs in."""

    def __init__(self, cmd, prepare=None, cwd=None):
        self.cmd, self.prepare, self.cwd = cmd, prepare, cwd


class Scenario:
    """One table: its title, its rows by program name (None for a scenario
    that cannot run here, the title then saying why), the row whose time
    every ratio divides, the directories whose disks each run waits on, the
    block check (source, deploy's copy, kcopy's copy), and the directories
    removed once it has run."""

    def __init__(self, title, rows=None, ref="deploy", where=(), blocks=None, remove=()):
        self.title, self.rows, self.ref = title, rows, ref
        self.where, self.blocks, self.remove = list(where), blocks, list(remove)


SHUTIL_ONE = ("import shutil,sys\n"
              "shutil.copyfile(sys.argv[1], sys.argv[2]); shutil.copymode(sys.argv[1], sys.argv[2])\n")
SHUTIL_MANY = ("import shutil,sys,os\n"
               "d=sys.argv[-1]\n"
               "for f in sys.argv[1:-1]:\n"
               "    t=os.path.join(d, os.path.basename(f)); shutil.copyfile(f, t); os.chmod(t, 0o755)\n")
# sh -c LOOP sh COUNT DEST COMMAND...: runs COMMAND... DEST$i for i below
# COUNT, one process each, as a makefile's recipe does.
LOOP = ('n=$1; d=$2; shift 2; i=0; while [ $i -lt $n ]; do '
        '"$@" "$d$i" || exit 1; i=$((i+1)); done')


def loop(count, prog, opts, args, dest_prefix):
    """PROG OPTS ARGS... DEST_PREFIX$i, COUNT times in a shell loop."""
    return ["/bin/sh", "-c", LOOP, "sh", str(count), dest_prefix, prog] + opts + args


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
    """(type, mount options and super options, source) of the file system
    holding PATH: the last mounted on the longest leading part of its
    name.  (Its device number would not do: btrfs gives its files one of
    their own.)"""
    real = os.path.realpath(path)
    found, longest = ("?", "", ""), -1
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            inside = real == point or real.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= longest:
                sep = fields.index("-")
                found = (fields[sep + 1], fields[5] + "," + fields[sep + 3], fields[sep + 2])
                longest = len(point)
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
    fstype, opts, _ = mount_of(path)
    discard = "discard" in opts.split(",")
    kind = "slow" if us > SLOW_UNLINK_US else "fast"
    return us, "%s unlinks: %.0f µs each (%s%s)" % (
        kind, us, fstype, ", mounted with discard" if discard else "")


def last_line(text):
    lines = [line for line in (text or "").splitlines() if line.strip()]
    return lines[-1].strip() if lines else "no message"


class Mounts:
    """The file systems and directories the benchmark made outside its
    scratch directory's own files: each made once, taken away by release()."""

    def __init__(self):
        self.points = []   # mounted here
        self.devices = []  # loop devices set up
        self.images = []   # their image files
        self.dirs = []     # directories made elsewhere
        self.made = {}

    def once(self, key, make):
        if key not in self.made:
            self.made[key] = make()
        return self.made[key]

    def root_dir(self, d):
        """A directory on the root file system: D when it is there."""
        def make():
            root = os.stat("/").st_dev
            if os.stat(d).st_dev == root:
                return d
            parent = "/var/tmp" if os.stat("/var/tmp").st_dev == root else "/"
            self.dirs.append(tempfile.mkdtemp(prefix="deploy-bench-", dir=parent))
            return self.dirs[-1]
        return self.once("root", make)

    def tmpfs(self, d):
        """A tmpfs directory: in /dev/shm when it is one, else one mounted
        (root); None when there is none."""
        def make():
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
        return self.once("tmpfs", make)

    def loop(self, d, kind, options="", size=4 * GiB):
        """A KIND file system made in a sparse image of SIZE under D, on a
        loop device, mounted with OPTIONS; returns (mount point, None), or
        (None, why it cannot be had)."""
        return self.once((kind, options), lambda: self.make_loop(d, kind, options, size))

    def make_loop(self, d, kind, options, size):
        mkfs, package = LOOP_FS[kind]
        if os.geteuid() != 0:
            return None, "needs root for a loop device and its mount"
        for tool, pkg in ((mkfs[0], package), ("losetup", "mount")):
            if not shutil.which(tool):
                return None, "no %s here (apt-get install %s)" % (tool, pkg)
        name = kind + ("-" + options.replace(",", "-") if options else "")
        image, point = os.path.join(d, name + ".img"), os.path.join(d, name)
        with open(image, "wb") as f:
            f.truncate(size)
        self.images.append(image)
        r = subprocess.run(mkfs + [image], capture_output=True, text=True)
        if r.returncode != 0:
            return None, "%s failed: %s" % (mkfs[0], last_line(r.stderr))
        r = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
        if r.returncode != 0:
            return None, "losetup failed: %s" % last_line(r.stderr)
        self.devices.append(r.stdout.strip())
        os.makedirs(point, exist_ok=True)
        r = subprocess.run(["mount", "-t", kind] + (["-o", options] if options else []) +
                           [self.devices[-1], point], capture_output=True, text=True)
        if r.returncode != 0:
            return None, "mount of %s failed: %s" % (kind, last_line(r.stderr))
        self.points.append(point)
        return point, None

    def release(self):
        for p in reversed(self.points):
            unmount(p)
        for dev in reversed(self.devices):
            subprocess.run(["losetup", "-d", dev], stderr=subprocess.DEVNULL)
        for p in self.images:
            if os.path.exists(p):
                os.unlink(p)
        for p in self.dirs:
            shutil.rmtree(p, ignore_errors=True)
        self.points, self.devices, self.images, self.dirs, self.made = [], [], [], [], {}


def unmount(point):
    """Unmounts POINT, waiting a little for killed commands to let go of it;
    detaches it lazily when they will not."""
    for _ in range(25):
        if subprocess.run(["umount", point], stderr=subprocess.DEVNULL).returncode == 0:
            return
        time.sleep(0.2)
    subprocess.run(["umount", "-l", point])
    print("warning: %s was busy: detached lazily" % point, file=sys.stderr)


SOURCES = {}


def sources(root, name, count, low=512, high=20 * 1024):
    """COUNT files of LOW to HIGH random bytes in ROOT/NAME, made once."""
    path = os.path.join(root, name)
    if path not in SOURCES:
        SOURCES[path] = make_small(root, name, count, low, high)
    return SOURCES[path]


def discard(path):
    """Removes a scenario's file or directory, and the sources made there."""
    for made in [p for p in SOURCES if p == path or p.startswith(path + "/")]:
        del SOURCES[made]
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.unlink(path)


def missing_options(cmd):
    """The long options of deploy in CMD that its --help does not list."""
    if DEPLOY not in cmd:
        return []
    return sorted({a.split("=")[0] for a in cmd
                   if a.startswith("--") and a.split("=")[0] not in DEPLOY_OPTIONS})


# rsync would skip a destination of the same size and time: -I makes it copy.
RSYNC = ["rsync", "--whole-file", "--ignore-times"]


def fresh(path):
    return lambda: empty_dir(path)


def files_then_dir(cmd):
    """A program taking the files, then the directory: (files, dir) -> command."""
    return lambda files, out: cmd + files + [out]


class Bench:
    """What the scenarios build their rows from: the options, the scratch
    directory, the programs built, the file systems made, and deploy's rows
    (plain deploy, then one per variant: row name and extra options)."""

    def __init__(self, args, d, kcopy, callcopy, mounts):
        self.args, self.d, self.kcopy, self.callcopy, self.mounts = \
            args, d, kcopy, callcopy, mounts
        self.deploys = [("deploy", [])] + [("deploy " + v, v.split()) for v in args.variant]
        self.have_rsync = shutil.which("rsync") is not None

    def dep(self, opts, *rest):
        return [self.args.deploy] + opts + list(rest)

    def outs(self, root, progs):
        """A directory of its own under ROOT for each of PROGS."""
        os.makedirs(root, exist_ok=True)
        paths = {p: os.path.join(root, "out-" + p.replace(" ", "")) for p in progs}
        for p in paths.values():
            os.makedirs(p, exist_ok=True)
        return paths

    # Programs that place files into a directory: (row name, a function of
    # the files and the directory giving the command).
    def deploy_into(self, opts):
        return lambda files, out: self.dep(opts, "-t", out, *files)

    def deploy_rows(self, *opts):
        """deploy with each of OPTS, a list of options per row."""
        return [(" ".join(["deploy"] + o), self.deploy_into(o)) for o in opts]

    def with_variants(self):
        return [(n, self.deploy_into(o)) for n, o in self.deploys]

    def kcopy_row(self):
        return "kcopy", files_then_dir([self.kcopy])

    def callcopy_row(self, *opts):
        return " ".join(("callcopy",) + opts), files_then_dir([self.callcopy, *opts])

    def peers(self):
        """deploy, its variants, and what a user would pick instead."""
        rows = self.with_variants() + [self.kcopy_row(), self.callcopy_row(),
                                       ("shutil", files_then_dir([sys.executable, "-c",
                                                                  SHUTIL_MANY]))]
        if self.have_rsync:
            rows.append(("rsync", lambda files, out: RSYNC + files + [out + "/"]))
        return rows

    def into_dirs(self, files, root, empty, progs=None, cwd=None):
        """Rows placing FILES into each program's own directory under ROOT,
        emptied before each run when EMPTY; PROGS as above (default: the
        peers).  With CWD the programs run there and are given names
        relative to it (30,000 absolute ones approach the limit of a command
        line)."""
        progs = progs or self.peers()
        out = self.outs(root, [n for n, _ in progs])

        def rel(p):
            return os.path.relpath(p, cwd) if cwd else p
        names = [rel(f) for f in files]
        return {n: Row(command(names, rel(out[n])), fresh(out[n]) if empty else None, cwd)
                for n, command in progs}

    def one_file(self, src, sparse):
        d, kcopy = self.d, self.kcopy
        progs = [n for n, _ in self.deploys] + ["kcopy", "shutil"] + \
            (["rsync"] if self.have_rsync else [])
        out = {p: os.path.join(d, "out-" + p.replace(" ", "")) for p in progs}
        rows = {n: Row(self.dep(o, src, out[n])) for n, o in self.deploys}
        rows["kcopy"] = Row([kcopy] + (["-s"] if sparse else []) + [src, out["kcopy"]])
        rows["shutil"] = Row([sys.executable, "-c", SHUTIL_ONE, src, out["shutil"]])
        if self.have_rsync:
            rows["rsync"] = Row(RSYNC + (["--sparse"] if sparse else []) + [src, out["rsync"]])
        return rows, out

    def one_byte(self):
        one = os.path.join(self.d, "one-byte")
        with open(one, "wb") as f:
            f.write(b"x")
        return one

    def file_system(self, kind):
        """A directory on a file system of KIND, or (None, why not)."""
        if kind == "tmpfs":
            where = self.mounts.tmpfs(self.d)
            return (where, None) if where else (None, "no tmpfs")
        return self.mounts.loop(self.d, kind)

    def operands_30k(self, extra_rows, title):
        """30,000 tiny files into an empty directory: the peak memory."""
        d = self.d
        many = sources(d, "many", 30000, 1, 64)
        progs = self.with_variants() + extra_rows + [self.kcopy_row()]
        return Scenario(title, self.into_dirs(many, os.path.join(d, "memory"), True, progs,
                                              cwd=d))


def scenarios(args, d, kcopy, callcopy, mounts):
    """Yields a Scenario per scenario asked for."""
    patterns = args.scenarios.split(",")
    known = ALL.split(",")
    unknown = [p for p in patterns if not fnmatch.filter(known, p)]
    if unknown:
        sys.exit("unknown scenarios: %s" % ",".join(sorted(unknown)))
    want = {k for k in known if any(fnmatch.fnmatchcase(k, p) for p in patterns)}
    b = Bench(args, d, kcopy, callcopy, mounts)
    for group in (one_core, past_one_core, few_files, numbered_backups, atomic_and_sync):
        yield from group(b, want)


def one_core(b, want):
    """The scenarios of the sequential limit."""
    d, kcopy, deploys = b.d, b.kcopy, b.deploys
    # The large files are removed once measured: the space they take is
    # wanted by the file systems made later.
    if "large" in want:
        large = make_large(d)
        rows, out = b.one_file(large, False)
        yield Scenario("large file (512 MiB), replacing the previous copy", rows,
                       remove=[large, *out.values()])
    if "sparse" in want:
        sparse = make_sparse(d)
        rows, out = b.one_file(sparse, True)
        yield Scenario("sparse file (8 GiB, 4 MiB of data), replacing the previous copy", rows,
                       blocks=(sparse, out["deploy"], out["kcopy"]),
                       remove=[sparse, *out.values()])
    if "startup" in want:
        one = b.one_byte()
        progs = [n for n, _ in deploys] + ["kcopy"]
        out = b.outs(os.path.join(d, "startup"), progs)
        rows = {n: Row(loop(200, b.args.deploy, o, [one], out[n] + "/o"), fresh(out[n]))
                for n, o in deploys}
        rows["kcopy"] = Row(loop(200, kcopy, [], [one], out["kcopy"] + "/o"), fresh(out["kcopy"]))
        yield Scenario("one 1-byte placement into a new name, 200 times in a shell loop", rows)
    small = make_small(d) if want & {"small", "replace", "replace-elsewhere"} else None
    # A staging directory as a package build installs into: empty each time.
    if "small" in want:
        yield Scenario("3000 small files into an empty directory",
                       b.into_dirs(small, os.path.join(d, "small-out"), True))
    # Over an installation of the same files: the kernel's freeing of the
    # replaced files' blocks, the same for everyone, weighs here.
    slow_here = None
    if want & {"replace", "replace-elsewhere"}:
        us, how = unlink_probe(d)
        slow_here = us > SLOW_UNLINK_US
    if "replace" in want:
        yield Scenario("3000 small files over their earlier copies; here: " + how,
                       b.into_dirs(small, os.path.join(d, "replace-out"), False))
    if "replace-elsewhere" in want:
        if slow_here:
            where, why = b.file_system("tmpfs")
        else:
            where, why = b.mounts.loop(d, "ext4", "discard", 1 * GiB)
        if not where:
            yield Scenario("3000 small files over their earlier copies on a file system with "
                           "%s unlinks: skipped (%s)" % ("fast" if slow_here else "slow", why))
        else:
            _, how2 = unlink_probe(where)
            # The sources too, since the kernel copies only within one file system.
            os.makedirs(os.path.join(where, "small"), exist_ok=True)
            there = [shutil.copy(f, os.path.join(where, "small")) for f in small]
            yield Scenario("3000 small files over their earlier copies; elsewhere: " + how2,
                           b.into_dirs(there, os.path.join(where, "replace-out"), False),
                           where=[where])
    if "dirs" in want:
        base = b.mounts.tmpfs(d)
        if not base:
            yield Scenario("-d with 10,000 directories: skipped (no tmpfs)")
        else:
            # 100 directories of 100 each, every parent named before its children.
            names = []
            for a in range(100):
                names.append("a%02d" % a)
                names += ["a%02d/b%02d" % (a, c) for c in range(99)]
            out = b.outs(base, ["deploy", "kcopy"])
            rows = {"deploy": Row(b.dep(["-d"], *names), fresh(out["deploy"]), out["deploy"]),
                    "kcopy": Row([kcopy, "-d"] + names, fresh(out["kcopy"]), out["kcopy"])}
            yield Scenario("-d with 10,000 directories on tmpfs (kcopy -d: one mkdir and one "
                           "chmod each)", rows)
    if "deep" in want:
        one = b.one_byte()
        progs = [n for n, _ in deploys] + ["kcopy"]
        out = b.outs(os.path.join(d, "deep"), progs)
        leaf = "/".join("l%d" % i for i in range(1, 11))
        for p in progs:
            os.makedirs(os.path.join(out[p], leaf), exist_ok=True)

        def tree(p):
            return fresh(os.path.join(out[p], leaf))
        rows = {n: Row(loop(1000, b.args.deploy, ["-D"] + o, [one],
                            out[n] + "/" + leaf + "/f"), tree(n)) for n, o in deploys}
        rows["kcopy"] = Row(loop(1000, kcopy, ["-D"], [one], out["kcopy"] + "/" + leaf + "/f"),
                            tree("kcopy"))
        yield Scenario("1000 separate -D runs into one existing tree of depth 10 (kcopy -D: "
                       "one mkdir of the parent)", rows)
    if "memory" in want:
        yield b.operands_30k([], "30,000 operands into an empty directory (peak memory)")


def past_one_core(b, want):
    """30,000 files into one directory on three file systems, deploy as it
    runs by default against the limit copier and deploy's calls from 8
    threads, each file created first; then the peak memory with --jobs=8."""
    for key, kind in (("many-root", None), ("many-ext4", "ext4"), ("many-tmpfs", "tmpfs")):
        if key not in want:
            continue
        if kind:
            where, why = b.file_system(kind)
            how = "on " + FS_TITLE[kind]
        else:
            where, why = b.mounts.root_dir(b.d), None
            fstype, opts, _ = mount_of(where)
            how = "on the root file system (%s%s)" % (
                fstype, ", mounted with discard" if "discard" in opts.split(",") else "")
        title = "30,000 small files into an empty directory " + how
        if not where:
            yield Scenario(title + ": skipped (%s)" % why)
            continue
        if "--jobs" not in DEPLOY_OPTIONS:
            title += " (deploy has no --jobs: one file at a time)"
        progs = b.with_variants() + [b.kcopy_row(), b.callcopy_row("-j", "8", "-x")]
        root, src = os.path.join(where, key), os.path.join(where, "many-src")
        yield Scenario(title, b.into_dirs(sources(where, "many-src", 30000), root, True, progs,
                                          cwd=where),
                       where=[where], remove=[root, src])
    if "memory-jobs" in want:
        title = "30,000 operands into an empty directory with --jobs=8 (peak memory)"
        if "--jobs" not in DEPLOY_OPTIONS:
            yield Scenario(title + ": skipped (needs --jobs, which deploy's --help does not list)")
        else:
            yield b.operands_30k([("deploy --jobs=8", b.deploy_into(["--jobs=8"]))], title)


def few_files(b, want):
    """The runs that new machinery must not slow down: few files a run,
    against the baseline."""
    d, args = b.d, b.args
    no_baseline = ": skipped (needs --baseline=PATH: the deploy to compare with)"
    progs = [n for n, _ in b.deploys] + ["baseline"]
    # (program, its options) for each row
    runs = [(n, args.deploy, o) for n, o in b.deploys] + [("baseline", args.baseline, [])]
    if "batch" in want:
        title = "40 files in one run (-m 644) into a new directory, 100 runs in a shell loop, " \
            "against the baseline"
        if not args.baseline:
            yield Scenario(title + no_baseline)
        else:
            batch = [os.path.relpath(f, d) for f in sources(d, "batch-src", 40)]
            out = b.outs(os.path.join(d, "batch"), progs)

            def new_dirs(path):
                def prepare():
                    empty_dir(path)
                    for i in range(100):
                        os.mkdir(os.path.join(path, "d%d" % i))
                return prepare
            rows = {n: Row(loop(100, prog, ["-m", "644"] + o, batch, out[n] + "/d"),
                           new_dirs(out[n]), d) for n, prog, o in runs}
            yield Scenario(title, rows, remove=[os.path.join(d, "batch")])
    if "single" in want:
        title = "one 1-byte file into a new name, 200 runs in a shell loop, against the baseline"
        if not args.baseline:
            yield Scenario(title + no_baseline)
        else:
            one = b.one_byte()
            out = b.outs(os.path.join(d, "single"), progs)
            rows = {n: Row(loop(200, prog, o, [one], out[n] + "/o"), fresh(out[n]))
                    for n, prog, o in runs}
            yield Scenario(title, rows, remove=[os.path.join(d, "single")])


def numbered_backups(b, want):
    """8000 numbered backups in one directory against as many simple ones."""
    if "backups" not in want:
        return
    files = sources(b.d, "backup-src", 8000)
    root = os.path.join(b.d, "backups")
    names = ["deploy --backup=numbered", "deploy --backup=simple"]
    out = b.outs(root, names)

    def earlier_copies(path):
        # Each run finds the 8000 files there and no backup yet.
        def prepare():
            empty_dir(path)
            if run_group([b.kcopy] + files + [path])[0] != 0:
                sys.exit("failed: kcopy into %s" % path)
        return prepare
    rows = {n: Row(b.dep(n.split()[1:], "-t", out[n], *files), earlier_copies(out[n]))
            for n in names}
    yield Scenario("8000 files over their earlier copies in one directory, "
                   "--backup=numbered against --backup=simple", rows,
                   ref="deploy --backup=numbered", remove=[root])


def atomic_and_sync(b, want):
    """--atomic and --sync against the plain placement."""
    def small_files(key, what, new, kind, rows):
        title = "%s, 3000 small files %s on %s" % (
            what, "into an empty directory" if new else "over their earlier copies",
            FS_TITLE[kind])
        where, why = b.file_system(kind)
        if not where:
            return Scenario(title + ": skipped (%s)" % why)
        root = os.path.join(where, key)
        return Scenario(title, b.into_dirs(sources(where, "small-src", 3000), root, new, rows),
                        where=[where], remove=[root])
    for kind in FILE_SYSTEMS:
        for new in (True, False):
            key = "atomic-%s-%s" % ("new" if new else "over", kind)
            if key in want:
                yield small_files(key, "--atomic", new, kind, b.deploy_rows([], ["--atomic"]))
    if "atomic-large" in want:
        yield atomic_over_cached(b)
    for new in (True, False):
        key = "sync-%s-ext4" % ("new" if new else "over")
        if key in want:
            yield small_files(key, "--sync", new, "ext4",
                              b.deploy_rows([], ["--sync"], ["--atomic", "--sync"]))


def atomic_over_cached(b):
    """--atomic over a 512 MiB earlier copy whose pages are cached."""
    title = "--atomic, a 512 MiB file over an earlier copy whose pages are cached, on " + \
        FS_TITLE["ext4"]
    where, why = b.file_system("ext4")
    if not where:
        return Scenario(title + ": skipped (%s)" % why)
    root = os.path.join(where, "atomic-large")
    src = make_large(where)
    names = ["deploy", "deploy --atomic"]
    out = b.outs(root, names)

    def cached(path):
        # Read whole before each run: the old copy's pages are in the cache
        # as they are after a build has just written it.
        def prepare():
            if os.path.exists(path):
                with open(path, "rb") as f:
                    while f.read(4 * MiB):
                        pass
        return prepare
    rows = {n: Row(b.dep(n.split()[1:], src, out[n] + "/large"), cached(out[n] + "/large"))
            for n in names}
    return Scenario(title, rows, where=[where], remove=[root, src])


def run_scenario(sc, rounds):
    """Runs one scenario's rows alternately and prints its table."""
    if sc.rows is None:
        print("\n%s" % sc.title)
        return
    lacking = {}
    for k in list(sc.rows):
        missing = missing_options(sc.rows[k].cmd)
        if missing:
            lacking[k] = missing
            del sc.rows[k]
    if sc.ref not in sc.rows:
        print("\n%s: skipped (deploy has no %s)" % (sc.title, ", ".join(lacking[sc.ref])))
        return
    rows = sc.rows

    def run(k):
        if rows[k].prepare:
            rows[k].prepare()
        return timed(rows[k].cmd, rows[k].cwd, sc.where)
    settle([SCRATCH, *sc.where])
    times = {k: [] for k in rows}
    rss = {k: 0 for k in rows}
    for k in rows:  # warm-up
        run(k)
    for _ in range(rounds):
        for k in rows:
            t, m = run(k)
            times[k].append(t)
            rss[k] = max(rss[k], m)
    width = max([16] + [len(k) for k in rows])
    print("\n%s" % sc.title)
    if sc.ref != "deploy":
        print("  ref: %s" % sc.ref)
    print("  %-*s %10s %12s %12s" % (width, "program", "median s",
                                     "deploy/it" if sc.ref == "deploy" else "ref/it", "peak RSS"))
    for k in rows:
        ratios = [a / b for a, b in zip(times[sc.ref], times[k])]
        print("  %-*s %10.4f %12.3f %9.1f MiB" % (
            width, k, statistics.median(times[k]), statistics.median(ratios), rss[k] / 1024))
    for k, missing in lacking.items():
        print("  %-*s needs %s (not in deploy --help)" % (width, k, ", ".join(missing)))
    for k in rows:
        if k.startswith("deploy ") and k != sc.ref and "deploy" in rows:
            costs = [a / b for a, b in zip(times[k], times["deploy"])]
            print("  cost of '%s' against plain deploy: %.3fx" % (k, statistics.median(costs)))
    if sc.blocks:
        os.sync()
        src, dst, lim = (os.stat(p).st_blocks for p in sc.blocks)
        print("  allocated 512-byte blocks: source %d, deploy's copy %d (%.2f of the"
              " source), kcopy's %d" % (src, dst, dst / src, lim))


def leave(signum, _frame):
    # As Ctrl-C does: the clean-up below runs.
    sys.exit(128 + signum)


def options():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deploy", default=os.path.join(HERE, "..", "build", "deploy"))
    ap.add_argument("--dir", default=None)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scenarios", default=ALL,
                    help="comma-separated names or patterns, from " + ALL)
    ap.add_argument("--variant", action="append", default=[],
                    help="also run deploy with these options (e.g. --variant=--sync)")
    ap.add_argument("--baseline", default=None,
                    help="another deploy to compare with (batch, single)")
    args = ap.parse_args()
    args.deploy = os.path.abspath(args.deploy)
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.access(args.baseline, os.X_OK):
            sys.exit("not an executable: %s" % args.baseline)
    return args


def run_all(args, d, mounts):
    """Builds the helper programs in D and runs the scenarios."""
    global RUNPROC, SCRATCH
    print("machine: %d cores; data in %s" % (os.cpu_count(), d))
    SCRATCH = d
    RUNPROC = build(d, "runproc", "-static")
    # Like a C program: no C++ run-time library to load.
    kcopy = build(d, "kcopy", "-Wl,--as-needed", "-static-libstdc++", "-static-libgcc")
    callcopy = build(d, "callcopy", "-pthread", "-Wl,--as-needed", "-static-libstdc++",
                     "-static-libgcc")
    started = begun = time.monotonic()
    # The time of each scenario counts from the end of the one before: its
    # data are made before it is yielded.
    for sc in scenarios(args, d, kcopy, callcopy, mounts):
        run_scenario(sc, args.rounds)
        for p in sc.remove:
            discard(p)
        if sc.rows is not None:
            print("  (%.0f s with its set-up)" % (time.monotonic() - begun))
        begun = time.monotonic()
        sys.stdout.flush()
    print("\nall scenarios: %.0f s" % (time.monotonic() - started))


def main():
    args = options()
    global DEPLOY, DEPLOY_OPTIONS
    DEPLOY = args.deploy
    usage = subprocess.run([args.deploy, "--help"], stdout=subprocess.PIPE, text=True)
    if usage.returncode != 0:
        sys.exit("failed: %s --help" % args.deploy)
    DEPLOY_OPTIONS = set(re.findall(r"--[a-z][a-z-]*", usage.stdout))
    # Ctrl-C raises KeyboardInterrupt; SIGTERM and SIGHUP alike end the run
    # through the clean-up below, unless the benchmark was started with them
    # ignored (nohup).
    for s, handler in ((signal.SIGINT, signal.default_int_handler),
                       (signal.SIGTERM, leave), (signal.SIGHUP, leave)):
        if signal.getsignal(s) != signal.SIG_IGN:
            signal.signal(s, handler)
    d = os.path.abspath(args.dir or tempfile.mkdtemp(prefix="deploy-bench-", dir="/var/tmp"))
    mounts = Mounts()
    interrupted = False
    try:
        os.makedirs(d, exist_ok=True)
        run_all(args, d, mounts)
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # Nothing may stop the clean-up half-way.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        mounts.release()
        if not args.dir:
            shutil.rmtree(d, ignore_errors=True)
    if interrupted:
        sys.exit("\ninterrupted")


if __name__ == "__main__":
    main()
