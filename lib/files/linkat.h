#pragma once

namespace fieldkit {

// linkat whose AT_SYMLINK_FOLLOW works everywhere and whose names ending in
// a slash must be directories.  0, or -1 with errno.
[[nodiscard]] int rpl_linkat(int fd1, const char *name1, int fd2, const char *name2, int flag);
// Links the file that NAME1 resolves to (at most 19 links followed).
[[nodiscard]] int linkat_follow(int fd1, const char *name1, int fd2, const char *name2);

}  // namespace fieldkit
