// The strip step in a private directory beside the destination.
#include "strip-private.h"

#include "dirname.h"
#include "error.h"
#include "file-id.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "run-program.h"
#include "signal-undo.h"
#include "temp-name.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {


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

// Runs the strip program on OPERAND, a name for the placed file inside the
// private directory (through the child's own descriptor of it, when
// THROUGH_PROC), and waits; true after a zero exit.
static bool run_strip_program(const private_strip &ps, const program_operand &operand,
                              const deploy_settings &s)
{
    char *argv[] = {const_cast<char *>(s.strip_program), const_cast<char *>(operand.name.c_str()),
                    nullptr};
    program_result r =
        run_program(s.strip_program, argv, operand.through_proc ? ps.dir.fd : -1, "strip");
    if (r.end == program_end::fork_failed || r.end == program_end::wait_failed)
        return false;
    if (r.end == program_end::exec_failed || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
        error(0, 0, "strip process terminated abnormally");
        return false;
    }
    return true;
}

bool strip_placed(int dir_fd, const char *base, const char *dst_name,
                  const struct stat &placed, const deploy_settings &s, private_strip *ps)
{
    program_naming naming = naming_for_programs(dir_fd, dst_name);
    if (naming == program_naming::none) {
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
    if (file_id_of(moved) != file_id_of(placed)) {
        // Someone else's object: it goes back where it was, if the name is
        // still free; the directory is not emptied of what is not ours.
        (void) renameat2(ps->dir.fd, name, dir_fd, base, RENAME_NOREPLACE);
        error(0, 0, REPLACED_FORMAT, quote(dst_name));
        return abandoned(ps);
    }

    if (!run_strip_program(*ps, operand_for_program(ps->dir, naming, dst_name, name), s))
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
    if (file_id_of(opened) != file_id_of(named)) {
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
