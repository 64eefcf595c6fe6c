#include "dir-flush.h"

#include "error.h"
#include "quotearg.h"

#include <cerrno>
#include <unistd.h>

namespace fieldkit {

bool hold_directory_flush(directory_flushes *flushes, unique_fd &dir_fd, const struct stat &sb,
                          const char *name)
{
    std::lock_guard<std::mutex> hold(flushes->lock);
    for (directory_flushes::held_directory &d : flushes->held)
        if (d.dev == sb.st_dev && d.ino == sb.st_ino) {
            d.names.emplace_back(name);
            dir_fd.reset();  // the one held serves
            return true;
        }
    if (flushes->held.size() == max_held_directories)
        return false;
    flushes->held.push_back({sb.st_dev, sb.st_ino, std::move(dir_fd), {name}});
    return true;
}

bool flush_held_directories(directory_flushes *flushes)
{
    std::lock_guard<std::mutex> hold(flushes->lock);
    bool ok = true;
    for (directory_flushes::held_directory &d : flushes->held) {
        if (fsync(d.fd.get()) == 0)
            continue;
        int err = errno;
        for (const std::string &name : d.names)
            error(0, err, "cannot synchronize %s", quote(name.c_str()));
        ok = false;
    }
    flushes->held.clear();  // only read through: closing them says nothing
    return ok;
}

}  // namespace fieldkit
