// Making a directory with its ancestors and its final mode, owner and group.
#pragma once

#include "mkancesdirs.h"
#include "unique-fd.h"

#include <string>
#include <sys/types.h>

namespace fieldkit {

using mkdir_p_announce = void (*)(const char *dir, void *options);

// The directory that held the last component of an earlier operand, by its
// directory part as written, kept for later operands with the same one: a
// run of operands in one directory looks it up once, and makes them all in
// the directory it found.  Owned by the caller, who keeps it for the run;
// only for operands relative to the same working directory (or absolute).
struct parent_dir_cache {
    std::string leading;
    unique_fd fd;
};

// DIR is made in the directory that holds its last component, opened
// first, and everything after the mkdir goes through that directory and a
// descriptor of what was made (never again by the whole name, whose
// ancestors someone may swap meanwhile); a symbolic link put in place of a
// directory made here is refused.  When that directory is there, there is
// no change of directory; only otherwise are the ancestors walked and made
// through MAKE_ANCESTOR, which may be null to make none.
// True on success (or when a child process took over); false after printing
// "cannot create directory %s", "cannot change permissions of %s" or
// "cannot change owner and permissions of %s" naming DIR.  With
// SYNC_PARENT, DIR once made is flushed in its parent ("cannot synchronize
// %s" naming DIR when that fails).  PARENTS, when given, keeps the
// directory that holds DIR for the next operand.
[[nodiscard]] bool make_dir_parents(char *dir, savewd *wd, mkancesdirs_make_dir make_ancestor,
                      void *options, mode_t mode, mkdir_p_announce announce,
                      mode_t mode_bits, uid_t owner, gid_t group, bool preserve_existing,
                      bool sync_parent = false, parent_dir_cache *parents = nullptr);

// Flushes the directory that holds NAME (a name relative to the working
// directory) to stable storage, so that NAME's entry is there.  -1 with
// errno.
int sync_parent_dir(const char *name);
// Flushes the directory DIR_FD (a path descriptor, or AT_FDCWD, will do).
// -1 with errno.
int sync_dir(int dir_fd);

}  // namespace fieldkit
