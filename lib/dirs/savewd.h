// Saving the working directory lazily so that a walk down a name can come
// back before the next relative operand.  When the starting directory cannot
// be opened, the work that changes directory is done by a child process,
// which is waited for: the caller must not leave SIGCHLD ignored.  A
// change of directory first settles the program's locale where it depends
// on the working directory (use_environment_locale_before_chdir).
#pragma once

#include "safe-walk.h"

#include <sys/types.h>

namespace fieldkit {

enum {
    WD_INITIAL = 0,
    WD_FD = 1,
    WD_FD_POST_CHDIR = 2,
    WD_FORKING = 3,
    WD_ERROR = 4,
    WD_FINAL = 5,
};

enum {
    WDCHDIR_NOFOLLOW = 1,
    WDCHDIR_MUST_OPEN = 2,
    WDCHDIR_SKIP_IF_OPEN = 4,
};

struct savewd {
    int state;
    union {
        int fd;
        int errnum;
        pid_t child;
    } val;
};

void savewd_init(savewd *wd);
int savewd_errno(const savewd *wd);
// 0, -1 with errno, or -2 in the parent of a child that now does the work.
// OPEN_RESULT, when given, receives the descriptor of DIR (or -1, the caller
// owns it) and the errno of the open.  DIR is opened or entered as
// safe_open does (safe-walk.h): a symbolic link on the way is followed only
// where no other user could have planted it, and one refused fails with
// EACCES, named in REPORT when given.
[[nodiscard]] int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2],
                               walk_report *report = nullptr);
// 0, -1 with errno, or a child's exit status; in the child it exits with STATUS.
// A child killed by a signal raises that signal here (or, if this process
// survives it, answers EXIT_FAILURE).
int savewd_restore(savewd *wd, int status);
void savewd_finish(savewd *wd);
bool savewd_delegating(const savewd *wd);
// Calls ACT for each operand, restoring the directory before relative ones;
// returns the largest status.  When the way back was lost, the last relative
// operand is still handed to ACT with the saver reporting the error, so that
// it can be refused rather than made relative to a moved directory.
int savewd_process_files(int n_files, char **files,
                         int (*act)(char *file, savewd *wd, void *options), void *options);

}  // namespace fieldkit
