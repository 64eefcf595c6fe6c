#include "closein.h"

#include "closeout.h"
#include "error.h"
#include "quotearg.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace fieldkit {

static const char *file_name = nullptr;

void close_stdin_set_file_name(const char *file)
{
    file_name = file;
}

void close_stdin()
{
    bool fail = false;

    // Give unread input back to a seekable file, so that whoever reads the
    // descriptor after us starts where we stopped.
    if (freadahead(stdin) > 0 && fseeko(stdin, 0, SEEK_CUR) == 0 && fflush(stdin) != 0)
        fail = true;
    if (close_stream(stdin) != 0)
        fail = true;
    if (fail) {
        const char *close_error = "error closing file";
        if (file_name)
            error(0, errno, "%s: %s", quotearg_colon(file_name), close_error);
        else
            error(0, errno, "%s", close_error);
    }

    close_stdout();

    if (fail)
        _exit(exit_failure);
}

}  // namespace fieldkit
