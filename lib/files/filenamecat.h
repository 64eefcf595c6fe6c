// Joining a directory and a name with exactly one slash between them.
#pragma once

namespace fieldkit {

// New string DIR + "/" (when needed) + BASE without its leading slashes;
// slashes after DIR's last component are dropped.  When BASE_IN_RESULT is
// given it points at the base part, moved back to the separator when BASE
// began with a slash.  Null when memory runs out.  The caller frees it.
[[nodiscard]] char *mfile_name_concat(const char *dir, const char *base, char **base_in_result);
// As mfile_name_concat, ending the process through xalloc_die on exhaustion.
[[nodiscard]] char *file_name_concat(const char *dir, const char *base, char **base_in_result);

}  // namespace fieldkit
