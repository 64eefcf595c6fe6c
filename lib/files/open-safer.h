// Opening files and directories so that descriptors 0, 1 and 2 are never
// reused.  All return -1 (or null) with errno on failure and print nothing.
#pragma once

#include <dirent.h>
#include <sys/types.h>

namespace fieldkit {

// A duplicate of FD numbered 3 or higher, or -1.
[[nodiscard]] int dup_safer(int fd);
// FD itself unless it is 0, 1 or 2; then its dup_safer duplicate, FD closed.
[[nodiscard]] int fd_safer(int fd);
// open, then fd_safer.  MODE is used only when FLAGS ask for creation.
[[nodiscard]] int open_safer(const char *name, int flags, mode_t mode = 0);
// opendir whose descriptor is never 0, 1 or 2.
[[nodiscard]] DIR *opendir_safer(const char *name);

}  // namespace fieldkit
