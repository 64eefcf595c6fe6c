/*
 * Asks fstatfs for a file system's type, turning failure into 0.
 */
#include "fs-type.h"

#include <sys/vfs.h>

namespace fieldkit {

long file_system_type(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

}  // namespace fieldkit
