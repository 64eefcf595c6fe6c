// Setting file times with nanosecond resolution.  A pair is access time then
// modification time; null means both now; UTIME_NOW and UTIME_OMIT are
// honoured.  The caller's pair is never modified.  0, or -1 with errno.
//
// Run state: a nanosecond call that the kernel answers ENOSYS is not tried
// again for the rest of the process.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace fieldkit {

[[nodiscard]] int fdutimens(int fd, const char *file, const struct timespec times[2]);
[[nodiscard]] int utimens(const char *file, const struct timespec times[2]);
// Changes a symbolic link itself.
[[nodiscard]] int lutimens(const char *file, const struct timespec times[2]);
// As lutimens, but ENOSYS counts as success.
[[nodiscard]] int utimens_symlink(const char *file, const struct timespec times[2]);
// -1 (EINVAL), or 0 plain, 2 exactly one UTIME_OMIT, 1 other special values.
int validate_timespec(struct timespec times[2]);
// Resolves special values from ST; true when nothing at all is to be changed.
bool update_timespec(const struct stat *st, struct timespec **times);

}  // namespace fieldkit
