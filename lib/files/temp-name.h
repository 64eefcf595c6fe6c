// Fresh names for the files and directories a run makes beside a
// destination while it works.
//
// Run state: the random start, asked of the kernel at the first name, and
// the count of names given since, shared by every thread.
#pragma once

#include <string>

namespace fieldkit {

// ".deploy-" and six random letters and digits, whatever the destination's
// name.  Only unlikely to be taken: its creator makes it exclusively and
// tries another when it is.  Never fails.
std::string temporary_name();

// Whether NAME (a last component) has the form temporary_name gives.
bool is_temporary_name(const char *name);

}  // namespace fieldkit
