#include "safe-walk.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

bool ours_or_roots(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

bool closed_to_others(const struct stat &dir, bool sticky_ok)
{
    return ours_or_roots(dir.st_uid)
           && ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sticky_ok && (dir.st_mode & S_ISVTX)));
}

}  // namespace

bool dir_closed_to_others(int dir_fd, bool sticky_ok)
{
    struct stat st;
    if (fstat(dir_fd, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return closed_to_others(st, sticky_ok);
}

}  // namespace fieldkit
