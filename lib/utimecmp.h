// Comparing a destination's modification time with a source's.
#pragma once

#include <sys/stat.h>

namespace fieldkit {

enum { UTIMECMP_TRUNCATE_SOURCE = 1 };

// Negative, zero or positive as DST's modification time is older than, equal
// to or newer than SRC's; with UTIMECMP_TRUNCATE_SOURCE the source time is
// first truncated to the resolution of DST_NAME's file system.
int utimecmp(const char *dst_name, const struct stat *dst_stat, const struct stat *src_stat,
             int options);

}  // namespace fieldkit
