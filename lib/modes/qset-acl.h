// Setting a file's mode so that any ACL it carries is replaced by one that
// says exactly the mode.  DESC, when not -1, is used instead of NAME and must
// be the same file.
#pragma once

#include "acl-layer.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

// 0, or -1 with errno; prints nothing (the engine's set_acl reports).
[[nodiscard]] int qset_acl(const char *name, int desc, mode_t mode);
// True when setting MODE on the file open at DESC would change nothing: ST,
// its status taken since its mode last changed, has exactly MODE's bits, and
// the file carries no access ACL (it has none, or its file system keeps
// none; a file created in a directory with a default ACL has one).  Asks
// the file itself, once, so nothing that happened to its directory since
// can mislead it; false when in doubt.
bool mode_already_exact(int desc, const struct stat &st, mode_t mode);
// fchmod when DESC is not -1, else chmod.
[[nodiscard]] int chmod_or_fchmod(const char *name, int desc, mode_t mode);
// True when the entries say more than a mode can.
bool acl_nontrivial(int count, const aclent_t *entries);
bool acl_ace_nontrivial(int count, const ace_t *entries);
// Fills ENTRIES (room for 6) with the ACE ACL that says exactly MODE's
// permission bits, in the older 3-entry layout when OLD_LAYOUT, else in the
// current 6-entry one; returns the number of entries.
int ace_entries_for_mode(mode_t mode, bool old_layout, ace_t *entries);

}  // namespace fieldkit
