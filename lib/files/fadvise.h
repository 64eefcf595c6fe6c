/*
 * Wraps posix_fadvise for descriptors and streams, with its advice values as an enum.
 */
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <sys/types.h>

namespace fieldkit {

enum fadvice_t {
    FADVISE_NORMAL = POSIX_FADV_NORMAL,
    FADVISE_SEQUENTIAL = POSIX_FADV_SEQUENTIAL,
    FADVISE_NOREUSE = POSIX_FADV_NOREUSE,
    FADVISE_DONTNEED = POSIX_FADV_DONTNEED,
    FADVISE_WILLNEED = POSIX_FADV_WILLNEED,
    FADVISE_RANDOM = POSIX_FADV_RANDOM,
};

// Access-pattern advice; the outcome is ignored.
void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice);
// Covers the whole file, since length 0 reaches to its end; a null FP does nothing.
void fadvise(FILE *fp, fadvice_t advice);

}  // namespace fieldkit
