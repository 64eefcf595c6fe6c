#pragma once

namespace fieldkit {

// Access check against the effective user and group IDs; 0 or -1 with errno.
[[nodiscard]] int euidaccess(const char *name, int mode);

}  // namespace fieldkit
