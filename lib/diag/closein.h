// The exit handler: checks standard input, then standard output and error.
#pragma once

namespace fieldkit {

// Registered with atexit at start-up.  Reports "error closing file" or
// "write error" and turns the exit status into exit_failure on a loss.
void close_stdin();
void close_stdin_set_file_name(const char *file);

}  // namespace fieldkit
