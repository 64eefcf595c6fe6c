// Making a directory with its ancestors and its final mode, owner and group.
#pragma once

#include "mkancesdirs.h"

#include <sys/types.h>

namespace fieldkit {

using mkdir_p_announce = void (*)(const char *dir, void *options);

// DIR is made by its whole name when its ancestors are there (without a
// change of directory); only otherwise are they walked and made through
// MAKE_ANCESTOR, which may be null to make none.
// True on success (or when a child process took over); false after printing
// "cannot create directory %s", "cannot change permissions of %s" or
// "cannot change owner and permissions of %s" naming DIR.  With
// SYNC_PARENT, DIR once made is flushed in its parent ("cannot synchronize
// %s" naming DIR when that fails).
[[nodiscard]] bool make_dir_parents(char *dir, savewd *wd, mkancesdirs_make_dir make_ancestor,
                      void *options, mode_t mode, mkdir_p_announce announce,
                      mode_t mode_bits, uid_t owner, gid_t group, bool preserve_existing,
                      bool sync_parent = false);

// Flushes the directory that holds NAME (a name relative to the working
// directory) to stable storage, so that NAME's entry is there.  -1 with
// errno.
int sync_parent_dir(const char *name);

}  // namespace fieldkit
