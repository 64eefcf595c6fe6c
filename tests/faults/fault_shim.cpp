// Preloaded into the program under test to make chosen system calls fail or
// to record them, from outside the program.  Configured by the environment:
//
//   FAULT_PATH   glob (fnmatch) that a file name must match; descriptors
//                opened on a matching name match as well
//   FAULT_OP     comma-separated list of: write (with the kernel-side
//                copy), close, fsync, rename (fail with FAULT_ERRNO), log
//                (record open, chmod, chown and rename calls),
//                mkdir-swap (after creating a matching directory, put a
//                symbolic link to FAULT_SWAP_TARGET in its place)
//                slow-unlink (removing a matching name waits
//                FAULT_DELAY_US first, default 1000, as on a file system
//                that frees a removed file on the device before answering;
//                with log, a close of a matching descriptor by another
//                thread than the main one is recorded as "thread-close NAME")
//   FAULT_ERRNO  the error number the failing calls set (default EIO)
//   FAULT_LOG    file that receives one line per injected fault ("fault OP
//                NAME") and per recorded call
//
// Everything here runs before and inside the program's own calls, so it
// uses the system interfaces only, never the program's allocator or streams
// beyond what dlsym needs.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int max_fds = 1024;
// Atomic: a descriptor the program's closing thread lets go may be handed
// out again at once to an open in another thread, an order the kernel
// keeps but the memory model does not see.
std::atomic<char *> fd_names[max_fds];

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool has_op(const char *op)
{
    const char *ops = getenv("FAULT_OP");
    if (!ops)
        return false;
    size_t len = strlen(op);
    for (const char *p = ops; (p = strstr(p, op)) != nullptr; p += len)
        if ((p == ops || p[-1] == ',') && (p[len] == '\0' || p[len] == ','))
            return true;
    return false;
}

bool name_matches(const char *name)
{
    const char *pattern = getenv("FAULT_PATH");
    return pattern && name && fnmatch(pattern, name, 0) == 0;
}

const char *fd_name(int fd)
{
    return fd >= 0 && fd < max_fds ? fd_names[fd].load(std::memory_order_acquire) : nullptr;
}

__attribute__((format(printf, 1, 2))) void note(const char *format, ...)
{
    const char *log = getenv("FAULT_LOG");
    if (!log)
        return;
    char line[8192];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (n > static_cast<int>(sizeof line) - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    int saved = errno;
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log,
                                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd >= 0) {
        syscall(SYS_write, fd, line, n);
        syscall(SYS_close, fd);
    }
    errno = saved;
}

int inject(const char *op, const char *name)
{
    const char *e = getenv("FAULT_ERRNO");
    note("fault %s %s", op, name);
    errno = e ? atoi(e) : EIO;
    return -1;
}

// NAME relative to DIRFD as a whole name (through /proc), so that patterns
// match whichever way the program names a file; BUF holds the result.
const char *at_name(int dirfd, const char *name, char *buf, size_t size)
{
    if (dirfd == AT_FDCWD || !name || name[0] == '/')
        return name;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, buf, size - 1);
    if (n < 0 || static_cast<size_t>(n) + 2 + strlen(name) > size)
        return name;
    buf[n] = '\0';
    strcat(strcat(buf, "/"), name);
    return buf;
}

void track(int fd, const char *name, int flags, mode_t mode)
{
    if (fd < 0 || fd >= max_fds)
        return;
    free(fd_names[fd].exchange(nullptr, std::memory_order_acq_rel));
    if (!name_matches(name))
        return;
    fd_names[fd].store(strdup(name), std::memory_order_release);
    if (has_op("log") && (flags & O_CREAT))
        note("open %s %04o", name, static_cast<unsigned>(mode));
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char *name, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real<int (*)(const char *, int, ...)>("open")(name, flags, mode);
    track(fd, name, flags, mode);
    return fd;
}

int open64(const char *name, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real<int (*)(const char *, int, ...)>("open64")(name, flags, mode);
    track(fd, name, flags, mode);
    return fd;
}

