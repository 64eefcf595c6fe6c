// Copying a file's ACL, or failing that its MODE, to another file.
#pragma once

#include <sys/types.h>

namespace fieldkit {

// 0; -1 the destination could not be set; -2 the source's ACL could not be
// read (errno set either way).  Prints nothing (the engine's copy_acl
// reports).
[[nodiscard]] int qcopy_acl(const char *src_name, int src_desc, const char *dst_name, int dst_desc,
              mode_t mode);

}  // namespace fieldkit
