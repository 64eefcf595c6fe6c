#include "utimens.h"

#include "gettime.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace fieldkit {

// Whether the nanosecond calls exist: 0 not yet known, 1 they do, -1 the
// system said ENOSYS.  Once -1, the modern call is never tried again.
// Atomic: any thread that places files may learn it.
static std::atomic<int> utimensat_works_really{0};
static std::atomic<int> lutimensat_works_really{0};

static bool is_special(long nsec)
{
    return nsec == UTIME_NOW || nsec == UTIME_OMIT;
}

int validate_timespec(struct timespec times[2])
{
    assert(times && "timespec");
    for (int i = 0; i < 2; i++) {
        long ns = times[i].tv_nsec;
        if (!is_special(ns) && (ns < 0 || ns >= 1000000000L)) {
            errno = EINVAL;
            return -1;
        }
    }
    bool special = false;
    int omitted = 0;
    for (int i = 0; i < 2; i++) {
        if (!is_special(times[i].tv_nsec))
            continue;
        special = true;
        if (times[i].tv_nsec == UTIME_OMIT)
            omitted++;
        times[i].tv_sec = 0;
    }
    return (special ? 1 : 0) + (omitted == 1 ? 1 : 0);
}

bool update_timespec(const struct stat *st, struct timespec **times)
{
    struct timespec *ts = *times;
    if (ts[0].tv_nsec == UTIME_OMIT && ts[1].tv_nsec == UTIME_OMIT)
        return true;
    if (ts[0].tv_nsec == UTIME_NOW && ts[1].tv_nsec == UTIME_NOW) {
        *times = nullptr;
        return false;
    }
    if (ts[0].tv_nsec == UTIME_OMIT)
        ts[0] = st->st_atim;
    else if (ts[0].tv_nsec == UTIME_NOW)
        gettime(&ts[0]);
    if (ts[1].tv_nsec == UTIME_OMIT)
        ts[1] = st->st_mtim;
    else if (ts[1].tv_nsec == UTIME_NOW)
        gettime(&ts[1]);
    return false;
}

static int stat_either(int fd, const char *file, struct stat *st)
{
    return fd < 0 ? stat(file, st) : fstat(fd, st);
}

// The time that stays unchanged is written back as the file's own value,
// so that a single UTIME_OMIT never depends on the call honouring it.
static void fill_omitted(struct timespec ts[2], const struct stat *st)
{
    if (ts[0].tv_nsec == UTIME_OMIT)
        ts[0] = st->st_atim;
    else
        ts[1] = st->st_mtim;
}

// The old calls take microseconds; the nanoseconds are truncated.
static struct timeval *to_timeval(const struct timespec *ts, struct timeval tv[2])
{
    if (!ts)
        return nullptr;
    for (int i = 0; i < 2; i++) {
        tv[i].tv_sec = ts[i].tv_sec;
        tv[i].tv_usec = ts[i].tv_nsec / 1000;
    }
    return tv;
}

// The microsecond calls, made directly where the kernel still has them: the
// C library rebuilds its own versions on utimensat, which is exactly the call
// this path is there to do without.
static int old_futimesat(int fd, const char *file, const struct timeval tv[2])
{
#ifdef SYS_futimesat
    return syscall(SYS_futimesat, fd, file, tv);
#else
    return futimesat(fd, file, tv);
#endif
}

static int old_utimes(const char *file, const struct timeval tv[2])
{
#ifdef SYS_utimes
    return syscall(SYS_utimes, file, tv);
#else
    return utimes(file, tv);
#endif
}

// Works on a private copy of the caller's pair, validated; returns the
// adjustment level of validate_timespec (0 without a pair).
static int private_copy(const struct timespec times[2], struct timespec adjusted[2],
                        struct timespec **ts)
{
    if (!times)
        return 0;
    adjusted[0] = times[0];
    adjusted[1] = times[1];
    *ts = adjusted;
    return validate_timespec(adjusted);
}

int fdutimens(int fd, const char *file, const struct timespec times[2])
{
    struct timespec adjusted[2];
    struct timespec *ts = nullptr;
    int adjustment_needed = private_copy(times, adjusted, &ts);
    if (adjustment_needed < 0)
        return -1;
    struct stat st;
    if (fd < 0 && !file) {
        errno = EBADF;
        return -1;
    }

    if (utimensat_works_really >= 0) {
        if (adjustment_needed == 2) {
            if (stat_either(fd, file, &st) != 0)
                return -1;
            fill_omitted(ts, &st);
            adjustment_needed = 3;
        }
        int result = fd < 0 ? utimensat(AT_FDCWD, file, ts, 0) : futimens(fd, ts);
        if (result == 0 || errno != ENOSYS) {
            utimensat_works_really = 1;
            return result;
        }
    }
    utimensat_works_really = -1;
    lutimensat_works_really = -1;

    if (adjustment_needed) {
        if (adjustment_needed != 3 && stat_either(fd, file, &st) != 0)
            return -1;
        if (ts && update_timespec(&st, &ts))
            return 0;
    }

    struct timeval tv[2];
    struct timeval *t = to_timeval(ts, tv);
    if (fd < 0)
        return old_futimesat(AT_FDCWD, file, t);
    if (old_futimesat(fd, nullptr, t) == 0)
        return 0;
    if (!file)
        return -1;
    return old_utimes(file, t);
}

int utimens(const char *file, const struct timespec times[2])
{
    return fdutimens(-1, file, times);
}

int lutimens(const char *file, const struct timespec times[2])
{
    struct timespec adjusted[2];
    struct timespec *ts = nullptr;
    int adjustment_needed = private_copy(times, adjusted, &ts);
    if (adjustment_needed < 0)
        return -1;
    struct stat st;

    if (lutimensat_works_really >= 0) {
        if (adjustment_needed == 2) {
            if (lstat(file, &st) != 0)
                return -1;
            fill_omitted(ts, &st);
            adjustment_needed = 3;
        }
        int result = utimensat(AT_FDCWD, file, ts, AT_SYMLINK_NOFOLLOW);
        if (result == 0 || errno != ENOSYS) {
            utimensat_works_really = 1;
            lutimensat_works_really = 1;
            return result;
        }
    }
    lutimensat_works_really = -1;

    if (adjustment_needed) {
        if (adjustment_needed != 3 && lstat(file, &st) != 0)
            return -1;
        if (ts && update_timespec(&st, &ts))
            return 0;
    }
    if (!adjustment_needed && lstat(file, &st) != 0)
        return -1;
    if (!S_ISLNK(st.st_mode))
        return fdutimens(-1, file, ts);
    errno = ENOSYS;
    return -1;
}

int utimens_symlink(const char *file, const struct timespec times[2])
{
    int result = lutimens(file, times);
    if (result != 0 && errno == ENOSYS)
        return 0;
    return result;
}

}  // namespace fieldkit
