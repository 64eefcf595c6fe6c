#pragma once

namespace fieldkit {

// rename with the trailing-slash rules: a name ending in a slash must be a
// directory.  0, or -1 with errno.
[[nodiscard]] int rpl_rename(const char *from, const char *to);

}  // namespace fieldkit
