#include "private-dir.h"

#include "dirname.h"
#include "file-id.h"
#include "proc-fd.h"
#include "safe-walk.h"
#include "signal-undo.h"
#include "temp-name.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {

namespace {

constexpr int name_tries = 100;

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

bool dot_or_dotdot(const char *n)
{
    return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

// Calls EACH with the name of every entry of the directory FD but "." and
// "..", read from its start.  -1 with errno when it cannot be read.
template <class F> int for_each_entry(int fd, F each)
{
    if (lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            auto *e = reinterpret_cast<linux_dirent64 *>(buf + off);
            off += e->d_reclen;
            if (!dot_or_dotdot(e->d_name))
                each(e->d_name);
        }
    }
    return n < 0 ? -1 : 0;
}

// Whether the directory open at FD, with status ST, is the one this run has
// just made: the effective user's, open to nobody else (made 0700, less what
// the umask takes), no subdirectory and no entry at all.  1 it is, 0 it is
// not, -1 with errno when it cannot be read.
int is_fresh(int fd, const struct stat &st)
{
    // No subdirectory: two links, or one where the file system does not
    // count a directory's links (btrfs); the entries read tell the rest.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07077) != 0
        || st.st_nlink > 2)
        return 0;
    bool empty = true;
    if (for_each_entry(fd, [&](const char *) { empty = false; }) != 0)
        return -1;
    return empty;
}

// Removes the directory open at FD by its name NAME in PARENT_FD, while the
// name still names it: only an empty directory can go, so whoever's it is,
// nothing is lost.  Keeps errno.
void remove_if_named(int parent_fd, const std::string &name, int fd)
{
    int err = errno;
    struct stat own, named;
    if (fstat(fd, &own) == 0
        && fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && file_id_of(own) == file_id_of(named))
        (void) unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    errno = err;
}

// Removes everything inside the directory FD, subdirectories and all, never
// following a symbolic link.  What cannot be removed stays, and keeps the
// directory from going.
void empty_directory(int fd)
{
    std::vector<std::string> names;
    if (for_each_entry(fd, [&](const char *name) { names.emplace_back(name); }) != 0)
        return;
    for (const std::string &name : names) {
        if (unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM))
            continue;
        unique_fd sub(openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub)
            continue;
        empty_directory(sub.get());
        (void) unlinkat(fd, name.c_str(), AT_REMOVEDIR);  // what stays keeps the parent
    }
}

// Notes, for a fatal signal, that D is to be emptied and removed.
void note(private_dir *d)
{
    d->undo_note = undo_add({.kind = undo_kind::remove_dir,
                             .dir_fd = d->parent_fd,
                             .a = d->name.c_str(),
                             .fd = d->fd});
}

// Drops that note, before the descriptor closes: its number may name
// something else afterwards.
void forget(private_dir *d)
{
    if (d->undo_note >= 0)
        undo_drop(d->undo_note);
    unique_fd closed(d->fd);  // only read through
    *d = private_dir{};
}

}  // namespace

int make_private_dir(int parent_fd, private_dir *d)
{
    *d = private_dir{};
    d->parent_fd = parent_fd;
    for (int tries = 1;; tries++) {
        d->name = temporary_name();
        if (mkdirat(parent_fd, d->name.c_str(), 0700) == 0)
            break;
        if (errno != EEXIST || tries == name_tries) {
            *d = private_dir{};
            return -1;
        }
    }
    unique_fd fd(openat(parent_fd, d->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        // An empty directory of ours can only go by its name here.
        (void) unlinkat(parent_fd, d->name.c_str(), AT_REMOVEDIR);
        *d = private_dir{};
        errno = err;
        return -1;
    }
    struct stat st;
    int fresh = fstat(fd.get(), &st) == 0 ? is_fresh(fd.get(), st) : -1;
    if (fresh != 1) {
        // Not the directory made: someone put another in its place, which is
        // left alone, as is ours, wherever it went (it is empty).  Or what
        // was opened cannot be told: it goes only if empty.
        if (fresh < 0)
            remove_if_named(parent_fd, d->name, fd.get());
        else
            errno = EEXIST;
        *d = private_dir{};
        return -1;
    }
    d->fd = fd.release();
    note(d);
    // What its parent's default ACL passed on goes: files made in it get no
    // entries for anyone.  (Nothing to remove is no failure.)
    if (fremovexattr(d->fd, "system.posix_acl_default") != 0 && errno != ENODATA
        && errno != ENOTSUP) {
        int err = errno;
        (void) remove_private_dir(d);
        errno = err;
        return -1;
    }
    // Whatever the umask took, the owner may read, write and enter it.
    if ((st.st_mode & 0700) != 0700 && fchmod(d->fd, 0700) != 0) {
        int err = errno;
        (void) remove_private_dir(d);
        errno = err;
        return -1;
    }
    return 0;
}

program_naming naming_for_programs(int dir_fd, const char *dst_name)
{
    std::string dir = leading_part(dst_name);
    walk_report report;
    unique_fd fd(safe_open(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY,
                           &report, WALK_CHECK_DIRS));
    struct stat written, used;
    // The name as written must still lead to the directory the run uses.
    if (fd && report.closed_to_others && dir_closed_to_others(fd.get(), true)
        && fstat(fd.get(), &written) == 0 && fstatat(dir_fd, "", &used, AT_EMPTY_PATH) == 0
        && file_id_of(written) == file_id_of(used))
        return program_naming::real;
    return proc_is_kernels() ? program_naming::proc : program_naming::none;
}

program_operand operand_for_program(const private_dir &d, program_naming naming,
                                    const char *dst_name, const char *name)
{
    if (naming != program_naming::real)
        return {proc_fd_name(d.fd, name), true};
    std::string operand = leading_part(dst_name) + d.name + "/" + name;
    return {operand[0] == '-' ? "./" + operand : operand, false};
}

int remove_private_dir(private_dir *d)
{
    if (d->fd < 0)
        return 0;
    empty_directory(d->fd);
    int result = -1;
    struct stat own, named;
    if (fstat(d->fd, &own) == 0
        && fstatat(d->parent_fd, d->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0
        && file_id_of(named) != file_id_of(own))
        errno = ENOENT;  // moved away by someone: ours is empty wherever it is
    else
        // Ours, or it could not be told: only an empty directory goes by its
        // name, whoever's it is, so nothing is lost either way.
        result = unlinkat(d->parent_fd, d->name.c_str(), AT_REMOVEDIR);
    int err = errno;
    forget(d);
    errno = err;
    return result;
}

}  // namespace fieldkit
