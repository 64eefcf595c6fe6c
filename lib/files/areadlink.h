// Reading symbolic-link contents of any length.  Results are new strings
// that the caller frees; null with errno on failure.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fieldkit {

struct allocator {
    void *(*allocate)(size_t);
    void *(*reallocate)(void *, size_t);
    void (*free)(void *);
    void (*die)(size_t);
};
extern const allocator stdlib_allocator;

[[nodiscard]] char *careadlinkat(int fd, const char *filename, char *buffer, size_t buffer_size,
                   const allocator *alloc,
                   ssize_t (*preadlinkat)(int, const char *, char *, size_t));
[[nodiscard]] char *areadlinkat(int fd, const char *filename);
// SIZE is the expected length (from stat); a wrong size only costs retries.
[[nodiscard]] char *areadlink_with_size(const char *file, size_t size);

}  // namespace fieldkit
