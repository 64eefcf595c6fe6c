// The placement pipeline: copy (or skip it under --compare), strip,
// timestamps, then owner, group, mode and security context.
//
// The destination's directory is opened once, and the file is placed by its
// last component relative to that descriptor; after the copy every attribute
// is set through the descriptor of the file this run made.  Someone who may
// write the directory can rename or replace names in it meanwhile, but
// cannot redirect what this run changes.  Messages name the destination as
// the user wrote it.
#include "place.h"

#include "compare.h"
#include "dir-flush.h"
#include "dirmode.h"
#include "place-internal.h"

#include "backup-numbers.h"
#include "backupfile.h"
#include "copy.h"
#include "deferred-close.h"
#include "dirname.h"
#include "error.h"
#include "file-id.h"
#include "filenamecat.h"
#include "linkat.h"
#include "mkancesdirs.h"
#include "open-safer.h"
#include "quotearg.h"
#include "rename.h"
#include "safe-walk.h"
#include "savewd.h"
#include "selinux.h"
#include "signal-undo.h"
#include "strip-private.h"
#include "unique-fd.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Reports the symbolic link that REPORT says was refused; false.
bool refused_link(const walk_report &report)
{
    error(0, 0, REFUSED_LINK_FORMAT, quote(report.refused_link.c_str()));
    return false;
}

// The destination NAME relative to its own directory, held in *DIR_FD (a
// path descriptor, empty where none is needed), in *WHERE.  A name without a
// directory part needs no descriptor; a directory that cannot be opened
// leaves the whole name to the engine, whose examination then reports the
// failure as it would have.  A symbolic link on the way that may not be
// followed fails the placement: false after reporting.
bool open_destination_directory(const char *name, unique_fd *dir_fd, placement *where)
{
    *where = {AT_FDCWD, name, name};
    const char *base = last_component(name);
    if (base == name || *base == '\0')
        return true;
    unique_cstr dir(dir_name(name));
    walk_report report;
    int fd = open_destination_dir(dir.get(), &report);
    if (fd < 0)
        return report.refused_link.empty() || refused_link(report);
    dir_fd->reset(fd);
    *where = {fd, base, name};
    return true;
}

// Under --compare, a destination that already holds what the placement would
// make: its type, content, mode, owner and group are right.
bool already_placed(const char *from, const placement &to, const deploy_settings &s,
                    const cp_options *x)
{
    return s.copy_only_if_needed && !need_copy(from, to.dir_fd, to.base, to.name, s, x);
}

// Strips the placed file (already closed; *PLACED is its status) inside a
// private directory, gives the result its times, owner, group and mode
// through its own descriptor, and renames it into place; *PLACED is then
// the stripped file's status.  Stripping rewrote the times the engine had
// set.  A failed strip leaves nothing of this run at the destination.
bool strip_and_finish(const struct stat &from_sb, const placement &to, struct stat *placed,
                      const deploy_settings &s, const cp_options *x)
{
    private_strip ps;
    if (!strip_placed(to.dir_fd, to.base, to.name, *placed, s, &ps))
        return false;
    bool ok = true;
    if (x->preserve_timestamps)
        ok = change_timestamps(&from_sb, ps.stripped_fd, to.name);
    ok = ok && change_attributes(ps.stripped_fd, to.name, s);
    ok = ok && (!s.sync || synchronize_placed(ps.stripped_fd, to.name, s));
    if (ok && fstat(ps.stripped_fd, placed) != 0) {
        error(0, errno, "cannot fstat stripped %s", quote(to.name));
        ok = false;
    }
    if (!ok) {
        abandon_strip(&ps);
        return false;
    }
    return finish_strip(&ps, to.dir_fd, to.base, to.name);
}

// The steps after the copy, on the file FD that the copy made at the name
// (status *PLACED): strip, times, owner, group, mode and the flush; FD is
// closed on every path.  False after reporting.
bool finish_at_name(const struct stat &from_sb, const placement &to, unique_fd fd,
                    struct stat *placed, const deploy_settings &s, const cp_options *x)
{
    if (s.strip_files)
        return close_placed(fd.release(), to.name) && strip_and_finish(from_sb, to, placed, s, x);
    bool ok = true;
    if (x->preserve_timestamps && !S_ISREG(from_sb.st_mode))
        ok = change_timestamps(&from_sb, fd.get(), to.name);
    ok = ok && change_attributes(fd.get(), to.name, s);
    // A file that could not be flushed, or closed, may not hold its data.
    ok = ok && (!s.sync || synchronize_placed(fd.get(), to.name, s));
    // After a reported failure the holder closes it silently.
    return ok && close_placed(fd.release(), to.name);
}

