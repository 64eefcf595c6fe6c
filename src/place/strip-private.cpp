// The strip step in a private directory beside the destination.
#include "strip-private.h"

#include "dirname.h"
#include "error.h"
#include "file-id.h"
#include "proc-fd.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "safe-walk.h"
#include "signal-undo.h"
#include "temp-name.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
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

void abandon_strip(private_strip *ps)
{
    unique_fd stripped(ps->stripped_fd);  // only read through
    ps->stripped_fd = -1;
    (void) remove_private_dir(&ps->dir);  // best effort, after a reported failure
}

// Abandons PS after its failure was reported; false.
static bool abandoned(private_strip *ps)
{
    abandon_strip(ps);
    return false;
}

// What is said of a destination whose name or stripped file is not this run's.
#define REPLACED_FORMAT "%s was replaced while being stripped"

// Whether the directory that the destination DST_NAME is in, as written
// (relative to the working directory), is DIR_FD, and neither it nor any
// directory on the way there may have its entries changed by anyone but
// root and the effective user: then no one else can swap a name of the
// path that leads into the private directory.
static bool written_path_closed_to_others(int dir_fd, const char *dst_name)
{
    std::string dir = leading_part(dst_name);
    walk_report report;
    unique_fd fd(safe_open(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY,
                           &report, WALK_CHECK_DIRS));
    struct stat written, used;
    return fd && report.closed_to_others && dir_closed_to_others(fd.get(), true)
           && fstat(fd.get(), &written) == 0
           && fstatat(dir_fd, "", &used, AT_EMPTY_PATH) == 0
           && file_id_of(written) == file_id_of(used);
}

// How the strip program is given the file NAME inside the private directory
// PS: where no other user can swap a name on the way, by its real name (the
// destination's directory as written, the private directory, the name,
// with "./" in front of one that would begin with "-"); elsewhere through
// the child's own descriptor of the private directory, only where /proc is
// the kernel's.  False in *PROC, or the name.  Null-free: an empty string
// when neither will do.
static std::string strip_operand(const private_strip &ps, const char *dst_name,
                                 const char *name, bool real_name, bool *through_proc)
{
    *through_proc = !real_name;
    if (!real_name)
        return proc_fd_name(ps.dir.fd, name);
    std::string operand = leading_part(dst_name) + ps.dir.name + "/" + name;
    return operand[0] == '-' ? "./" + operand : operand;
}

// Runs the strip program on OPERAND, a name for the placed file inside the
// private directory (through the child's own descriptor of it, when
// THROUGH_PROC), and waits; true after a zero exit.
static bool run_strip_program(const private_strip &ps, const std::string &operand,
                              bool through_proc, const deploy_settings &s)
{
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
        // A descriptor named to the program must outlive the exec, in the
        // child only.
        if (!through_proc || fcntl(ps.dir.fd, F_SETFD, 0) == 0)
            execlp(s.strip_program, s.strip_program, operand.c_str(), static_cast<char *>(nullptr));
        // Output the parent buffered belongs to the parent; do not repeat it here.
        __fpurge(stdout);
        error(EXIT_FAILURE, errno, "cannot run %s", s.strip_program);
    }

    int status;
    int waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        continue;
    int wait_errno = errno;
    if (waited < 0 && wait_errno != ECHILD) {
        // Not waited for, the program may still write into the directory
        // that goes now: it is stopped first.
        (void) kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            continue;
    }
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
    bool real_name = written_path_closed_to_others(dir_fd, dst_name);
    if (!real_name && !proc_is_kernels()) {
        error(0, 0, "cannot strip %s in a directory that other users may write",
              quote(dst_name));
        return false;
    }
    if (make_private_dir(dir_fd, &ps->dir) != 0) {
        error(0, errno, "cannot create a private directory to strip %s", quote(dst_name));
        return false;
    }

    const char *name = last_component(base);
    struct stat moved;
    if (renameat(dir_fd, base, ps->dir.fd, name) != 0
        || fstatat(ps->dir.fd, name, &moved, AT_SYMLINK_NOFOLLOW) != 0) {
        error(0, errno, "cannot move %s into a private directory", quote(dst_name));
        return abandoned(ps);
    }
    if (!same_inode(moved, placed)) {
        // Someone else's object: it goes back where it was, if the name is
        // still free; the directory is not emptied of what is not ours.
        (void) renameat2(ps->dir.fd, name, dir_fd, base, RENAME_NOREPLACE);
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }

    bool through_proc;
    std::string operand = strip_operand(*ps, dst_name, name, real_name, &through_proc);
    if (!run_strip_program(*ps, operand, through_proc, s))
        return abandoned(ps);

    // Usually a new file, written beside the old one and renamed over it.
    int fd = openat(ps->dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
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
    // The program's new file may have got an ACL where it made it: its mode
    // replaces whatever it got, before anyone gives it its final mode.
    if (qset_acl(nullptr, fd, S_IRUSR | S_IWUSR) != 0) {
        error(0, errno, "setting permissions for %s", quote(dst_name));
        return abandoned(ps);
    }
    return true;
}

bool end_strip(private_strip *ps, const char *dst_name)
{
    unique_fd stripped(ps->stripped_fd);  // only read through
    ps->stripped_fd = -1;
    // Named as messages name the destination's directory.
    std::string left = leading_part(dst_name) + ps->dir.name;
    if (remove_private_dir(&ps->dir) != 0) {
        error(0, errno, "cannot remove %s", quote(left.c_str()));
        return false;
    }
    return true;
}

bool finish_strip(private_strip *ps, int dir_fd, const char *base, const char *dst_name)
{
    // What goes into place is the file the caller gave its attributes to.
    const char *name = last_component(base);
    struct stat opened, named;
    if (fstat(ps->stripped_fd, &opened) != 0
        || fstatat(ps->dir.fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        error(0, errno, "cannot move stripped %s into place", quote(dst_name));
        return abandoned(ps);
    }
    if (!same_inode(opened, named)) {
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }
    if (renameat(ps->dir.fd, name, dir_fd, base) != 0) {
        error(0, errno, "cannot move stripped %s into place", quote(dst_name));
        return abandoned(ps);
    }
    return end_strip(ps, dst_name);
}

}  // namespace fieldkit
