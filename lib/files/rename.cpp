/*
 * Renames files with checks that the plain call lacks. rpl_rename examines both names when either
 * ends in a slash; the noreplace functions ask the kernel for RENAME_NOREPLACE and, on EINVAL or
 * ENOSYS, look for TO and then rename in a second step.
 */
#include "rename.h"

#include "dirname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fieldkit {

int rpl_rename(const char *from, const char *to)
{
    if (!*from || !*to || (!ends_in_slash(from) && !ends_in_slash(to)))
        return ::rename(from, to);

    struct stat from_st;
    if (lstat(from, &from_st) != 0)
        return -1;
    struct stat to_st;
    if (lstat(to, &to_st) != 0) {
        if (errno != ENOENT)
            return -1;
        // A file cannot take a new name such as "new/"; errno is still that of the failed lstat.
        if (ends_in_slash(to) && !S_ISDIR(from_st.st_mode))
            return -1;  // errno is ENOENT
    } else if (S_ISDIR(from_st.st_mode) != S_ISDIR(to_st.st_mode)) {
        // A file onto a directory gives EISDIR, a directory onto a file ENOTDIR.
        errno = S_ISDIR(to_st.st_mode) ? EISDIR : ENOTDIR;
        return -1;
    }
    return ::rename(from, to);
}

int rename_at(int dir_fd, const char *from, const char *to)
{
    return dir_fd == AT_FDCWD ? rpl_rename(from, to) : renameat(dir_fd, from, dir_fd, to);
}

int rename_noreplace_at(int dir_fd, const char *from, const char *to)
{
    if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat sb;
    // Not following links makes a dangling link at TO count as existing; followed, it would seem
    // absent and be replaced.
    if (fstatat(dir_fd, to, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename_at(dir_fd, from, to);
}

int rename_noreplace_between(int from_dir, const char *from, int to_dir, const char *to)
{
    // One shared directory goes through rename_at in the fallback, which keeps the slash rules for
    // AT_FDCWD.
    if (from_dir == to_dir)
        return rename_noreplace_at(from_dir, from, to);
    if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat sb;
    if (fstatat(to_dir, to, &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(from_dir, from, to_dir, to);
}

}  // namespace fieldkit
