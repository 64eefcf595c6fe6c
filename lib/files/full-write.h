// Whole-buffer transfers.  Return the bytes transferred; a short count means
// an error (errno from the call), end of file when reading (errno 0), or a
// device that took no bytes when writing (errno ENOSPC).
#pragma once

#include <cstddef>

namespace fieldkit {

[[nodiscard]] size_t full_read(int fd, void *buf, size_t count);
[[nodiscard]] size_t full_write(int fd, const void *buf, size_t count);

}  // namespace fieldkit
