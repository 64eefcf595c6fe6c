#include "error.h"

#include <cstdlib>
#include <cstring>

namespace fieldkit {

void set_program_name(const char *argv0)
{
    if (!argv0) {
        fputs("A NULL argv[0] was passed through an exec system call.\n", stderr);
        abort();
    }

    const char *slash = strrchr(argv0, '/');
    const char *base = slash ? slash + 1 : argv0;
    // A build-tree wrapper script runs the real binary as DIR/.libs/lt-NAME.
    if (base - argv0 >= 7 && strncmp(base - 7, "/.libs/", 7) == 0) {
        argv0 = base;
        if (strncmp(base, "lt-", 3) == 0)
            argv0 = base + 3;
    }
    program_name = argv0;
}

}  // namespace fieldkit
