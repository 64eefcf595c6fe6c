// Splitting file names.  Slashes are the only separators; a leading double
// slash is no special root.
#pragma once

#include <cstddef>
#include <string>

namespace fieldkit {

// The last component: trailing slashes stay on it ("a/b/" gives "b/"); a name
// of only slashes gives the empty string at its end.
char *last_component(const char *name);
// Length of NAME without trailing slashes, but at least 1 when NAME is not empty.
size_t base_len(const char *name);
// Length of the directory part; at least 1 when NAME begins with a slash.
size_t dir_len(const char *name);
// New string of the directory part, "." when it is empty; null when memory runs out.
[[nodiscard]] char *mdir_name(const char *name);
// As mdir_name, ending the process through xalloc_die on exhaustion.
[[nodiscard]] char *dir_name(const char *name);
// Whether NAME's last byte is a slash (false for the empty name).
bool ends_in_slash(const char *name);
// NAME up to its last component: the directory part with its slash ("a/b/"
// for "a/b/c"), "" for a name without one.  Joined to another last
// component it names a sibling, also relative to a directory descriptor.
std::string leading_part(const char *name);
// NAME with its leading slashes skipped.
const char *longest_relative_suffix(const char *name);

}  // namespace fieldkit
