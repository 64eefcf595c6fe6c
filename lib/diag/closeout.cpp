#include "closeout.h"

#include "error.h"
#include "quotearg.h"

#include <cerrno>
#include <stdio_ext.h>
#include <unistd.h>

namespace fieldkit {

static const char *file_name = nullptr;
static bool ignore_EPIPE = false;

void close_stdout_set_file_name(const char *file)
{
    file_name = file;
}

void close_stdout_set_ignore_EPIPE(bool ignore)
{
    ignore_EPIPE = ignore;
}

int close_stream(FILE *stream)
{
    const bool some_pending = __fpending(stream) != 0;
    const bool prev_fail = ferror(stream) != 0;
    const bool fclose_fail = fclose(stream) != 0;

    // A close that fails with EBADF while nothing was pending and nothing
    // had failed before means the descriptor was never open: nothing lost.
    if (prev_fail || (fclose_fail && (some_pending || errno != EBADF))) {
        if (!fclose_fail)
            errno = 0;
        return EOF;
    }
    return 0;
}

void close_stdout()
{
    if (close_stream(stdout) != 0 && !(ignore_EPIPE && errno == EPIPE)) {
        const char *write_error = "write error";
        if (file_name)
            error(0, errno, "%s: %s", quotearg_colon(file_name), write_error);
        else
            error(0, errno, "%s", write_error);
        // _exit, not exit: this runs inside an exit handler already.
        _exit(exit_failure);
    }
    if (close_stream(stderr) != 0)
        _exit(exit_failure);
}

// The stream internals below are those of this platform's C library (the
// FILE layout of Linux's standard C library); other libraries need their own.
#if !defined _IO_EOF_SEEN || !defined _IO_ERR_SEEN
#error "freadahead and fseterr need this platform's FILE layout"
#endif

// Set while ungetc has pushed bytes back beyond the start of the buffer:
// the read pointers then describe the push-back area and the main buffer
// waits in the save area.
static constexpr int in_backup_flag = 0x0100;

size_t freadahead(FILE *stream)
{
    if (stream->_IO_write_ptr > stream->_IO_write_base)
        return 0;
    size_t buffered = stream->_IO_read_end - stream->_IO_read_ptr;
    if (stream->_flags & in_backup_flag)
        buffered += stream->_IO_save_end - stream->_IO_save_base;
    return buffered;
}

void fseterr(FILE *stream)
{
    stream->_flags |= _IO_ERR_SEEN;
}

}  // namespace fieldkit
