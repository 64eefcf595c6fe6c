// The placement pipeline: copy (or skip it under --compare), strip,
// timestamps, then owner, group, mode and security context.  Each operation
// prints its own diagnostics and returns a success flag.
#pragma once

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
// A path descriptor of the directory DIR (following links as any name
// lookup does), or -1 with errno.
[[nodiscard]] int open_destination_dir(const char *dir);
// Owner and group (when set), then mode, through FD, the placed file that
// messages call NAME.
[[nodiscard]] bool change_attributes(int fd, const char *name, const deploy_settings &s);
[[nodiscard]] bool change_timestamps(const struct stat *from_status, int fd, const char *to);
// Whether NAME is an existing directory; ends the process when it cannot be
// examined (other than ENOENT) or ends in a slash without being one.
bool target_directory_operand(const char *name);

}  // namespace fieldkit
