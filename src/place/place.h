// The placement pipeline: copy (or skip it under --compare), strip,
// timestamps, then owner, group, mode and security context.  Each operation
// prints its own diagnostics and returns a success flag.
#pragma once

#include "safe-walk.h"
#include "settings.h"

#include <sys/stat.h>

namespace fieldkit {

struct cp_options;

// Each returns true when the file was placed completely.  The file is made
// relative to a descriptor of its directory, and its attributes are set
// through the descriptor of the file made; messages name the destination as
// given.
[[nodiscard]] bool deploy_file_in_file(const char *from, const char *to, const deploy_settings &s,
                                       const cp_options *x);
[[nodiscard]] bool deploy_file_in_file_parents(const char *from, char *to,
                                               const deploy_settings &s, const cp_options *x);
// The directory that several files go into: its name, and FD, the
// directory opened by open_destination_dir, or -1 to open it again for each
// file.
struct target_dir {
    const char *name;
    int fd = -1;
};
[[nodiscard]] bool deploy_file_in_dir(const char *from, const target_dir &to_dir,
                                      const deploy_settings &s, const cp_options *x);
// A path descriptor of the directory DIR, or -1 with errno.  A symbolic link
// on the way is followed only where no other user could have planted it
// (safe-walk.h); a refused one fails with EACCES and is named in REPORT
// when given.
[[nodiscard]] int open_destination_dir(const char *dir, walk_report *report = nullptr);
// Owner and group (when set), then mode, through FD, the placed file that
// messages call NAME.
[[nodiscard]] bool change_attributes(int fd, const char *name, const deploy_settings &s);
[[nodiscard]] bool change_timestamps(const struct stat *from_status, int fd, const char *to);
// NAME opened as a directory that files go into: a path descriptor, or -1
// with *ERR 0 when NAME is there and is no directory, else *ERR the errno
// of the failure (EACCES, with REPORT naming it, for a symbolic link that
// may not be followed).  Only opens: NAME is not examined otherwise.
[[nodiscard]] int open_directory_operand(const char *name, walk_report *report, int *err);
// Whether NAME is an existing directory; ends the process when it cannot be
// examined (other than ENOENT), ends in a slash without being one, or leads
// through a symbolic link that may not be followed ("not following symbolic
// link %s owned by another user").  When it is one and DIR_FD is given,
// *DIR_FD receives a path descriptor of it, for the caller to close.
bool target_directory_operand(const char *name, int *dir_fd = nullptr);

}  // namespace fieldkit
