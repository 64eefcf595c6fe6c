// The saver's invariants guard against misuse by callers, not against input;
// they must hold in every build, so the checks stay even when NDEBUG is set.
#undef NDEBUG
#include <cassert>

#include "savewd.h"

#include "env-locale.h"
#include "open-safer.h"
#include "safe-walk.h"
#include "unique-fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Remembers the starting directory before the first change of directory.
// True only in the parent right after forking a child that does the work.
bool savewd_save(savewd *wd)
{
    switch (wd->state) {
    case WD_INITIAL: {
        // A read-style open, not O_PATH: Linux lets fchdir use an O_PATH
        // descriptor, but a directory that can be entered and not read must
        // fail here with EACCES so that the forking fallback takes over.
        int fd = open_safer(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            wd->state = WD_FD;
            wd->val.fd = fd;
            return false;
        }
        if (errno != EACCES && errno != ESTALE) {
            wd->state = WD_ERROR;
            wd->val.errnum = errno;
            return false;
        }
        wd->state = WD_FORKING;
        wd->val.child = -1;
    }
        [[fallthrough]];
    case WD_FORKING:
        if (wd->val.child < 0) {
            // Pending output would otherwise be written by both processes.
            fflush(stdout);
            pid_t child = fork();
            if (child < 0) {
                wd->state = WD_ERROR;
                wd->val.errnum = errno;
                return false;
            }
            wd->val.child = child;
            return child > 0;
        }
        return false;
    case WD_FD:
    case WD_FD_POST_CHDIR:
    case WD_ERROR:
    case WD_FINAL:
        return false;
    default:
        assert(false);
    }
    return false;
}

// Enters DIR by name (not opened, or its open for reading refused with
// EACCES) through a path descriptor: the name is resolved once, under the
// walk's rule for links (under WDCHDIR_NOFOLLOW none at its end), so that
// nothing put in its place meanwhile is entered.  Without a descriptor to
// spare it cannot be entered (EMFILE): a change of directory by name would
// follow any link.
int enter_by_name(const char *dir, int options, walk_report *report)
{
    int nofollow = options & WDCHDIR_NOFOLLOW ? O_NOFOLLOW : 0;
    unique_fd fd(safe_open(AT_FDCWD, dir, O_PATH | O_DIRECTORY | nofollow, report));
    return fd ? fchdir(fd.get()) : -1;
}

}  // namespace

void savewd_init(savewd *wd)
{
    wd->state = WD_INITIAL;
}

int savewd_errno(const savewd *wd)
{
    return wd->state == WD_ERROR ? wd->val.errnum : 0;
}

int savewd_chdir(savewd *wd, const char *dir, int options, int open_result[2],
                 walk_report *report)
{
    walk_report own_report;
    if (!report)
        report = &own_report;
    // Closed here unless it is handed to the caller in OPEN_RESULT.
    unique_fd fd;
    int result = 0;

    if (open_result || (options & WDCHDIR_NOFOLLOW)) {
        int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
        if (options & WDCHDIR_NOFOLLOW)
            flags |= O_NOFOLLOW;
        fd.reset(safe_open(AT_FDCWD, dir, flags, report));
        if (open_result) {
            open_result[0] = fd.get();
            open_result[1] = errno;
        }
        // A refused link is not tried again.
        if (!fd
            && (errno != EACCES || (options & WDCHDIR_MUST_OPEN) || !report->refused_link.empty()))
            result = -1;
    }

    if (result == 0 && !(fd && (options & WDCHDIR_SKIP_IF_OPEN))) {
        // Before the directory changes, and before a child is forked to
        // change it: the locale is then what it is from the starting one.
        use_environment_locale_before_chdir();
        if (savewd_save(wd)) {
            // The child does the work; the descriptor stays with this process.
            if (open_result)
                open_result[0] = -1;
            open_result = nullptr;
            result = -2;
        } else {
            result = fd ? fchdir(fd.get()) : enter_by_name(dir, options, report);
            if (result == 0) {
                switch (wd->state) {
                case WD_FD:
                    wd->state = WD_FD_POST_CHDIR;
                    break;
                case WD_FORKING:
                    assert(wd->val.child == 0);
                    break;
                case WD_ERROR:
                case WD_FD_POST_CHDIR:
                case WD_FINAL:
                    break;
                default:
                    assert(false);
                }
            }
        }
    }

    if (open_result)
        (void) fd.release();  // the caller's from now on
    return result;
}

int savewd_restore(savewd *wd, int status)
{
    switch (wd->state) {
    case WD_INITIAL:
    case WD_FD:
        return 0;
    case WD_FD_POST_CHDIR:
        if (fchdir(wd->val.fd) == 0) {
            wd->state = WD_FD;
            return 0;
        } else {
            // The way back is lost: only why is kept.
            unique_fd lost(wd->val.fd);
            wd->state = WD_ERROR;
            wd->val.errnum = errno;
        }
        [[fallthrough]];
    case WD_ERROR:
        errno = wd->val.errnum;
        return -1;
    case WD_FORKING: {
        pid_t child = wd->val.child;
        if (child == 0) {
            // _exit keeps the parent's exit handlers from running here, so
            // this process's own output is flushed by hand.
            if (fflush(stdout) != 0 && status == 0)
                status = EXIT_FAILURE;
            _exit(status);
        }
        if (child < 0)
            return 0;
        int child_status;
        while (waitpid(child, &child_status, 0) < 0)
            assert(errno == EINTR);
        wd->val.child = -1;
        if (!WIFEXITED(child_status)) {
            raise(WTERMSIG(child_status));
            // Still alive (the signal is ignored or caught here): the
            // operand the child had did not succeed.
            return EXIT_FAILURE;
        }
        return WEXITSTATUS(child_status);
    }
    default:
        assert(false);
    }
    return -1;
}

void savewd_finish(savewd *wd)
{
    switch (wd->state) {
    case WD_INITIAL:
    case WD_ERROR:
        break;
    case WD_FD:
    case WD_FD_POST_CHDIR:
        // Only read through.
        unique_fd(wd->val.fd).reset();
        break;
    case WD_FORKING:
        assert(wd->val.child < 0);
        break;
    default:
        assert(false);
    }
    wd->state = WD_FINAL;
}

bool savewd_delegating(const savewd *wd)
{
    return wd->state == WD_FORKING && wd->val.child > 0;
}

int savewd_process_files(int n_files, char **files,
                         int (*act)(char *file, savewd *wd, void *options), void *options)
{
    savewd wd;
    savewd_init(&wd);
    int status = 0;

    int last_relative = n_files - 1;
    while (last_relative >= 0 && files[last_relative][0] == '/')
        last_relative--;

    int i = 0;
    for (; i < last_relative; i++) {
        if (!savewd_delegating(&wd)) {
            int s = act(files[i], &wd, options);
            status = s > status ? s : status;
        }
        if (files[i + 1][0] != '/') {
            int s = savewd_restore(&wd, status);
            status = s > status ? s : status;
        }
    }

    // When the way back was lost, the working directory may be anywhere:
    // the last relative operand goes through while the saver still reports
    // its error, so that it is refused rather than made in the wrong place.
    if (savewd_errno(&wd) != 0 && i == last_relative) {
        int s = act(files[i], &wd, options);
        status = s > status ? s : status;
        i++;
    }

    savewd_finish(&wd);

    for (; i < n_files; i++) {
        int s = act(files[i], &wd, options);
        status = s > status ? s : status;
    }
    return status;
}

}  // namespace fieldkit
