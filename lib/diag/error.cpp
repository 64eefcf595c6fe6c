#include "error.h"

#include "env-locale.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The XSI form of strerror_r reports unknown error numbers as a failure,
// which lets us print our own text for them.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace fieldkit {

const char *program_name = nullptr;
int exit_failure = EXIT_FAILURE;
unsigned int error_message_count = 0;
int error_one_per_line = 0;
void (*error_print_progname)() = nullptr;

static void flush_stdout()
{
    if (fcntl(STDOUT_FILENO, F_GETFL) >= 0)
        fflush(stdout);
}

static void print_errno_message(int errnum)
{
    // The C library's text is in the locale's language.
    use_environment_locale();
    char buf[1024];
    const char *text = buf;
    if (__xpg_strerror_r(errnum, buf, sizeof buf) != 0)
        text = "Unknown system error";
    fprintf(stderr, ": %s", text);
}

__attribute__((format(printf, 3, 0)))
static void finish_message(int status, int errnum, const char *format, va_list args)
{
    vfprintf(stderr, format, args);
    ++error_message_count;
    if (errnum)
        print_errno_message(errnum);
    putc('\n', stderr);
    fflush(stderr);
    if (status)
        exit(status);
}

void error(int status, int errnum, const char *format, ...)
{
    flush_stdout();
    if (error_print_progname)
        error_print_progname();
    else
        fprintf(stderr, "%s: ", program_name);

    va_list args;
    va_start(args, format);
    finish_message(status, errnum, format, args);
    va_end(args);
}

static bool same_position_as_last(const char *file_name, unsigned int line_number)
{
    static const char *old_file_name;
    static unsigned int old_line_number;

    bool same = old_line_number == line_number
                && (old_file_name == file_name
                    || (old_file_name && file_name && strcmp(old_file_name, file_name) == 0));
    old_file_name = file_name;
    old_line_number = line_number;
    return same;
}

void error_at_line(int status, int errnum, const char *file_name,
                   unsigned int line_number, const char *format, ...)
{
    if (error_one_per_line && same_position_as_last(file_name, line_number))
        return;

    flush_stdout();
    if (error_print_progname)
        error_print_progname();
    else
        fprintf(stderr, "%s:", program_name);
    if (file_name)
        fprintf(stderr, "%s:%u: ", file_name, line_number);
    else
        fputc(' ', stderr);

    va_list args;
    va_start(args, format);
    finish_message(status, errnum, format, args);
    va_end(args);
}

void prog_fprintf(FILE *stream, const char *format, ...)
{
    fputs(program_name, stream);
    fputs(": ", stream);
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    putc('\n', stream);
}

}  // namespace fieldkit
