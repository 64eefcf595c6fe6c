/*
 * Builds one shell line from the command and the quoted name of the copy, runs it with sh, and
 * turns the wait status into pass or fail.
 */
#include "validate.h"

#include "error.h"
#include "quotearg.h"
#include "run-program.h"

#include <cstring>
#include <sys/wait.h>

namespace fieldkit {

std::string shell_quoted(const std::string &name)
{
    std::string quoted = "'";
    for (char c : name) {
        // Nothing can be escaped inside single quotes, so they are closed, an escaped quote is
        // added and they are reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string validation_command(const char *command, const std::string &name)
{
    const std::string quoted = shell_quoted(name);
    std::string result;
    bool named = false;
    for (const char *p = command; *p; p++) {
        // At a final %, p[1] is the terminating null, so the sign is copied unchanged. Pairs are
        // taken left to right: %%s gives a literal %s and leaves named false.
        if (p[0] == '%' && p[1] == 's') {
            result += quoted;
            named = true;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            result += '%';
            p++;
        } else {
            result += *p;
        }
    }
    if (!named)
        result += " " + quoted;
    return result;
}

bool validate_copy(const char *command, const program_operand &operand, int keep_fd,
                   const char *dst_name)
{
    static const char shell[] = "/bin/sh";
    std::string line = validation_command(command, operand.name);
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), line.data(), nullptr};
    program_result r =
        run_program(shell, argv, operand.through_proc ? keep_fd : -1, "validation");
    // A shell ended by a signal can pass this test too; WIFEXITED tells it apart below.
    if (r.end != program_end::exited)
        return false;
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        return true;
    if (WIFEXITED(r.status))
        error(0, 0, "validation of %s failed with exit status %d", quote(dst_name),
              WEXITSTATUS(r.status));
    else
        error(0, 0, "validation of %s terminated abnormally", quote(dst_name));
    return false;
}

}  // namespace fieldkit
