/*
 * Keeps descriptors 0, 1 and 2 out of use by duplicating a low one to 3 or above and closing the
 * original, so that output meant for a standard stream does not land in a file opened here.
 */
#include "open-safer.h"

#include "unique-fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fieldkit {

int dup_safer(int fd)
{
    return fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
}

int fd_safer(int fd)
{
    // The -1 of a failed open lies outside this range and passes through.
    if (STDIN_FILENO <= fd && fd <= STDERR_FILENO) {
        // Closed once its copy above the standard descriptors is made.
        unique_fd standard(fd);
        fd = dup_safer(standard.get());
    }
    return fd;
}

int open_safer(const char *name, int flags, mode_t mode)
{
    // O_TMPFILE includes the O_DIRECTORY bit, so all its bits are compared; O_DIRECTORY alone
    // creates nothing.
    bool creating = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return fd_safer(creating ? open(name, flags, mode) : open(name, flags));
}

DIR *opendir_safer(const char *name)
{
    DIR *dp = opendir(name);
    if (!dp)
        return nullptr;
    int fd = dirfd(dp);
    if (fd < STDIN_FILENO || STDERR_FILENO < fd)
        return dp;

    int f = dup_safer(fd);
    DIR *newdp = nullptr;
    int saved_errno = errno;
    if (f >= 0) {
        unique_fd copy(f);
        newdp = fdopendir(f);
        saved_errno = errno;
        if (newdp)
            (void) copy.release();  // the stream's from now on
    }
    // Closes the low descriptor along with the old stream, on success and failure alike.
    closedir(dp);
    errno = saved_errno;
    return newdp;
}

}  // namespace fieldkit
