// The front end: the command line, the run driver, help and version.
#pragma once

namespace fieldkit {

// The program: parses ARGV, places every operand, and exits with status 0
// when all succeeded and 1 otherwise.  Never returns.
[[noreturn]] void deploy_main(int argc, char **argv);

// The help text (STATUS 0, on standard output) or the one-line hint (on
// standard error); exits with STATUS.
[[noreturn]] void usage(int status);

}  // namespace fieldkit
