/*
 * Decides whether names below /proc/self/fd can be used, and builds them. look_at_proc works from
 * the root down, each step resting on the one before: the root is checked first, /proc is opened
 * relative to it, and "self" is read through that same descriptor.
 */
#include "proc-fd.h"

#include "fs-type.h"
#include "safe-walk.h"
#include "unique-fd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Whether "/proc/self", read in the directory PROC, is this process's
// number.
bool self_is_this_process(int proc)
{
    char target[32];
    ssize_t n = readlinkat(proc, "self", target, sizeof target);
    // A result that fills the buffer may be cut short and counts as no match; readlinkat adds no
    // terminator, so the length is passed on.
    return n > 0 && static_cast<size_t>(n) < sizeof target
           && std::string(target, static_cast<size_t>(n)) == std::to_string(getpid());
}

bool look_at_proc()
{
    unique_fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root || !dir_closed_to_others(root.get()))
        return false;
    // With O_PATH and O_NOFOLLOW alone a symbolic link would be opened as itself; O_DIRECTORY
    // makes that fail.
    unique_fd proc(openat(root.get(), "proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return proc && file_system_type(proc.get()) == PROC_SUPER_MAGIC
           && self_is_this_process(proc.get());
}

}  // namespace

bool proc_is_kernels()
{
    // Initialised by the language once, safe from any thread.
    static const bool answer = [] {
        int saved_errno = errno;
        bool is_kernels = look_at_proc();
        errno = saved_errno;
        return is_kernels;
    }();
    return answer;
}

std::string proc_fd_name(int fd, const char *name)
{
    std::string proc_name = "/proc/self/fd/" + std::to_string(fd);
    if (name) {
        proc_name += '/';
        proc_name += name;
    }
    return proc_name;
}

}  // namespace fieldkit
