// Following symbolic links only where no other user could have planted
// them, and telling directories that no other user may change.
//
// Root, or anyone, placing files among other users' files must not be led
// by a symbolic link that another user put on the way: the kernel refuses
// such links in sticky world-writable directories, and this module extends
// the rule to every directory that others may write.  A link is followed
// only when it is owned by root or the effective user, or when the
// directory holding it may be written by no one but root and the effective
// user.  The decision is made on the very objects the walk then uses: each
// link is held by a descriptor while its owner is read and its target read
// from it, and each directory is held while the walk goes on in it.
//
// Lower modules report nothing: a refused link fails the walk with EACCES
// (the kernel's own answer to a link it refuses) and is named, as the user
// wrote it, in the caller's walk_report.
#pragma once

#include <string>

namespace fieldkit {

// What a walk tells beyond its result.
struct walk_report {
    // In: how the user wrote the directory that a relative name is relative
    // to, with a slash at its end ("" for the working directory); it is put
    // in front of the name of a refused link.
    std::string written_dir;
    // Out: the name of the link the walk refused to follow, as written (the
    // name up to and including the link; one met inside another link's
    // target is named by that target's text); empty when none was refused.
    std::string refused_link;
    // Out, with WALK_CHECK_DIRS: whether every directory in which the walk
    // looked a name up may have that entry changed by no one but root and
    // the effective user (see dir_closed_to_others; a sticky directory
    // counts for an entry of theirs).
    bool closed_to_others = false;
};

enum : unsigned {
    // Look at every directory on the way for walk_report.closed_to_others
    // (with a report only); the walk then goes one component at a time
    // throughout.
    WALK_CHECK_DIRS = 1,
};

// Opens NAME relative to DIR_FD (a directory descriptor or AT_FDCWD; not
// used for an absolute NAME) with FLAGS, as openat would (O_CLOEXEC is
// added; not for O_CREAT), except that a symbolic link on the way, or at
// the end unless FLAGS has O_NOFOLLOW, is followed only under the rule
// above.  A trailing slash asks for a directory.  Where the kernel can
// resolve NAME without meeting any link (openat2), that is one call;
// otherwise NAME is walked one component at a time.  The descriptor, never
// 0, 1 or 2; or -1 with errno (EACCES and REPORT->refused_link for a refused
// link; ELOOP after 40 links).  REPORT may be null.
[[nodiscard]] int safe_open(int dir_fd, const char *name, int flags,
                            walk_report *report = nullptr, unsigned walk_flags = 0);

// Whether the directory open at DIR_FD (a path descriptor, or AT_FDCWD for
// the working directory, will do) may have its entries changed by no one
// but root and the effective user: it is owned by one of them, and neither
// its group nor others may write it (an ACL that lets another user write
// shows in the group bits).  With STICKY_OK a sticky directory counts as
// well, for entries of root's or the effective user's: others may add
// names there but may not rename or remove those.  False, with errno set,
// when it cannot be examined.
[[nodiscard]] bool dir_closed_to_others(int dir_fd, bool sticky_ok = false);

// The message for a refused link, for error() with the link's name quoted.
#define REFUSED_LINK_FORMAT "not following symbolic link %s owned by another user"

}  // namespace fieldkit
