/*
 * Repeats safe_read or safe_write until COUNT bytes have moved, since one transfer may stop early.
 * Bytes moved before a failure still count in the total.
 */
#include "full-write.h"

#include "safe-read.h"

#include <cerrno>

namespace fieldkit {

size_t full_read(int fd, void *buf, size_t count)
{
    size_t total = 0;
    char *ptr = static_cast<char *>(buf);
    while (count > 0) {
        ssize_t n = safe_read(fd, ptr, count);
        if (n < 0)
            break;
        if (n == 0) {
            // Tells end of file from an error, whose errno is left as it is.
            errno = 0;
            break;
        }
        total += n;
        ptr += n;
        count -= n;
    }
    return total;
}

size_t full_write(int fd, const void *buf, size_t count)
{
    size_t total = 0;
    const char *ptr = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = safe_write(fd, ptr, count);
        if (n < 0)
            break;
        if (n == 0) {
            // A write of 0 bytes sets no errno of its own.
            errno = ENOSPC;
            break;
        }
        total += n;
        ptr += n;
        count -= n;
    }
    return total;
}

}  // namespace fieldkit
