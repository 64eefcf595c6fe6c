// The command front end: the command line and run driver, help and version.
// Usage errors end the process.
#pragma once

namespace fieldkit {

struct cp_options;

// The program: parses ARGV, places every operand and exits with status 0
// when all succeeded, 1 otherwise.
[[noreturn]] void deploy_main(int argc, char **argv);

// The front end's values for the copy engine's record.
void cp_option_init(cp_options *x);

// The help text (STATUS 0, on standard output) or the one-line hint (on
// standard error); exits with STATUS.
[[noreturn]] void usage(int status);

}  // namespace fieldkit
