// The --version text.
#pragma once

#include <cstdio>

namespace fieldkit {

// Writes "COMMAND (PACKAGE) VERSION", the rights notice, the licence
// paragraph and the author line to STREAM.  The authors follow VERSION and
// end with a null pointer; at most ten are taken, none at all aborts.
void version_etc(FILE *stream, const char *command_name, const char *package,
                 const char *version, ...);

}  // namespace fieldkit
