#include "dirchownmod.h"

#include "proc-fd.h"
#include "unique-fd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Not yet named by every C library's headers; the same number on every
// architecture.
#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace fieldkit {

namespace {

constexpr mode_t chmod_mode_bits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;

// A path-only descriptor (O_PATH) may be examined but not changed through
// fchown or fchmod: those fail with EBADF on it.
bool path_only(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH);
}

int fd_chown(int fd, uid_t owner, gid_t group)
{
    if (path_only(fd))
        return fchownat(fd, "", owner, group, AT_EMPTY_PATH);
    return fchown(fd, owner, group);
}

// A path-only descriptor's file is changed through the descriptor itself
// where the kernel can (Linux 6.6), else through the descriptor's own entry
// in the kernel's /proc: never by a name that a link may have taken since.
// Without either, only a descriptor opened for reading would do, and the
// error of opening one is the one that tells why the mode cannot be set.
int fd_chmod(int fd, mode_t mode)
{
    if (!path_only(fd))
        return fchmod(fd, mode);
    if (syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOSYS)
        return -1;
    if (proc_is_kernels())
        return chmod(proc_fd_name(fd).c_str(), mode);
    unique_fd readable(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable ? fchmod(readable.get(), mode) : -1;
}

// Owner, group, then mode; the examined status ST is the directory's.
int change_owner_and_mode(int fd, const char *dir, mode_t mkdir_mode, uid_t owner, gid_t group,
                          mode_t mode, mode_t mode_bits, const struct stat &st)
{
    mode_t old_mode = st.st_mode;
    mode_t indeterminate = 0;

    if ((owner != static_cast<uid_t>(-1) && owner != st.st_uid)
        || (group != static_cast<gid_t>(-1) && group != st.st_gid)) {
        // A directory made by this call is never reached through a symbolic
        // link; one that existed before may be.
        int result = fd >= 0 ? fd_chown(fd, owner, group)
                     : mkdir_mode != static_cast<mode_t>(-1) ? lchown(dir, owner, group)
                                                              : chown(dir, owner, group);
        if (result != 0)
            return -1;
        // The system may have cleared the set-ID bits of a searchable
        // directory while changing its ownership.
        if (old_mode & (S_IXUSR | S_IXGRP | S_IXOTH))
            indeterminate = S_ISUID | S_ISGID;
    }

    if ((((old_mode ^ mode) | indeterminate) & mode_bits) == 0)
        return 0;
    mode_t chmod_mode = mode | (old_mode & chmod_mode_bits & ~mode_bits);
    return fd >= 0 ? fd_chmod(fd, chmod_mode) : chmod(dir, chmod_mode);
}

}  // namespace

int dirchownmod(int fd, const char *dir, mode_t mkdir_mode, uid_t owner, gid_t group,
                mode_t mode, mode_t mode_bits)
{
    // Closed silently after a failure, whose errno it keeps.
    unique_fd held(fd);
    struct stat st;
    int result = fd >= 0 ? fstat(fd, &st) : stat(dir, &st);
    if (result == 0) {
        if (S_ISDIR(st.st_mode)) {
            result = change_owner_and_mode(fd, dir, mkdir_mode, owner, group, mode, mode_bits, st);
        } else {
            errno = ENOTDIR;
            result = -1;
        }
    }
    // After the changes, a failed close fails the call.
    if (result == 0 && held)
        result = close(held.release());
    return result;
}

}  // namespace fieldkit
