// Whether two names denote the same directory entry.
#pragma once

#include <cstddef>
#include <string>

namespace fieldkit {

// 1 when SOURCE and DEST have the same last component (or the same first
// NAME_MAX bytes of over-long ones where the directory's limit cuts them)
// in the same directory by identity, 0 when not; -1 with errno when a
// directory part cannot be examined, *UNEXAMINED then naming it.  Prints
// nothing.
[[nodiscard]] int same_name(const char *source, const char *dest, std::string *unexamined);

// Whether same_name could find two of the N NAMES alike: whether two of them
// have the same last component, or over-long last components that agree on
// their first NAME_MAX bytes.  Examines no file; false for fewer than two.
bool last_components_may_coincide(const char *const *names, size_t n);

}  // namespace fieldkit
