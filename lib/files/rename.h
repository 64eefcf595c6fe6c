#pragma once

namespace fieldkit {

// rename with the trailing-slash rules: a name ending in a slash must be a
// directory.  0, or -1 with errno.
[[nodiscard]] int rpl_rename(const char *from, const char *to);

// Renames FROM to TO, both relative to DIR_FD (AT_FDCWD: as rpl_rename).
// 0, or -1 with errno.
[[nodiscard]] int rename_at(int dir_fd, const char *from, const char *to);

// As rename_at, unless TO exists (EEXIST then).  Where the file system
// cannot refuse atomically, a plain rename is made once TO is seen absent.
[[nodiscard]] int rename_noreplace_at(int dir_fd, const char *from, const char *to);

// As rename_noreplace_at, for FROM relative to FROM_DIR and TO relative to
// TO_DIR (on the same file system).
[[nodiscard]] int rename_noreplace_between(int from_dir, const char *from, int to_dir,
                                           const char *to);

}  // namespace fieldkit
