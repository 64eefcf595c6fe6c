// --validate: a command the user gives is run on each finished copy, by its
// name inside the run's private directory, before the copy replaces
// anything; the copy goes in only if the command succeeds.
#pragma once

#include "private-dir.h"

#include <string>

namespace fieldkit {

// COMMAND for the shell, with every "%s" replaced by NAME quoted for the
// shell and every "%%" by "%"; a COMMAND without "%s" gets the quoted NAME
// after a blank.  Any other "%" stays as it is.
std::string validation_command(const char *command, const std::string &name);

// NAME quoted for the shell: in single quotes, each single quote in it
// written as '\''.
std::string shell_quoted(const std::string &name);

// Runs COMMAND by /bin/sh -c on the copy that OPERAND names (through the
// descriptor KEEP_FD when OPERAND says so), with the program's own standard
// streams and environment, and waits.  True when it exits with status 0;
// otherwise false after reporting "validation of %s failed with exit status
// %d" or "validation of %s terminated abnormally" (DST_NAME, the
// destination as written), or why the shell could not be run.
[[nodiscard]] bool validate_copy(const char *command, const program_operand &operand,
                                 int keep_fd, const char *dst_name);

}  // namespace fieldkit