// Copies FROM to TO at its name, finishes the copy, and only then lets the
// old file take its backup name.  A failure after the copy takes the copy
// back and puts the old file back.
bool place_file_at_name(const char *from, const struct stat &from_sb, const placement &to,
                        const deploy_settings &s, const cp_options *x)
{
    copy_target target;
    target.dir_fd = to.dir_fd;
    target.base = to.base;
    target.keep_dest_open = true;
    target.holds_backup = true;
    // Only a strip, and putting a backup back, look at the placed file's
    // status.
    target.wants_dest_status = s.strip_files || x->backup_type != BACKUP_NONE;
    if (!copy(from, to.name, x, target))
        return false;
    int fd = target.dest_fd;
    // The engine succeeded without making a file: nothing of ours to change.
    if (fd < 0)
        return keep_backup(to.name, target, x);
    if (!finish_at_name(from_sb, to, unique_fd(fd), &target.dest_sb, s, x)) {
        take_back_copy(to.name, target, target.dest_sb, x);
        return false;
    }
    return keep_backup(to.name, target, x) && (!s.sync || synchronize_directory(to, s));
}

// Copies FROM to TO, strips it when asked, and gives it its times, owner,
// group and mode through its descriptor.
bool place_file(const char *from, const placement &to, const deploy_settings &s,
                const cp_options *x)
{
    struct stat from_sb;
    if (x->preserve_timestamps && stat(from, &from_sb) != 0) {
        error(0, errno, "cannot stat %s", quote(from));
        return false;
    }
    // A destination left alone is not touched at all: every attribute it
    // would get is already its own, and it may sit on a read-only mount.
    if (already_placed(from, to, s, x))
        return true;
    // Whatever the placement noted for a fatal signal is done with when it
    // returns, either way.
    int undo_mark = undo_depth();
    bool ok = s.atomic ? place_file_aside(from, from_sb, to, s, x)
                       : place_file_at_name(from, from_sb, to, s, x);
    undo_drop(undo_mark);
    // A file placed under a numbered backup name counts for the backups of
    // its directory that follow, as it would in a fresh look at it.
    if (ok)
        note_made_file(x->backup_numbers, to.dir_fd, to.base);
    return ok;
}

}  // namespace

std::string named_like(const placement &to, const std::string &at)
{
    // AT may lie deeper than the destination, in a directory of this run's.
    std::string base_dir = leading_part(to.base);
    if (at.compare(0, base_dir.size(), base_dir) == 0)
        return leading_part(to.name) + at.substr(base_dir.size());
    return leading_part(to.name) + last_component(at.c_str());
}

bool close_placed(int fd, const char *name)
{
    if (close(fd) != 0) {
        error(0, errno, "failed to close %s", quote(name));
        return false;
    }
    return true;
}

bool synchronize_placed(int fd, const char *name, const deploy_settings &s)
{
    if (!s.held_flushes || !s.held_flushes->whole_file_system)
        return synchronize(fd, name);
    // Only started: the flush of the file system at the end waits for it.
    if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
        error(0, errno, "cannot synchronize %s", quote(name));
        return false;
    }
    return true;
}

bool synchronize(int fd, const char *name)
{
    if (fsync(fd) != 0) {
        error(0, errno, "cannot synchronize %s", quote(name));
        return false;
    }
    return true;
}

