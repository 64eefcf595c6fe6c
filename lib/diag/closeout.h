// The exit-time check of the standard streams.  Run state: the file name
// and the EPIPE choice that the setters record are the process's.
#pragma once

#include <cstdio>

namespace fieldkit {

// Closes STREAM; -1 when output was lost (an earlier error, or a failed
// close with output pending or an error other than EBADF), else 0.
[[nodiscard]] int close_stream(FILE *stream);
// Closes stdout ("write error" and _exit(exit_failure) on loss), then stderr.
void close_stdout();
void close_stdout_set_file_name(const char *file);
void close_stdout_set_ignore_EPIPE(bool ignore);
// Bytes buffered for reading and not yet consumed; 0 for a writing stream.
size_t freadahead(FILE *stream);
// Sets STREAM's error indicator.
void fseterr(FILE *stream);

}  // namespace fieldkit
