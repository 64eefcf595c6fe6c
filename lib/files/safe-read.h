// One read or write, retried while interrupted by a signal.  A count above
// the largest int rounded down to 8192 that the system refuses with EINVAL is
// lowered to that size and retried.  Returns the byte count, or -1 with errno.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fieldkit {

constexpr size_t SYS_BUFSIZE_MAX = 0x7FFFE000;

[[nodiscard]] ssize_t safe_read(int fd, void *buf, size_t count);
[[nodiscard]] ssize_t safe_write(int fd, const void *buf, size_t count);

}  // namespace fieldkit
