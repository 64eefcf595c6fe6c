// --atomic: the new file is written whole beside the destination, under a
// temporary name or none, and then put in its place in one step.
//
// An existing destination is exchanged with the new file, so the file the
// run replaced is the very one it then holds under the temporary name: that
// one becomes its backup, or is removed.  Concurrent runs each keep exactly
// what they replaced, and a failure at any step puts the old file back.
#include "place-internal.h"

#include "copy.h"
#include "deferred-close.h"
#include "dirname.h"
#include "error.h"
#include "file-id.h"
#include "make-backup.h"
#include "place.h"
#include "quotearg.h"
#include "rename.h"
#include "signal-undo.h"
#include "strip-private.h"
#include "temp-name.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Tries of a fresh temporary name, and of putting the file in place while
// others keep making and removing the destination.
constexpr int temporary_name_tries = 100;
constexpr int placement_tries = 10;

bool is_ours(int dir_fd, const std::string &at, const struct stat &ours)
{
    struct stat now;
    return fstatat(dir_fd, at.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0
           && file_id_of(now) == file_id_of(ours);
}

// Removes the temporary TMP while it holds OURS, this run's file.
void remove_temporary(const placement &to, const std::string &tmp, const struct stat &ours)
{
    if (!tmp.empty() && is_ours(to.dir_fd, tmp, ours))
        (void) unlinkat(to.dir_fd, tmp.c_str(), 0);  // best effort, after a reported failure
}

// Notes, for a fatal signal, that TMP is this run's file (OURS) to remove.
void note_temporary(const placement &to, const std::string &tmp, const struct stat &ours)
{
    (void) undo_add({.kind = undo_kind::remove_file,
                     .dir_fd = to.dir_fd,
                     .a = tmp.c_str(),
                     .dev = ours.st_dev,
                     .ino = ours.st_ino});
}

// The backup name is the destination's own (an empty suffix): the old file
// would have to stay where the new one goes.  Refused as the placement at
// the name refuses it, with the same lines.
bool refuse_own_backup(const placement &to, const cp_options *x)
{
    error(0, EEXIST, "cannot create regular file %s", quote(to.name));
    if (x->verbose)
        std::printf("%s -> %s (unbackup)\n", quote_n(0, to.name), quote_n(1, to.name));
    return false;
}

// The exchange put the new file in: TMP now holds the file it replaced,
// which becomes its backup or goes.  A backup that cannot be kept takes the
// new file out again.
bool keep_what_was_replaced(const placement &to, const std::string &tmp,
                            copy_target &target, const cp_options *x)
{
    if (x->backup_type == BACKUP_NONE) {
        if (unlink_deferring(to.dir_fd, tmp.c_str()) != 0) {
            error(0, errno, "cannot remove %s", quote(named_like(to, tmp).c_str()));
            return false;
        }
        return true;
    }
    kept_file &backup = target.backup;
    // The destination appeared after it was examined: its backup is planned now.
    if (backup.name.empty())
        backup = plan_backup(to.name, to.base, {x->backup_type, x->backup_suffix});
    if (keep_replaced(to.dir_fd, tmp.c_str(), &backup) == 0)
        return true;
    error(0, errno, "cannot backup %s", quote(to.name));
    if (renameat2(to.dir_fd, tmp.c_str(), to.dir_fd, to.base, RENAME_EXCHANGE) != 0) {
        error(0, errno, "cannot un-backup %s", quote(to.name));
        return false;
    }
    (void) unlinkat(to.dir_fd, tmp.c_str(), 0);  // the new file again, never placed
    return false;
}

// Where the file system cannot exchange two names: the old file moves out
// of the name (to its backup name, or aside until the new file is in), and
// the new one is renamed in.
bool put_in_place_by_renames(const placement &to, const std::string &tmp,
                             const struct stat &ours, copy_target &target, const cp_options *x)
{
    if (x->backup_type == BACKUP_NONE) {
        if (rename_over_deferring(to.dir_fd, tmp.c_str(), to.base) == 0)
            return true;
        error(0, errno, "cannot create regular file %s", quote(to.name));
        remove_temporary(to, tmp, ours);
        return false;
    }
    kept_file &backup = target.backup;
    if (backup.name.empty())
        backup = plan_backup(to.name, to.base, {x->backup_type, x->backup_suffix});
    if (set_destination_aside(to.dir_fd, &backup) != 0 && errno != ENOENT) {
        error(0, errno, "cannot backup %s", quote(to.name));
        remove_temporary(to, tmp, ours);
        return false;
    }
    if (rename_noreplace_at(to.dir_fd, tmp.c_str(), to.base) != 0) {
        error(0, errno, "cannot create regular file %s", quote(to.name));
        if (backup.held && restore_backup(to.dir_fd, &backup, false) != 0)
            error(0, errno, "cannot un-backup %s", quote(to.name));
        remove_temporary(to, tmp, ours);
        return false;
    }
    if (backup.held && commit_backup(to.dir_fd, &backup) != 0) {
        error(0, errno, "cannot backup %s", quote(to.name));
        if (restore_backup(to.dir_fd, &backup, is_ours(to.dir_fd, to.base, ours)) != 0)
            error(0, errno, "cannot un-backup %s", quote(to.name));
        return false;
    }
    return true;
}

// Puts the finished file TMP (relative to TO's directory; OURS, its status)
// in place of TO in one step: a free name is taken without replacing
// anything made meanwhile, an existing destination is exchanged with it.
// On failure TMP is gone and the destination and its backups are as they
// were.
bool put_in_place(const placement &to, const std::string &tmp, const struct stat &ours,
                  copy_target &target, const deploy_settings &s, const cp_options *x)
{
    if (target.backup.is_destination) {
        remove_temporary(to, tmp, ours);
        return refuse_own_backup(to, x);
    }
    for (int tries = 1;; tries++) {
        int err;
        if (!target.dest_existed) {
            if (rename_noreplace_at(to.dir_fd, tmp.c_str(), to.base) == 0)
                break;
            err = errno;
            // Made meanwhile: replaced, and kept, as any existing destination.
            target.dest_existed = err == EEXIST;
        } else {
            // Noted first: after the exchange, a fatal signal swaps back
            // (only while the name holds this run's file).
            int note = undo_add({.kind = undo_kind::exchange_back,
                                 .dir_fd = to.dir_fd,
                                 .a = tmp.c_str(),
                                 .b = to.base,
                                 .dev = ours.st_dev,
                                 .ino = ours.st_ino});
            if (renameat2(to.dir_fd, tmp.c_str(), to.dir_fd, to.base, RENAME_EXCHANGE) == 0) {
                if (!keep_what_was_replaced(to, tmp, target, x))
                    return false;
                break;
            }
            err = errno;
            undo_drop(note);
            if (err == EINVAL || err == ENOSYS) {
                if (!put_in_place_by_renames(to, tmp, ours, target, x))
                    return false;
                break;
            }
            // Removed meanwhile: the name is free again.
            target.dest_existed = err != ENOENT;
        }
        if ((err != EEXIST && err != ENOENT) || tries == placement_tries) {
            error(0, err, "cannot create regular file %s", quote(to.name));
            remove_temporary(to, tmp, ours);
            return false;
        }
    }
    return !s.sync || synchronize_directory(to);
}

// Gives FD, a file without a name, the temporary name *TMP beside TO.  -1
// with errno.
int link_under_temporary(int fd, const placement &to, std::string *tmp)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 1;; tries++) {
        *tmp = leading_part(to.base) + temporary_name();
        if (linkat(AT_FDCWD, self.c_str(), to.dir_fd, tmp->c_str(), AT_SYMLINK_FOLLOW) == 0
            || linkat(fd, "", to.dir_fd, tmp->c_str(), AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != EEXIST || tries == temporary_name_tries) {
            tmp->clear();
            return -1;
        }
    }
}

