#include "safe-read.h"

#include <cerrno>
#include <unistd.h>

namespace fieldkit {

// One transfer, retried while a signal interrupts it; a count the system
// refuses as too large is lowered to the largest it always takes.
template <typename Buffer, ssize_t (*transfer)(int, Buffer, size_t)>
static ssize_t retried(int fd, Buffer buf, size_t count)
{
    for (;;) {
        ssize_t result = transfer(fd, buf, count);
        if (result >= 0)
            return result;
        if (errno == EINTR)
            continue;
        if (errno == EINVAL && count > SYS_BUFSIZE_MAX) {
            count = SYS_BUFSIZE_MAX;
            continue;
        }
        return result;
    }
}

ssize_t safe_read(int fd, void *buf, size_t count)
{
    return retried<void *, read>(fd, buf, count);
}

ssize_t safe_write(int fd, const void *buf, size_t count)
{
    return retried<const void *, write>(fd, buf, count);
}

}  // namespace fieldkit
