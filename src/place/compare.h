// Compare before copy (--compare): whether a destination already holds what
// placing a source would make.
//
// Run state: the process's real user and group, which a destination must
// have when no owner or group is asked for, are asked at the first
// comparison and kept for the process.
#pragma once

#include "settings.h"

#include <sys/types.h>

namespace fieldkit {

struct cp_options;

// True when M has set-user-ID, set-group-ID, sticky or higher bits.
bool extra_mode(mode_t m);
// False only when DEST_NAME, which is DEST_BASE relative to DEST_DIR_FD,
// already holds what placing SRC_NAME would make.
[[nodiscard]] bool need_copy(const char *src_name, int dest_dir_fd, const char *dest_base,
                             const char *dest_name, const deploy_settings &s,
                             const cp_options *x);
// True when the two descriptors yield the same bytes up to the source's end.
bool have_same_content(int src_fd, int dest_fd);

}  // namespace fieldkit