// Gives the finished file FD, which has no name yet (the destination did
// not exist), the destination's name in one step, then closes it.  A name
// someone made meanwhile is replaced as any existing destination is, after
// the file gets a temporary name.  On failure nothing is left at the name.
bool link_into_place(int fd, const placement &to, const struct stat &ours, copy_target &target,
                     const deploy_settings &s, const cp_options *x)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int linked = linkat(AT_FDCWD, self.c_str(), to.dir_fd, to.base, AT_SYMLINK_FOLLOW);
    // Without /proc, a descriptor can still be linked by the privileged.
    if (linked != 0 && errno == ENOENT)
        linked = linkat(fd, "", to.dir_fd, to.base, AT_EMPTY_PATH);
    if (linked != 0 && errno == EEXIST) {
        std::string tmp;
        if (link_under_temporary(fd, to, &tmp) != 0) {
            error(0, errno, "cannot create regular file %s", quote(to.name));
            (void) close(fd);  // a file without a name: closing it discards it
            return false;
        }
        note_temporary(to, tmp, ours);
        if (!close_placed(fd, to.name)) {
            remove_temporary(to, tmp, ours);
            return false;
        }
        target.dest_existed = true;
        return put_in_place(to, tmp, ours, target, s, x);
    }
    if (linked != 0) {
        error(0, errno, "cannot create regular file %s", quote(to.name));
        (void) close(fd);  // a file without a name: closing it discards it
        return false;
    }
    if (!close_placed(fd, to.name)) {
        // Taken back only while the name still holds this run's file.
        remove_temporary(to, to.base, ours);
        return false;
    }
    return !s.sync || synchronize_directory(to);
}

