// Whether two names denote the same directory entry.
#pragma once

namespace fieldkit {

// Same last component (or the same first NAME_MAX bytes of over-long ones
// where the directory's limit cuts them) in the same directory by identity.
// A directory part that cannot be examined ends the process with status 1.
bool same_name(const char *source, const char *dest);

}  // namespace fieldkit
