// Following symbolic links only where no other user could have planted
// them, and telling directories that no other user may change.
//
// Root, or anyone, placing files among other users' files must not be led
// by a symbolic link that another user put on the way: the kernel refuses
// such links in sticky world-writable directories, and this module extends
// the rule to every directory that others may write.  A link is followed
// only when it is owned by root or the effective user, or when the
// directory holding it may be written by no one but root and the effective
// user.  Lower modules report nothing: a refused link fails with EACCES and
// is named in the caller's walk_report.
#pragma once

namespace fieldkit {

// Whether the directory open at DIR_FD (a path descriptor will do) may have
// its entries changed by no one but root and the effective user: it is
// owned by one of them, and neither its group nor others may write it (an
// ACL that lets another user write shows in the group bits).  With
// STICKY_OK a sticky directory counts as well, for entries of root's or the
// effective user's: others may add names there but may not rename or
// remove those.  False, with errno set, when it cannot be examined.
[[nodiscard]] bool dir_closed_to_others(int dir_fd, bool sticky_ok = false);

}  // namespace fieldkit