// Times (for a source that is not regular: the engine set a regular one's),
// owner, group and mode through FD, then the flush under --sync.
bool finish_attributes(const struct stat &from_sb, int fd, const placement &to,
                       const deploy_settings &s, const cp_options *x)
{
    bool ok = true;
    if (x->preserve_timestamps && !S_ISREG(from_sb.st_mode))
        ok = change_timestamps(&from_sb, fd, to.name);
    ok = ok && change_attributes(fd, to.name, s);
    return ok && (!s.sync || synchronize(fd, to.name));
}

// Strips the closed temporary *TMP (its status *OURS) in a private
// directory, gives the result its times and attributes, and puts it back
// under *TMP, updating *OURS to the stripped file.  False after reporting;
// nothing of this run is left then.
bool strip_aside(const struct stat &from_sb, const placement &to, const std::string &tmp,
                 struct stat *ours, const deploy_settings &s, const cp_options *x)
{
    private_strip ps;
    if (!strip_placed(to.dir_fd, tmp.c_str(), to.name, *ours, s, &ps)) {
        remove_temporary(to, tmp, *ours);  // where the private directory could not take it
        return false;
    }
    bool ok = true;
    if (x->preserve_timestamps)
        ok = change_timestamps(&from_sb, ps.stripped_fd, to.name);
    ok = ok && change_attributes(ps.stripped_fd, to.name, s);
    ok = ok && (!s.sync || synchronize(ps.stripped_fd, to.name));
    if (ok && fstat(ps.stripped_fd, ours) != 0) {
        error(0, errno, "cannot fstat stripped %s", quote(to.name));
        ok = false;
    }
    if (!ok) {
        abandon_strip(&ps);
        return false;
    }
    if (!finish_strip(&ps, to.dir_fd, tmp.c_str(), to.name)) {
        remove_temporary(to, tmp, *ours);  // where it went back under its name
        return false;
    }
    note_temporary(to, tmp, *ours);
    return true;
}

}  // namespace

bool place_file_aside(const char *from, const struct stat &from_sb, const placement &to,
                      const deploy_settings &s, const cp_options *x)
{
    copy_target target;
    target.dir_fd = to.dir_fd;
    target.base = to.base;
    target.dir_gives_no_acl = to.dir_gives_no_acl;
    target.keep_dest_open = true;
    target.temp_name = temporary_name;
    // The strip program needs a name to work on.
    target.unnamed_ok = !s.strip_files;
    bool copy_into_self;
    int undo_mark = undo_depth();
    bool copied = copy(from, to.name, false, x, &copy_into_self, nullptr, &target);
    std::string tmp = target.created_name;
    if (!copied || target.dest_fd < 0)
        return copied;
    int fd = target.dest_fd;
    struct stat ours = target.dest_sb;
    if (!tmp.empty()) {
        // Known by its identity from here on, not only by its name.
        undo_drop(undo_mark);
        note_temporary(to, tmp, ours);
    }

    if (s.strip_files) {
        bool closed = close_placed(fd, to.name);
        if (!closed || !strip_aside(from_sb, to, tmp, &ours, s, x)) {
            if (!closed)
                remove_temporary(to, tmp, ours);
            return false;
        }
        return put_in_place(to, tmp, ours, target, s, x);
    }
    bool ok = finish_attributes(from_sb, fd, to, s, x);
    if (tmp.empty()) {
        if (!ok) {
            (void) close(fd);  // a file without a name: closing it discards it
            return false;
        }
        return link_into_place(fd, to, ours, target, s, x);
    }
    ok = close_placed(fd, to.name) && ok;
    if (!ok) {
        remove_temporary(to, tmp, ours);
        return false;
    }
    return put_in_place(to, tmp, ours, target, s, x);
}

}  // namespace fieldkit
