#pragma once

#include <sys/types.h>

namespace fieldkit {

// Sets a directory's owner, group and the MODE_BITS of MODE.  FD (or -1)
// refers to DIR and is closed before returning; it may be a path-only
// (O_PATH) descriptor of a directory that cannot be opened otherwise, which
// is then changed through that descriptor (fchownat and fchmodat2 with
// AT_EMPTY_PATH; where the kernel has no fchmodat2, the descriptor's entry
// in the kernel's /proc, or else a descriptor of it opened for reading,
// whose refusal is then the error), never by name.
// MKDIR_MODE is the mode the directory was just made with, or (mode_t)-1.
// 0, or -1 with errno.
[[nodiscard]] int dirchownmod(int fd, const char *dir, mode_t mkdir_mode, uid_t owner, gid_t group,
                mode_t mode, mode_t mode_bits);

}  // namespace fieldkit
