#include "mknod.h"

#include <sys/stat.h>

namespace fieldkit {

int rpl_mknod(const char *name, mode_t mode, dev_t dev)
{
    // mkfifo needs no privilege on any system, where mknod may.
    if (S_ISFIFO(mode) && dev == 0)
        return mkfifo(name, mode & ~S_IFMT);
    return ::mknod(name, mode, dev);
}

}  // namespace fieldkit
