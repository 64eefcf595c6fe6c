// The strip step in a private directory.  The strip program never works on a
// name in the destination's directory, which other users may be able to
// write: the placed file is moved into a fresh directory of mode 0700 beside
// it, named to the program through a descriptor of that directory
// ("/proc/self/fd/N/BASE"), and the program's result is opened without
// following links and checked before anyone gives it an owner or a mode.
// Messages go through error(); the caller reports nothing more.
#pragma once

#include "private-dir.h"
#include "settings.h"

#include <string>
#include <sys/stat.h>

namespace fieldkit {

// A strip in progress: the private directory (its descriptor and its name in
// the destination's directory) and, once stripped, the stripped file.
struct private_strip {
    private_dir dir;
    int stripped_fd = -1;
};

// Strips the file this run placed at (DIR_FD, BASE) — PLACED is the status of its
// descriptor, which tells it from anything put at the name since — inside a private 0700 directory, so no other user can swap the
// name or the content the strip program works on.  On success PS->stripped_fd is the
// stripped file, open, checked to be a regular file owned by this process's user with one
// link, still inside the private directory; the caller sets its attributes through it and
// then calls finish_strip; on failure the message was printed (naming DST_NAME) and
// nothing is left behind.
//
// The strip program's own failures keep their messages ("fork system call failed",
// "waiting for strip", "strip process terminated abnormally", and "cannot run %s" from
// the child); the placed file is then gone with the private directory.  When the name
// no longer holds the placed file, whatever someone put there is put back (if the name
// is still free) and the message is "%s was replaced while being stripped"; so it is
// when the program leaves anything but such a file.
[[nodiscard]] bool strip_placed(int dir_fd, const char *base, const char *dst_name,
                                const struct stat &placed, const deploy_settings &s,
                                private_strip *ps);

// Renames the stripped file over (DIR_FD, BASE), removes the private directory; false
// after a message naming DST_NAME.  Closes PS's descriptors on every path; after a
// failure nothing of PS is left behind.
[[nodiscard]] bool finish_strip(private_strip *ps, int dir_fd, const char *base, const char *dst_name);

// Removes the private directory and what of this run's is in it, closes
// descriptors (no message).  Does nothing for a PS that holds nothing.
void abandon_strip(private_strip *ps);

// For a caller that moved the stripped file out of the private directory
// itself: closes it and removes the directory; false after reporting
// "cannot remove %s", naming the directory that stays.
[[nodiscard]] bool end_strip(private_strip *ps, const char *dst_name);

}  // namespace fieldkit
