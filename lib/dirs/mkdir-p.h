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

// What make_dir_parents makes of a directory, and how.
struct mkdir_p_request {
    // The directory's mode, of which the bits MODE_BITS are set (the others
    // stay as mkdir made them).
    mode_t mode;
    mode_t mode_bits;
    // Its owner and group; -1 leaves each as mkdir made it.
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    // Makes an ancestor that the walk finds missing; null makes none.
    mkancesdirs_make_dir make_ancestor = nullptr;
    // Called with the directory once it is made; may be null.
    mkdir_p_announce announce = nullptr;
    // Handed to MAKE_ANCESTOR and ANNOUNCE.
    void *options = nullptr;
    // A directory already there is only checked to be one: its mode, owner
    // and group stay as they are.
    bool preserve_existing = false;
    // The directory, once made, is flushed in its parent.
    bool sync_parent = false;
    // Keeps the directory that holds this one for the next operand; may be
    // null.
    parent_dir_cache *parents = nullptr;
};

// The step of make_dir_parents that failed, for its caller's message.
enum class mkdir_p_step {
    create,                        // the directory could not be made (or reached)
    change_permissions,            // its mode could not be set
    change_owner_and_permissions,  // its owner, group or mode could not be set
    synchronize,                   // it could not be flushed in its parent
    follow_link,                   // a symbolic link on the way may not be followed
};
struct mkdir_p_failure {
    mkdir_p_step step = mkdir_p_step::create;
    int err = 0;               // the errno of the step
    std::string refused_link;  // follow_link: the link, as walk_report names it
};

// DIR is made as REQUEST says in the directory that holds its last
// component, opened first, and everything after the mkdir goes through
// that directory and a descriptor of what was made (never again by the
// whole name, whose ancestors someone may swap meanwhile); a symbolic link
// put in place of a directory made here is refused.  When that directory
// is there, there is no change of directory; only otherwise are the
// ancestors walked and made through REQUEST.make_ancestor.
// True on success (or when a child process took over); false with errno
// and *FAILURE saying which step failed.  Prints nothing: the placement's
// make_directory (dirmode.h) words the messages.
[[nodiscard]] bool make_dir_parents(char *dir, savewd *wd, const mkdir_p_request &request,
                                    mkdir_p_failure *failure);

// Flushes the directory that holds NAME (a name relative to the working
// directory) to stable storage, so that NAME's entry is there.  -1 with
// errno.
int sync_parent_dir(const char *name);
// Flushes the directory DIR_FD (a path descriptor, or AT_FDCWD, will do).
// -1 with errno.
int sync_dir(int dir_fd);

}  // namespace fieldkit
