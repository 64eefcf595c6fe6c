// Comparing a destination's modification time with a source's.
#pragma once

#include <sys/stat.h>

namespace fieldkit {

enum { UTIMECMP_TRUNCATE_SOURCE = 1 };

// Negative, zero or positive as DST's modification time is older than, equal
// to or newer than SRC's; with UTIMECMP_TRUNCATE_SOURCE the source time is
// first truncated to the resolution of DST_NAME's file system.  The resolution
// is inferred, never probed: the coarsest power of ten (1 ns to 1 s) that
// divides the nanoseconds of every time seen so far on DST_STAT's device.
// Run state: the resolution of each device seen is kept for the process.
int utimecmp(const char *dst_name, const struct stat *dst_stat, const struct stat *src_stat,
             int options);

}  // namespace fieldkit
