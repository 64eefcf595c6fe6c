#include "dir-flush.h"

#include "error.h"
#include "open-safer.h"
#include "quotearg.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fieldkit {

namespace {
thread_local long flush_order = 0;
}  // namespace

void set_flush_order(long position)
{
    flush_order = position;
}

// Adds NAME to the held directory with status SB; false when none is
// held.  Under FLUSHES' lock.
static bool add_to_held(directory_flushes *flushes, const struct stat &sb, const char *name)
{
    for (directory_flushes::held_directory &d : flushes->held)
        if (d.dev == sb.st_dev && d.ino == sb.st_ino) {
            d.names.emplace_back(flush_order, name);
            return true;
        }
    return false;
}

bool add_to_held_directory(directory_flushes *flushes, const struct stat &sb, const char *name)
{
    std::lock_guard<std::mutex> hold(flushes->lock);
    return add_to_held(flushes, sb, name);
}

bool hold_directory_flush(directory_flushes *flushes, unique_fd &dir_fd, const struct stat &sb,
                          const char *name)
{
    std::lock_guard<std::mutex> hold(flushes->lock);
    if (add_to_held(flushes, sb, name)) {
        dir_fd.reset();  // the one held serves
        return true;
    }
    if (flushes->held.size() == max_held_directories)
        return false;
    flushes->held.push_back({sb.st_dev, sb.st_ino, std::move(dir_fd), {{flush_order, name}}});
    return true;
}

bool flush_file_system_at_end(directory_flushes *flushes, int dir_fd)
{
    // Opened for reading: a path descriptor cannot be flushed.
    unique_fd fd(fd_safer(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0)
        return false;
    std::lock_guard<std::mutex> hold(flushes->lock);
    if (!flushes->held.empty())
        return false;
    flushes->held.push_back({sb.st_dev, sb.st_ino, std::move(fd), {}});
    flushes->whole_file_system = true;
    return true;
}

// Flushes D; for the file system, syncfs reports a failed writeback of any
// file of it since D was opened, which was before the run wrote any.
static bool flush_held(const directory_flushes &flushes,
                       const directory_flushes::held_directory &d)
{
    if (flushes.whole_file_system && syncfs(d.fd.get()) != 0)
        return false;
    return fsync(d.fd.get()) == 0;
}

bool flush_held_directories(directory_flushes *flushes)
{
    std::lock_guard<std::mutex> hold(flushes->lock);
    bool ok = true;
    for (directory_flushes::held_directory &d : flushes->held) {
        if (flush_held(*flushes, d))
            continue;
        int err = errno;
        std::stable_sort(d.names.begin(), d.names.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[position, name] : d.names)
            error(0, err, "cannot synchronize %s", quote(name.c_str()));
        ok = false;
    }
    flushes->held.clear();  // only read through: closing them says nothing
    return ok;
}

}  // namespace fieldkit
