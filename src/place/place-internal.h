// The placement's inner steps, shared by its files: the placement at the
// destination's name (place.cpp) and the one written aside and put in
// place in one step (aside.cpp).  Each reports its failures and returns
// false.
#pragma once

#include "settings.h"

#include <string>
#include <sys/stat.h>

namespace fieldkit {

struct cp_options;

// Where one placement acts: BASE relative to DIR_FD is the destination that
// messages call NAME.
struct placement {
    int dir_fd;
    const char *base;
    const char *name;
};

// AT, a name relative to TO's directory, as messages name it: the
// destination's directory as the user wrote it, then AT from there (a name
// in a staging directory keeps that directory's name), or AT's last
// component where it lies elsewhere.
std::string named_like(const placement &to, const std::string &at);

// Closes the descriptor of the placed file that messages call NAME; false
// after reporting "failed to close %s".
[[nodiscard]] bool close_placed(int fd, const char *name);
// Flushes FD, the placed file that messages call NAME; false after
// reporting "cannot synchronize %s".
[[nodiscard]] bool synchronize(int fd, const char *name);
// The same for a file placed at its name, but where S's run flushes its
// file system at its end (dir-flush.h), only starts the file's writeback.
[[nodiscard]] bool synchronize_placed(int fd, const char *name, const deploy_settings &s);
// Flushes the directory entry of TO, or, where S holds the run's
// directories to flush at its end, has it flushed there; false after
// reporting "cannot synchronize %s".
[[nodiscard]] bool synchronize_directory(const placement &to, const deploy_settings &s);

// --atomic: copies FROM beside TO, strips it when asked, gives it its times,
// owner, group and mode (and, under --sync, flushes it), and only then puts
// it in place of TO in one step, keeping the file it replaced as its backup
// when one is asked for.  Every failure takes back what this run made: TO
// and its backups stay as they were.
[[nodiscard]] bool place_file_aside(const char *from, const struct stat &from_sb,
                                    const placement &to, const deploy_settings &s,
                                    const cp_options *x);

}  // namespace fieldkit
