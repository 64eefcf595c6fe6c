// The strip step in a private directory beside the destination.
#include "strip-private.h"

#include "error.h"
#include "quotearg.h"
#include "signal-undo.h"
#include "temp-name.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {

static bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes FD when open and marks it closed.  Nothing was written through it,
// so a failing close loses nothing.
static void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Makes the private directory in DIR_FD and opens it: a directory of this
// process's user, mode 0700 whatever the umask.  -1 with errno on failure,
// and nothing is left behind.
// Notes, for a fatal signal, that the private directory PS holds is to be
// emptied and removed.
static void note_private_dir(private_strip *ps)
{
    ps->undo_note = undo_add({.kind = undo_kind::remove_dir,
                              .dir_fd = ps->parent_fd,
                              .a = ps->dir_name.c_str(),
                              .fd = ps->dir_fd});
}

// Drops that note before the directory's descriptor closes: its number may
// name something else afterwards.
static void drop_private_dir_note(private_strip *ps)
{
    if (ps->undo_note >= 0)
        undo_drop(ps->undo_note);
    ps->undo_note = -1;
}

static int make_private_dir(int dir_fd, private_strip *ps)
{
    ps->parent_fd = dir_fd;
    for (int attempt = 0;; attempt++) {
        ps->dir_name = temporary_name();
        if (mkdirat(dir_fd, ps->dir_name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || attempt == 100)
            return -1;
    }
    int fd = openat(dir_fd, ps->dir_name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        // By name, best effort: only an empty directory can go, and ours is empty.
        unlinkat(dir_fd, ps->dir_name.c_str(), AT_REMOVEDIR);
        errno = err;
        return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        // Someone took the name between mkdirat and openat: ours is elsewhere, empty.
        close(fd);
        errno = EEXIST;
        return -1;
    }
    ps->dir_fd = fd;
    note_private_dir(ps);
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
        int err = errno;
        abandon_strip(ps);
        errno = err;
        return -1;
    }
    return fd;
}

// Removes everything inside directory FD, not following links; FD stays open.
// Best effort: what cannot be removed stays.
static void empty_dir(int fd)
{
    int scan_fd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan_fd < 0)
        return;
    DIR *d = fdopendir(scan_fd);
    if (!d) {
        close(scan_fd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
            continue;
        if (unlinkat(fd, n, 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        int sub = openat(fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        empty_dir(sub);
        close(sub);
        unlinkat(fd, n, AT_REMOVEDIR);
    }
    closedir(d);
}

// Removes the emptied private directory through the directory that holds it
// now, and only while its name there is still this directory.  -1 with errno
// when it cannot be removed.
static int remove_private_dir(const private_strip &ps)
{
    empty_dir(ps.dir_fd);
    int parent = openat(ps.dir_fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return -1;
    struct stat own, named;
    int r = -1;
    if (fstat(ps.dir_fd, &own) == 0
        && fstatat(parent, ps.dir_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
        if (same_inode(own, named))
            r = unlinkat(parent, ps.dir_name.c_str(), AT_REMOVEDIR);
        else
            errno = ENOENT;
    }
    int err = errno;
    close(parent);
    errno = err;
    return r;
}

void abandon_strip(private_strip *ps)
{
    close_fd(&ps->stripped_fd);
    if (ps->dir_fd < 0)
        return;
    remove_private_dir(*ps);
    drop_private_dir_note(ps);
    close_fd(&ps->dir_fd);
}

// Abandons PS after its failure was reported; false.
static bool abandoned(private_strip *ps)
{
    abandon_strip(ps);
    return false;
}

// What is said of a destination whose name or stripped file is not this run's.
#define REPLACED_FORMAT "%s was replaced while being stripped"

// Runs the strip program on BASE inside the private directory, named through
// the child's own descriptor of it, and waits; true after a zero exit.
static bool run_strip_program(const private_strip &ps, const char *base, const deploy_settings &s)
{
    std::string operand = "/proc/self/fd/" + std::to_string(ps.dir_fd) + "/" + base;
    // What is printed already comes before what the child writes.  A failed
    // flush stays in the stream's error state, which the exit reports.
    (void) fflush(stdout);
    pid_t pid = fork();
    if (pid == -1) {
        error(0, errno, "fork system call failed");
        return false;
    }
    // A fatal signal stops the program before the directory it works in goes.
    int note = pid == 0 ? -1 : undo_add({.kind = undo_kind::stop_child, .pid = pid});
    if (pid == 0) {
        // The descriptor must outlive the exec, in the child only.
        if (fcntl(ps.dir_fd, F_SETFD, 0) == 0)
            execlp(s.strip_program, s.strip_program, operand.c_str(), static_cast<char *>(nullptr));
        // Output the parent buffered belongs to the parent; do not repeat it here.
        __fpurge(stdout);
        error(EXIT_FAILURE, errno, "cannot run %s", s.strip_program);
    }

    int status;
    int waited = waitpid(pid, &status, 0);
    int wait_errno = errno;
    undo_drop(note);
    if (waited < 0) {
        error(0, wait_errno, "waiting for strip");
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(0, 0, "strip process terminated abnormally");
        return false;
    }
    return true;
}

bool strip_placed(int dir_fd, const char *base, const char *dst_name,
                  const struct stat &placed, const deploy_settings &s, private_strip *ps)
{
    if (make_private_dir(dir_fd, ps) < 0) {
        error(0, errno, "cannot create a private directory to strip %s", quote(dst_name));
        return abandoned(ps);
    }

    struct stat moved;
    if (renameat(dir_fd, base, ps->dir_fd, base) != 0
        || fstatat(ps->dir_fd, base, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
        error(0, errno, "cannot move %s into a private directory", quote(dst_name));
        return abandoned(ps);
    }
    if (!same_inode(moved, placed)) {
        // Someone else's object: it goes back where it was, if the name is still free.
        renameat2(ps->dir_fd, base, dir_fd, base, RENAME_NOREPLACE);
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }

    if (!run_strip_program(*ps, base, s))
        return abandoned(ps);

    // Usually a new file, written beside the old one and renamed over it.
    int fd = openat(ps->dir_fd, base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP) {
        error(0, errno, "cannot open stripped %s", quote(dst_name));
        return abandoned(ps);
    }
    ps->stripped_fd = fd;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        error(0, errno, "cannot fstat stripped %s", quote(dst_name));
        return abandoned(ps);
    }
    // A link, a special file, someone else's file or one with another name too.
    if (fd < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }
    return true;
}

bool finish_strip(private_strip *ps, int dir_fd, const char *base, const char *dst_name)
{
    // What goes into place is the file the caller gave its attributes to.
    struct stat opened, named;
    if (fstat(ps->stripped_fd, &opened) != 0
        || fstatat(ps->dir_fd, base, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        error(0, errno, "cannot move stripped %s into place", quote(dst_name));
        return abandoned(ps);
    }
    if (!same_inode(opened, named)) {
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }
    if (renameat(ps->dir_fd, base, dir_fd, base) != 0) {
        error(0, errno, "cannot move stripped %s into place", quote(dst_name));
        return abandoned(ps);
    }

    close_fd(&ps->stripped_fd);
    if (remove_private_dir(*ps) != 0) {
        error(0, errno, "cannot remove the private directory of %s", quote(dst_name));
        return abandoned(ps);
    }
    drop_private_dir_note(ps);
    close_fd(&ps->dir_fd);
    return true;
}

}  // namespace fieldkit