int openat(int dirfd, const char *name, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real<int (*)(int, const char *, int, ...)>("openat")(dirfd, name, flags, mode);
    char buf[8192];
    track(fd, at_name(dirfd, name, buf, sizeof buf), flags, mode);
    return fd;
}

int openat64(int dirfd, const char *name, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    int fd = real<int (*)(int, const char *, int, ...)>("openat64")(dirfd, name, flags, mode);
    char buf[8192];
    track(fd, at_name(dirfd, name, buf, sizeof buf), flags, mode);
    return fd;
}

// A build with the checked C library calls enters here for an open without
// a mode argument.
int __open64_2(const char *name, int flags)
{
    int fd = real<int (*)(const char *, int)>("__open64_2")(name, flags);
    track(fd, name, flags, 0);
    return fd;
}

int __openat64_2(int dirfd, const char *name, int flags)
{
    int fd = real<int (*)(int, const char *, int)>("__openat64_2")(dirfd, name, flags);
    char buf[8192];
    track(fd, at_name(dirfd, name, buf, sizeof buf), flags, 0);
    return fd;
}

ssize_t write(int fd, const void *buf, size_t count)
{
    if (has_op("write") && fd_name(fd))
        return inject("write", fd_name(fd));
    return real<ssize_t (*)(int, const void *, size_t)>("write")(fd, buf, count);
}

// The kernel-side copy writes without write(); failing it as well sends the
// program to its read and write loop, which then meets the fault.
ssize_t copy_file_range(int in_fd, off64_t *in_off, int out_fd, off64_t *out_off, size_t len,
                        unsigned flags)
{
    if (has_op("write") && fd_name(out_fd))
        return inject("write", fd_name(out_fd));
    return real<ssize_t (*)(int, off64_t *, int, off64_t *, size_t, unsigned)>(
        "copy_file_range")(in_fd, in_off, out_fd, out_off, len, flags);
}

int close(int fd)
{
    const char *name = fd_name(fd);
    if (name && has_op("slow-unlink") && has_op("log")
        && syscall(SYS_gettid) != static_cast<long>(getpid()))
        note("thread-close %s", name);
    bool fail = name && has_op("close");
    if (fail)
        note("fault close %s", name);
    if (fd >= 0 && fd < max_fds)
        free(fd_names[fd].exchange(nullptr, std::memory_order_acq_rel));
    int r = real<int (*)(int)>("close")(fd);
    if (fail) {
        const char *e = getenv("FAULT_ERRNO");
        errno = e ? atoi(e) : EIO;
        return -1;
    }
    return r;
}

int fsync(int fd)
{
    if (has_op("fsync") && fd_name(fd))
        return inject("fsync", fd_name(fd));
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    if (has_op("fsync") && fd_name(fd))
        return inject("fsync", fd_name(fd));
    return real<int (*)(int)>("fdatasync")(fd);
}

