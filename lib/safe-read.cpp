/*
 * Retries calls that a signal interrupts; a short count goes back to the caller unfinished.
 */
#include "safe-read.h"

#include <cerrno>
#include <unistd.h>

namespace fieldkit {

ssize_t safe_read(int fd, void *buf, size_t count)
{
    for (;;) {
        ssize_t result = read(fd, buf, count);
        if (result >= 0)
            return result;
        if (errno == EINTR)
            continue;
        // The strict comparison allows one shrink only, so a repeated EINVAL ends the loop.
        if (errno == EINVAL && count > SYS_BUFSIZE_MAX) {
            count = SYS_BUFSIZE_MAX;
            continue;
        }
        return result;
    }
}

ssize_t safe_write(int fd, const void *buf, size_t count)
{
    for (;;) {
        ssize_t result = write(fd, buf, count);
        if (result >= 0)
            return result;
        if (errno == EINTR)
            continue;
        // After this clamp, even a full write leaves the buffer's tail to the caller.
        if (errno == EINVAL && count > SYS_BUFSIZE_MAX) {
            count = SYS_BUFSIZE_MAX;
            continue;
        }
        return result;
    }
}

}  // namespace fieldkit
