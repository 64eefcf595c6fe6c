/*
 * Wraps faccessat; without AT_EACCESS the real IDs would be tested.
 */
#include "euidaccess.h"

#include <fcntl.h>
#include <unistd.h>

namespace fieldkit {

int euidaccess(const char *name, int mode)
{
    return faccessat(AT_FDCWD, name, mode, AT_EACCESS);
}

}  // namespace fieldkit
