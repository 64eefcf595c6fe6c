// The diagnostic printer.  Every message of the program goes through error:
// "PROGRAM: MESSAGE[: SYSTEM TEXT]\n" on standard error, after standard output
// has been flushed (when descriptor 1 is open).  A nonzero STATUS exits.
//
// Run state: the variables below are the process's.  The front end sets
// the program's name once at start-up; the counts are kept for the run.
#pragma once

#include <atomic>
#include <cstdio>

namespace fieldkit {

// The name that prefixes diagnostics; set once by set_program_name.
extern const char *program_name;
// The exit status of every failure exit of the diagnostics modules (1).
extern int exit_failure;
// Number of diagnostics printed by error and error_at_line (from any thread).
extern std::atomic<unsigned int> error_message_count;
// When nonzero, error_at_line prints one message per file and line in a row.
extern int error_one_per_line;
// When set, called instead of printing the program-name prefix.
extern void (*error_print_progname)();

// Sets program_name from ARGV0: its whole text, except that a name under a
// "/.libs/" directory loses that directory and an "lt-" prefix.  A null
// ARGV0 prints a line and aborts.
void set_program_name(const char *argv0);

void error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void error_at_line(int status, int errnum, const char *file_name,
                   unsigned int line_number, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes "PROGRAM: MESSAGE\n" to STREAM; no flush, no count.
void prog_fprintf(FILE *stream, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace fieldkit