int rename(const char *from, const char *to)
{
    if (has_op("rename") && (name_matches(from) || name_matches(to)))
        return inject("rename", name_matches(to) ? to : from);
    if (has_op("log") && (name_matches(from) || name_matches(to)))
        note("rename %s %s", from, to);
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

// What the renames relative to directory descriptors share: a fault to
// inject (its result in *RESULT) or a log line, for the names they resolve to.
static bool rename_at_fault(int fromfd, const char *from, int tofd, const char *to, int *result)
{
    char from_buf[8192], to_buf[8192];
    const char *from_name = at_name(fromfd, from, from_buf, sizeof from_buf);
    const char *to_name = at_name(tofd, to, to_buf, sizeof to_buf);
    if (has_op("rename") && (name_matches(from_name) || name_matches(to_name))) {
        *result = inject("rename", name_matches(to_name) ? to_name : from_name);
        return true;
    }
    if (has_op("log") && (name_matches(from_name) || name_matches(to_name)))
        note("rename %s %s", from_name, to_name);
    return false;
}

int renameat(int fromfd, const char *from, int tofd, const char *to)
{
    int result;
    if (rename_at_fault(fromfd, from, tofd, to, &result))
        return result;
    return real<int (*)(int, const char *, int, const char *)>("renameat")(fromfd, from, tofd,
                                                                          to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned flags)
{
    int result;
    if (rename_at_fault(fromfd, from, tofd, to, &result))
        return result;
    return real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2")(
        fromfd, from, tofd, to, flags);
}

int chmod(const char *name, mode_t mode)
{
    if (has_op("log") && name_matches(name))
        note("chmod %s %04o", name, static_cast<unsigned>(mode));
    return real<int (*)(const char *, mode_t)>("chmod")(name, mode);
}

int fchmod(int fd, mode_t mode)
{
    if (has_op("log") && fd_name(fd))
        note("chmod %s %04o", fd_name(fd), static_cast<unsigned>(mode));
    return real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

int fchmodat(int dirfd, const char *name, mode_t mode, int flags)
{
    if (has_op("log") && name_matches(name))
        note("chmod %s %04o", name, static_cast<unsigned>(mode));
    return real<int (*)(int, const char *, mode_t, int)>("fchmodat")(dirfd, name, mode, flags);
}

int lchown(const char *name, uid_t uid, gid_t gid)
{
    if (has_op("log") && name_matches(name))
        note("chown %s %d %d", name, static_cast<int>(uid), static_cast<int>(gid));
    return real<int (*)(const char *, uid_t, gid_t)>("lchown")(name, uid, gid);
}

int chown(const char *name, uid_t uid, gid_t gid)
{
    if (has_op("log") && name_matches(name))
        note("chown %s %d %d", name, static_cast<int>(uid), static_cast<int>(gid));
    return real<int (*)(const char *, uid_t, gid_t)>("chown")(name, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid)
{
    if (has_op("log") && fd_name(fd))
        note("chown %s %d %d", fd_name(fd), static_cast<int>(uid), static_cast<int>(gid));
    return real<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

int fchownat(int dirfd, const char *name, uid_t uid, gid_t gid, int flags)
{
    if (has_op("log") && name_matches(name))
        note("chown %s %d %d", name, static_cast<int>(uid), static_cast<int>(gid));
    return real<int (*)(int, const char *, uid_t, gid_t, int)>("fchownat")(dirfd, name, uid,
                                                                          gid, flags);
}

static void wait_if_slow(const char *name)
{
    if (!has_op("slow-unlink") || !name_matches(name))
        return;
    const char *d = getenv("FAULT_DELAY_US");
    long us = d ? atol(d) : 1000;
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    int saved = errno;
    nanosleep(&t, nullptr);
    errno = saved;
}

int unlink(const char *name)
{
    wait_if_slow(name);
    return real<int (*)(const char *)>("unlink")(name);
}

int unlinkat(int dirfd, const char *name, int flags)
{
    char buf[8192];
    wait_if_slow(at_name(dirfd, name, buf, sizeof buf));
    return real<int (*)(int, const char *, int)>("unlinkat")(dirfd, name, flags);
}

static void swap_in_link(int dirfd, const char *name)
{
    const char *target = getenv("FAULT_SWAP_TARGET");
    if (!target || !has_op("mkdir-swap") || !name_matches(name))
        return;
    int saved = errno;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && symlinkat(target, dirfd, name) == 0)
        note("swapped %s %s", name, target);
    errno = saved;
}

int mkdir(const char *name, mode_t mode)
{
    int r = real<int (*)(const char *, mode_t)>("mkdir")(name, mode);
    if (r == 0)
        swap_in_link(AT_FDCWD, name);
    return r;
}

int mkdirat(int dirfd, const char *name, mode_t mode)
{
    int r = real<int (*)(int, const char *, mode_t)>("mkdirat")(dirfd, name, mode);
    if (r == 0)
        swap_in_link(dirfd, name);
    return r;
}

}  // extern "C"
