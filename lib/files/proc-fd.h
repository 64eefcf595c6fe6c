// Naming a descriptor's file through the kernel's /proc.
//
// "/proc/self/fd/N" reaches the very file that descriptor N holds, whatever
// has been renamed since, but only where /proc is the kernel's process file
// system: in a chroot or a container whose tree another user owns, /proc
// may be anything, a directory of that user's symbolic links for one.  So
// every use of such a name asks proc_is_kernels() first, and takes a way
// that needs no /proc where the answer is no.
#pragma once

#include <string>

namespace fieldkit {

// True when /proc is the kernel's process file system, and stays so for
// the run: "/" may be changed by no one but root and the effective user (so
// no one else can put anything in place of /proc), "/proc" in it is no
// symbolic link and holds a proc file system, and "/proc/self" names this
// process.  Run state: looked at once per process, on the first call; later
// calls answer from memory (in a forked child too, whose /proc/self is its
// own).
// False also when any of it cannot be learnt.  Keeps errno.
[[nodiscard]] bool proc_is_kernels();

// "/proc/self/fd/FD", or "/proc/self/fd/FD/NAME" when NAME is given.  Only a
// name: for use where proc_is_kernels() answered true.
std::string proc_fd_name(int fd, const char *name = nullptr);

}  // namespace fieldkit