bool synchronize_directory(const placement &to, const deploy_settings &s)
{
    std::string dir = leading_part(to.base);
    struct stat sb;
    // A directory held for the end of the run already is asked through the
    // descriptor the file was placed by, without opening it again.
    if (s.held_flushes && dir.empty() && fstat(to.dir_fd, &sb) == 0
        && add_to_held_directory(s.held_flushes, sb, to.name))
        return true;
    // Its directory, opened for reading: a path descriptor cannot be flushed.
    unique_fd fd(fd_safer(
        openat(to.dir_fd, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    // Flushed once for all the files of the run placed in it, at its end.
    if (fd && s.held_flushes && fstat(fd.get(), &sb) == 0
        && hold_directory_flush(s.held_flushes, fd, sb, to.name))
        return true;
    bool ok = fd && fsync(fd.get()) == 0;
    int err = errno;
    fd.reset();  // only read through
    if (!ok)
        error(0, err, "cannot synchronize %s", quote(to.name));
    return ok;
}

int open_destination_dir(const char *dir, walk_report *report)
{
    return safe_open(AT_FDCWD, dir, O_PATH | O_DIRECTORY, report);
}

bool change_attributes(int fd, const char *name, const deploy_settings &s)
{
    bool ok = false;
    // The owner first: a set-ID bit in the mode must land on the final owner.
    if ((s.owner_id != static_cast<uid_t>(-1) || s.group_id != static_cast<gid_t>(-1))
        && fchown(fd, s.owner_id, s.group_id) != 0)
        error(0, errno, "cannot change ownership of %s", quote(name));
    else if (fchmod(fd, s.mode) != 0)
        error(0, errno, "cannot change permissions of %s", quote(name));
    else
        ok = true;

    if (s.use_default_selinux_context)
        setdefaultfilecon(name);
    return ok;
}

bool change_timestamps(const struct stat *from_status, int fd, const char *to)
{
    struct timespec times[2] = {from_status->st_atim, from_status->st_mtim};
    if (futimens(fd, times) != 0) {
        error(0, errno, "cannot set time stamps for %s", quote(to));
        return false;
    }
    return true;
}

bool deploy_file_in_file(const char *from, const char *to, const deploy_settings &s,
                         const cp_options *x)
{
    unique_fd dir;  // a path descriptor: nothing is written through it
    placement where;
    if (!open_destination_directory(to, &dir, &where))
        return false;
    return place_file(from, where, s, x);
}

bool deploy_file_in_dir(const char *from, const target_dir &to_dir, const deploy_settings &s,
                        const cp_options *x)
{
    unique_cstr to(file_name_concat(to_dir.name, last_component(from), nullptr));
    if (to_dir.fd < 0)
        return deploy_file_in_file(from, to.get(), s, x);
    return place_file(from, {to_dir.fd, last_component(from), to.get()}, s, x);
}

// The directory at the end of the leading directories of NAME (those before
// its last component, at offset BASE), opened one component at a time
// without following a symbolic link, so that a link put in place of a
// directory made by the walk is never followed.  -1 with errno.
static int open_leading_dirs_nofollow(const char *name, size_t base)
{
    std::string dirs(name, base);
    unique_fd fd(open_safer(dirs[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t i = 0;
    while (fd && i < dirs.size()) {
        size_t end = dirs.find('/', i);
        if (end == std::string::npos)
            end = dirs.size();
        std::string component = dirs.substr(i, end - i);
        i = end + 1;
        if (component.empty())
            continue;
        // The next one opened, then the one it is in closed.
        fd.reset(fd_safer(
            openat(fd.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    }
    return fd.release();
}

bool deploy_file_in_file_parents(const char *from, char *to, const deploy_settings &s,
                                 const cp_options *x)
{
    // Every leading directory there: nothing to make, nowhere to go; the
    // file goes into the last of them as it was found.
    walk_report report;
    ptrdiff_t base;
    // Path descriptors, here and below: nothing is written through them.
    int ancestors_fd = mkancesdirs_open(to, &base, &report);
    if (ancestors_fd != -1) {
        unique_fd ancestors(ancestors_fd == AT_FDCWD ? -1 : ancestors_fd);
        return place_file(from, {ancestors_fd, to + base, to}, s, x);
    }
    if (!report.refused_link.empty())
        return refused_link(report);

    bool save_working_directory = !(from[0] == '/' && to[0] == '/');
    savewd wd;
    savewd_init(&wd);
    if (!save_working_directory)
        savewd_finish(&wd);

    bool ok = true;
    unique_fd dir;
    dir_context context{&s, x};
    base = mkancesdirs(to, &wd, make_ancestor, &context, &report);
    if (base == -1) {
        if (!report.refused_link.empty())
            refused_link(report);
        else
            error(0, errno, "cannot create directory %s", to);
        ok = false;
    } else if (context.flush_failed) {
        ok = false;
    } else if (base > 0 && wd.state != WD_FORKING) {
        // The walk ended in the last directory it made or entered: the file
        // goes there, whatever is renamed in its place meanwhile.
        dir.reset(open_destination_dir("."));
        if (!dir) {
            error(0, errno, "cannot create directory %s", to);
            ok = false;
        }
    }

    if (save_working_directory) {
        int restore_result = savewd_restore(&wd, ok ? 0 : 1);
        int restore_errno = errno;
        savewd_finish(&wd);
        if (restore_result > 0 || (restore_result < 0 && ok)) {
            if (restore_result < 0)
                error(0, restore_errno, "cannot create directory %s", to);
            return false;
        }
    }
    if (!ok)
        return false;

    // A child made the directories: they are reached again from here, still
    // without following a link.
    if (base == -2) {
        base = last_component(to) - to;
        dir.reset(open_leading_dirs_nofollow(to, static_cast<size_t>(base)));
        if (!dir) {
            error(0, errno, "cannot create directory %s", to);
            return false;
        }
    }
    if (!dir)
        return place_file(from, {AT_FDCWD, to, to}, s, x);
    return place_file(from, {dir.get(), to + base, to}, s, x);
}

int open_directory_operand(const char *name, walk_report *report, int *err)
{
    int fd = safe_open(AT_FDCWD, name, O_PATH | O_DIRECTORY, report);
    *err = fd < 0 ? errno : 0;
    // No directory: there as something else, or not to be reached at all
    // (a component on the way is no directory either).
    if (*err == ENOTDIR) {
        unique_fd other(safe_open(AT_FDCWD, name, O_PATH, report));
        *err = other ? 0 : errno;
    }
    return fd;
}

bool target_directory_operand(const char *name, int *dir_fd)
{
    const char *b = last_component(name);
    bool looks_like_a_dir = !*b || ends_in_slash(b);
    walk_report report;
    int err;
    unique_fd fd(open_directory_operand(name, &report, &err));
    if (!report.refused_link.empty())
        error(EXIT_FAILURE, 0, REFUSED_LINK_FORMAT, quote(report.refused_link.c_str()));
    bool is_a_dir = fd.get() >= 0;
    if (err && err != ENOENT)
        error(EXIT_FAILURE, err, "failed to access %s", quote(name));
    if (looks_like_a_dir && !is_a_dir)
        error(EXIT_FAILURE, err, "target %s is not a directory", quote(name));
    if (is_a_dir && dir_fd)
        *dir_fd = fd.release();
    return is_a_dir;
}

}  // namespace fieldkit
