#pragma once

namespace fieldkit {

// linkat whose AT_SYMLINK_FOLLOW works everywhere and whose names ending in
// a slash must be directories.  0, or -1 with errno.  Run state: whether the
// kernel's linkat follows links itself is learnt from the first request to
// follow one, and kept for the process.
[[nodiscard]] int rpl_linkat(int fd1, const char *name1, int fd2, const char *name2, int flag);
// Links the file that NAME1 resolves to (at most 19 links followed).
[[nodiscard]] int linkat_follow(int fd1, const char *name1, int fd2, const char *name2);

// Gives the file open at FD, which may have no name yet (made O_TMPFILE),
// the name NAME in the directory DIR_FD, never replacing a file there
// (EEXIST).  Through the descriptor itself where the process may do that
// (CAP_DAC_READ_SEARCH), else through its entry in the kernel's /proc where
// /proc is proven to be that (proc-fd.h); ENOENT where neither way is open.
// 0, or -1 with errno.
[[nodiscard]] int link_descriptor(int fd, int dir_fd, const char *name);
// Whether link_descriptor has a way here, to be asked before a file is made
// without a name.
[[nodiscard]] bool descriptors_can_be_linked();

}  // namespace fieldkit
