#include "error.h"

#include "env-locale.h"
#include "output.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

// The XSI form of strerror_r reports unknown error numbers as a failure,
// which lets us print our own text for them.
extern "C" int __xpg_strerror_r(int errnum, char *buf, size_t buflen);

namespace fieldkit {

const char *program_name = nullptr;
int exit_failure = EXIT_FAILURE;
std::atomic<unsigned int> error_message_count{0};
int error_one_per_line = 0;
void (*error_print_progname)() = nullptr;

// The system's text for ERRNUM, in the locale's language.
static std::string errno_text(int errnum)
{
    use_environment_locale();
    char buf[1024];
    if (__xpg_strerror_r(errnum, buf, sizeof buf) != 0)
        return "Unknown system error";
    return buf;
}

__attribute__((format(printf, 1, 0)))
static std::string formatted(const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    std::string text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// Writes the message whose start is LINE (the prefix, so far), then the text
// of FORMAT and ARGS and that of ERRNUM, as one line; a nonzero STATUS exits.
__attribute__((format(printf, 4, 0)))
static void finish_message(std::string line, int status, int errnum, const char *format,
                           va_list args)
{
    line += formatted(format, args);
    ++error_message_count;
    if (errnum)
        line += ": " + errno_text(errnum);
    line += '\n';
    out_message(line);
    if (status)
        exit(status);
}

// The program-name prefix, or what error_print_progname prints instead
// (straight to standard error, after flushing standard output).
static std::string prefix(const char *separator)
{
    if (!error_print_progname)
        return std::string(program_name) + separator;
    if (fcntl(STDOUT_FILENO, F_GETFL) >= 0)
        fflush(stdout);
    error_print_progname();
    return "";
}

void error(int status, int errnum, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    finish_message(prefix(": "), status, errnum, format, args);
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

    std::string line = prefix(":");
    if (file_name)
        line += std::string(file_name) + ":" + std::to_string(line_number) + ": ";
    else
        line += ' ';

    va_list args;
    va_start(args, format);
    finish_message(line, status, errnum, format, args);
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
