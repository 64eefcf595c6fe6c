// --atomic: the new file is written whole beside the destination, under a
// temporary name or none (or, to be stripped, in a private directory), and
// then put in its place in one step.
//
// An existing destination to be backed up is exchanged with the new file,
// so the file the run replaced is the very one it then holds under the
// temporary name: that one becomes its backup.  Concurrent runs each keep
// exactly what they replaced, and a failure at any step puts the old file
// back.  Without a backup, where the file system replaces a file by rename
// more cheaply, one rename does it.
// What goes in is proven to be this run's file: where others may write the
// destination's directory, and so swap a temporary name there, the file is
// first moved into a private directory of this run's, checked there to be
// the file written, and put in place from there.
#include "place-internal.h"

#include "copy.h"
#include "deferred-close.h"
#include "dirname.h"
#include "error.h"
#include "output.h"
#include "file-id.h"
#include "fs-type.h"
#include "linkat.h"
#include "make-backup.h"
#include "place.h"
#include "private-dir.h"
#include "quotearg.h"
#include "rename.h"
#include "signal-undo.h"
#include "staging.h"
#include "strip-private.h"
#include "temp-name.h"
#include "unique-fd.h"
#include "validate.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Tries of a fresh temporary name, and of putting the file in place while
// others keep making and removing the destination.
constexpr int temporary_name_tries = 100;
constexpr int placement_tries = 10;

// The finished file, ready to go in: AT in DIR_FD, its status SB.  Beside
// the destination (DIR_FD is its directory) the name may be swapped by
// others; in a private directory of this run's it cannot.
struct finished_file {
    int dir_fd;
    std::string at;
    struct stat sb;
    bool in_private_dir = false;
    // AT lies in the worker's staging directory (staging.h), which goes,
    // with whatever is left in it, when the workers are done.
    bool staged = false;
};

// Closes FD, a file without a name: that discards it, and nothing of it
// matters any more.
void discard_unnamed(int fd)
{
    unique_fd discarded(fd);
}

bool is_file(int dir_fd, const char *at, const struct stat &sb)
{
    struct stat now;
    return fstatat(dir_fd, at, &now, AT_SYMLINK_NOFOLLOW) == 0 && file_id_of(now) == file_id_of(sb);
}

// Removes the finished file while its name still holds it.
void remove_finished(const finished_file &f)
{
    if (!f.at.empty() && is_file(f.dir_fd, f.at.c_str(), f.sb))
        (void) unlinkat(f.dir_fd, f.at.c_str(), 0);  // best effort, after a reported failure
}

// Notes, for a fatal signal, that F is this run's file to remove.
void note_finished(const finished_file &f)
{
    (void) undo_add({.kind = undo_kind::remove_file,
                     .dir_fd = f.dir_fd,
                     .a = f.at.c_str(),
                     .dev = f.sb.st_dev,
                     .ino = f.sb.st_ino});
}

// The backup name is the destination's own (an empty suffix): the old file
// would have to stay where the new one goes.  Refused as the placement at
// the name refuses it, with the same lines.
bool refuse_own_backup(const placement &to, const cp_options *x)
{
    error(0, EEXIST, "cannot create regular file %s", quote(to.name));
    if (x->verbose)
        out_printf("%s -> %s (unbackup)\n", quote_n(0, to.name), quote_n(1, to.name));
    return false;
}

bool exchange(const finished_file &f, const placement &to)
{
    return renameat2(f.dir_fd, f.at.c_str(), to.dir_fd, to.base, RENAME_EXCHANGE) == 0;
}

// The old file that F's name in a staging directory holds, which could not
// be made the backup nor go back: it moves to a temporary name beside the
// destination, where it outlives the staging directory, as it would have
// stayed there without one.
void keep_out_of_staging(const finished_file &f, const placement &to)
{
    for (int tries = 1; tries <= temporary_name_tries; tries++) {
        std::string aside = leading_part(to.base) + temporary_name();
        if (rename_noreplace_between(f.dir_fd, f.at.c_str(), to.dir_fd, aside.c_str()) == 0
            || errno != EEXIST)
            return;
    }
}

// The exchange put the new file in: F's name now holds the file it
// replaced, which becomes its backup or goes.  A backup that cannot be kept
// takes the new file out again.
bool keep_what_was_replaced(const placement &to, const finished_file &f, copy_target &target,
                            const cp_options *x)
{
    if (x->backup_type == BACKUP_NONE) {
        // In a private directory, what stays goes with the directory.
        if (f.in_private_dir) {
            (void) unlinkat(f.dir_fd, f.at.c_str(), 0);
            return true;
        }
        // So it does in a staging directory, once the workers are done.
        if (unlink_deferring(f.dir_fd, f.at.c_str()) != 0 && !f.staged) {
            error(0, errno, "cannot remove %s", quote(named_like(to, f.at).c_str()));
            return false;
        }
        return true;
    }
    kept_file &backup = target.backup;
    // The destination appeared after it was examined: its backup is planned now.
    if (backup.name.empty())
        backup = plan_backup(to.dir_fd, to.name, to.base, backup_method_of(x));
    if (keep_replaced(f.dir_fd, f.at.c_str(), to.dir_fd, &backup) == 0)
        return true;
    error(0, errno, "cannot backup %s", quote(to.name));
    if (!exchange(f, to)) {
        error(0, errno, "cannot un-backup %s", quote(to.name));
        if (f.staged)
            keep_out_of_staging(f, to);
        return false;
    }
    (void) unlinkat(f.dir_fd, f.at.c_str(), 0);  // the new file again, never placed
    return false;
}

// Without a backup, or where the file system cannot exchange two names:
// the old file moves out of the name (to its backup name, or aside until
// the new file is in), and the new one is renamed in; without a backup, the
// rename replaces it.
bool put_in_place_by_renames(const placement &to, const finished_file &f, copy_target &target,
                             const cp_options *x)
{
    if (x->backup_type == BACKUP_NONE) {
        int renamed = f.dir_fd == to.dir_fd
                          ? rename_over_deferring(to.dir_fd, f.at.c_str(), to.base)
                          : renameat(f.dir_fd, f.at.c_str(), to.dir_fd, to.base);
        if (renamed == 0)
            return true;
        error(0, errno, "cannot create regular file %s", quote(to.name));
        remove_finished(f);
        return false;
    }
    kept_file &backup = target.backup;
    if (backup.name.empty())
        backup = plan_backup(to.dir_fd, to.name, to.base, backup_method_of(x));
    if (set_destination_aside(to.dir_fd, &backup) != 0 && errno != ENOENT) {
        error(0, errno, "cannot backup %s", quote(to.name));
        remove_finished(f);
        return false;
    }
    if (rename_noreplace_between(f.dir_fd, f.at.c_str(), to.dir_fd, to.base) != 0) {
        error(0, errno, "cannot create regular file %s", quote(to.name));
        if (backup.held && restore_backup(to.dir_fd, &backup, false) != 0)
            error(0, errno, "cannot un-backup %s", quote(to.name));
        remove_finished(f);
        return false;
    }
    if (backup.held && commit_backup(to.dir_fd, &backup) != 0) {
        error(0, errno, "cannot backup %s", quote(to.name));
        if (restore_backup(to.dir_fd, &backup, is_file(to.dir_fd, to.base, f.sb)) != 0)
            error(0, errno, "cannot un-backup %s", quote(to.name));
        return false;
    }
    return true;
}

// The exchange of F with an existing destination, and what follows it.
// 1 done, 0 failed (reported), -1 with errno when the exchange itself
// could not be made.
int exchange_into_place(const placement &to, const finished_file &f, copy_target &target,
                        const cp_options *x)
{
    // Noted first: after the exchange, a fatal signal swaps back (only
    // while the name holds this run's file).
    int note = undo_add({.kind = undo_kind::exchange_back,
                         .dir_fd = f.dir_fd,
                         .a = f.at.c_str(),
                         .b = to.base,
                         .b_dir_fd = to.dir_fd,
                         .dev = f.sb.st_dev,
                         .ino = f.sb.st_ino});
    if (!exchange(f, to)) {
        int err = errno;
        undo_drop(note);
        errno = err;
        return -1;
    }
    return keep_what_was_replaced(to, f, target, x) ? 1 : 0;
}

// Whether a rename over the destination, where nothing of it is kept,
// costs less than the exchange and the removal of what it gave back: so
// measured on xfs and btrfs.  Not on ext2, ext3 or ext4, where a rename
// over a file writes the new file's data out at once, within the rename
// (its guard for programs that replace a file by rename without flushing
// it first), nor on tmpfs, where concurrent renames over files took twice
// as long; elsewhere, unmeasured, the exchange stays.  F, the finished
// file, lies on the destination's file system; the answer is kept for its
// device by each thread (it only chooses between two ways that are both
// safe, so a file system mounted anew meanwhile costs at most some speed).
bool replaces_by_rename(const placement &to, const finished_file &f)
{
    thread_local struct {
        bool known = false;
        dev_t dev = 0;
        bool by_rename = false;
    } last;
    if (!last.known || last.dev != f.sb.st_dev) {
        long type = file_system_type(to.dir_fd);
        last.by_rename = type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC;
        last.dev = f.sb.st_dev;
        last.known = true;
    }
    return last.by_rename;
}

// Puts the finished file F in place of TO in one step: a free name is taken
// without replacing anything made meanwhile, an existing destination is
// exchanged with it.  On failure F is gone and the destination and its
// backups are as they were.
bool put_in_place(const placement &to, const finished_file &f, copy_target &target,
                  const deploy_settings &s, const cp_options *x);

// Whether someone other than root and this user may write TO's directory,
// and so rename or replace a name in it: it is another user's, or its group
// or everyone may write it, unless it is sticky (then only a file's owner
// may rename or remove it).  True when that cannot be learnt.
bool others_may_write(const placement &to)
{
    std::string dir = leading_part(to.base);
    struct stat st;
    if (fstatat(to.dir_fd, dir.empty() ? "." : dir.c_str(), &st, 0) != 0)
        return true;
    bool trusted_owner = st.st_uid == 0 || st.st_uid == geteuid();
    return !trusted_owner || ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX));
}

// Brings the finished file into the private directory PD under the
// destination's own name, in *MOVED: F, which lies beside the destination,
// by a rename, checked there to be this run's file (F.sb); or the file
// without a name open as UNNAMED_FD (F.at empty), by a link, after which it
// is closed.  False after reporting; F is gone then.
bool bring_into_private_dir(const placement &to, const finished_file &f, int unnamed_fd,
                            const private_dir &pd, finished_file *moved)
{
    *moved = {pd.fd, last_component(to.base), f.sb, true};
    if (f.at.empty()) {
        if (link_descriptor(unnamed_fd, pd.fd, moved->at.c_str()) != 0) {
            error(0, errno, "cannot create regular file %s", quote(to.name));
            discard_unnamed(unnamed_fd);
            return false;
        }
        return close_placed(unnamed_fd, to.name);
    }
    if (renameat(f.dir_fd, f.at.c_str(), pd.fd, moved->at.c_str()) != 0) {
        error(0, errno, "cannot move %s into a private directory", quote(to.name));
        remove_finished(f);
        return false;
    }
    struct stat now;
    bool examined = fstatat(pd.fd, moved->at.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (examined && file_id_of(now) == file_id_of(f.sb))
        return true;
    // Someone else's file: it goes back where it was, if the name is free
    // (and this run's, should it be so after all, goes from there).
    int err = errno;
    (void) rename_noreplace_between(pd.fd, moved->at.c_str(), f.dir_fd, f.at.c_str());
    if (!examined)
        error(0, err, "cannot move %s into a private directory", quote(to.name));
    else
        error(0, 0, "%s was replaced while being placed", quote(to.name));
    remove_finished(f);
    return false;
}

// The finished file F (or, with F.at empty, the file without a name open as
// UNNAMED_FD) goes into a private directory of this run's, where no other
// user can swap it, is checked by the --validate command there when one is
// given, and goes in place from there.  For a destination whose directory
// others may write, and for every validated copy.
bool put_in_place_from_private_dir(const placement &to, const finished_file &f, int unnamed_fd,
                                   copy_target &target, const deploy_settings &s,
                                   const cp_options *x)
{
    program_naming naming = program_naming::real;
    if (s.validate_command) {
        naming = naming_for_programs(to.dir_fd, to.name);
        if (naming == program_naming::none) {
            error(0, 0, "cannot validate %s in a directory that other users may write",
                  quote(to.name));
            if (f.at.empty())
                discard_unnamed(unnamed_fd);
            remove_finished(f);
            return false;
        }
    }
    private_dir pd;
    if (make_private_dir(to.dir_fd, &pd) != 0) {
        error(0, errno, "cannot create a private directory to place %s", quote(to.name));
        if (f.at.empty())
            discard_unnamed(unnamed_fd);
        remove_finished(f);
        return false;
    }
    finished_file moved;
    bool ok = bring_into_private_dir(to, f, unnamed_fd, pd, &moved);
    ok = ok
         && (!s.validate_command
             || validate_copy(s.validate_command,
                              operand_for_program(pd, naming, to.name, moved.at.c_str()), pd.fd,
                              to.name));
    ok = ok && put_in_place(to, moved, target, s, x);
    std::string left = named_like(to, pd.name);
    if (remove_private_dir(&pd) != 0) {
        error(0, errno, "cannot remove %s", quote(left.c_str()));
        ok = false;
    }
    return ok;
}

bool put_in_place(const placement &to, const finished_file &f, copy_target &target,
                  const deploy_settings &s, const cp_options *x)
{
    if (target.backup.is_destination) {
        remove_finished(f);
        return refuse_own_backup(to, x);
    }
    if (!f.in_private_dir && (s.validate_command || others_may_write(to)))
        return put_in_place_from_private_dir(to, f, -1, target, s, x);
    for (int tries = 1;; tries++) {
        int err;
        if (!target.dest_existed) {
            if (rename_noreplace_between(f.dir_fd, f.at.c_str(), to.dir_fd, to.base) == 0)
                break;
            err = errno;
            // Made meanwhile: replaced, and kept, as any existing destination.
            target.dest_existed = err == EEXIST;
        } else if (x->backup_type == BACKUP_NONE && replaces_by_rename(to, f)) {
            // Nothing of the replaced file is kept: one rename replaces
            // it, whatever stands at the name by then.
            if (!put_in_place_by_renames(to, f, target, x))
                return false;
            break;
        } else {
            int done = exchange_into_place(to, f, target, x);
            if (done == 1)
                break;
            if (done == 0)
                return false;
            err = errno;
            if (err == EINVAL || err == ENOSYS) {
                if (!put_in_place_by_renames(to, f, target, x))
                    return false;
                break;
            }
            // Removed meanwhile: the name is free again.
            target.dest_existed = err != ENOENT;
        }
        if ((err != EEXIST && err != ENOENT) || tries == placement_tries) {
            error(0, err, "cannot create regular file %s", quote(to.name));
            remove_finished(f);
            return false;
        }
    }
    return !s.sync || synchronize_directory(to, s);
}

// Gives FD, a file without a name, the temporary name *TMP beside TO.  -1
// with errno.
int link_under_temporary(int fd, const placement &to, std::string *tmp)
{
    for (int tries = 1;; tries++) {
        *tmp = leading_part(to.base) + temporary_name();
        if (link_descriptor(fd, to.dir_fd, tmp->c_str()) == 0)
            return 0;
        if (errno != EEXIST || tries == temporary_name_tries) {
            tmp->clear();
            return -1;
        }
    }
}

// Gives the finished file FD (status OURS), which has no name yet (the
// destination did not exist), the destination's name in one step, then
// closes it.  A name found taken (someone made it meanwhile, or the
// destination was only taken for absent) sets *AGAIN where AGAIN is given,
// and the operand is to be placed again (see place_aside_once); else it is
// replaced as any existing destination is, after the file gets a temporary
// name.  On failure nothing is left at the name.
bool link_into_place(int fd, const placement &to, const struct stat &ours, copy_target &target,
                     const deploy_settings &s, const cp_options *x, bool *again)
{
    int linked = link_descriptor(fd, to.dir_fd, to.base);
    if (linked != 0 && errno == EEXIST && again) {
        // There after all: the file, which no one has seen, goes, and the
        // operand is placed again, its destination examined by every rule
        // as usual (a directory made meanwhile is refused, not exchanged).
        // Nothing was printed or changed meanwhile.  A run that took it for
        // absent looks first from now on.
        discard_unnamed(fd);
        if (target.assumed_absent)
            note_destination_found(x->creation, true);
        *again = true;
        return false;
    }
    if (linked != 0 && errno == EEXIST) {
        finished_file f{to.dir_fd, "", ours};
        if (link_under_temporary(fd, to, &f.at) != 0) {
            error(0, errno, "cannot create regular file %s", quote(to.name));
            discard_unnamed(fd);
            return false;
        }
        note_finished(f);
        if (!close_placed(fd, to.name)) {
            remove_finished(f);
            return false;
        }
        target.dest_existed = true;
        return put_in_place(to, f, target, s, x);
    }
    if (linked != 0) {
        error(0, errno, "cannot create regular file %s", quote(to.name));
        discard_unnamed(fd);
        return false;
    }
    if (!close_placed(fd, to.name)) {
        // Taken back only while the name still holds this run's file.
        remove_finished({to.dir_fd, to.base, ours});
        return false;
    }
    return !s.sync || synchronize_directory(to, s);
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

// --validate on the stripped file STRIPPED in the strip step's private
// directory, once it has the destination's own name there.
bool validate_stripped(const placement &to, const private_strip &ps, finished_file *stripped,
                       const deploy_settings &s)
{
    const char *name = last_component(to.base);
    if (renameat(ps.dir.fd, stripped->at.c_str(), ps.dir.fd, name) != 0) {
        error(0, errno, "cannot move stripped %s into place", quote(to.name));
        return false;
    }
    stripped->at = name;
    // The strip step found the way to the private directory fit for a program.
    program_naming naming = naming_for_programs(to.dir_fd, to.name);
    if (naming == program_naming::none) {
        error(0, 0, "cannot validate %s in a directory that other users may write",
              quote(to.name));
        return false;
    }
    return validate_copy(s.validate_command, operand_for_program(ps.dir, naming, to.name, name),
                         ps.dir.fd, to.name);
}

// Strips the closed temporary F in a private directory, gives the result
// its times and attributes there, and puts it in place straight from that
// directory, which then goes.  False after reporting; nothing of this run
// is left then.
bool strip_and_put_in_place(const struct stat &from_sb, const placement &to, finished_file f,
                            copy_target &target, const deploy_settings &s, const cp_options *x)
{
    private_strip ps;
    if (!strip_placed(to.dir_fd, f.at.c_str(), to.name, f.sb, s, &ps)) {
        remove_finished(f);  // where the private directory could not take it
        return false;
    }
    bool ok = true;
    if (x->preserve_timestamps)
        ok = change_timestamps(&from_sb, ps.stripped_fd, to.name);
    ok = ok && change_attributes(ps.stripped_fd, to.name, s);
    ok = ok && (!s.sync || synchronize(ps.stripped_fd, to.name));
    finished_file stripped{ps.dir.fd, last_component(f.at.c_str()), {}, true};
    if (ok && fstat(ps.stripped_fd, &stripped.sb) != 0) {
        error(0, errno, "cannot fstat stripped %s", quote(to.name));
        ok = false;
    }
    ok = ok && (!s.validate_command || validate_stripped(to, ps, &stripped, s));
    if (!ok || !put_in_place(to, stripped, target, s, x)) {
        abandon_strip(&ps);
        return false;
    }
    return end_strip(&ps, to.name);
}

// Copies FROM into a new file beside TO (or without a name), gives it its
// attributes and puts it in place.  Where AGAIN is given, a destination
// found at the link that was not there when examined (or not examined)
// sets *AGAIN instead: nothing was done, and the caller places the operand
// again, without assuming and without AGAIN.
bool place_aside_once(const char *from, const struct stat &from_sb, const placement &to,
                      const deploy_settings &s, const cp_options *x, bool may_assume,
                      bool *again)
{
    copy_target target;
    target.dir_fd = to.dir_fd;
    target.base = to.base;
    target.keep_dest_open = true;
    target.write_aside = true;
    // The strip program needs a name to work on; and a file without one
    // can be given one only where descriptors can be linked.
    target.unnamed_ok = !s.strip_files && descriptors_can_be_linked();
    target.may_assume_absent = may_assume;
    target.staging = staging_dir_in(to.dir_fd);
    int undo_mark = undo_depth();
    bool copied = copy(from, to.name, x, target);
    if (!copied || target.dest_fd < 0)
        return copied;
    int fd = target.dest_fd;
    finished_file f{to.dir_fd, target.created_name, target.dest_sb};
    f.staged = target.staging && !f.at.empty();
    if (!f.at.empty()) {
        // Known by its identity from here on, not only by its name.
        undo_drop(undo_mark);
        note_finished(f);
    }

    if (s.strip_files) {
        if (!close_placed(fd, to.name)) {
            remove_finished(f);
            return false;
        }
        return strip_and_put_in_place(from_sb, to, f, target, s, x);
    }
    bool ok = finish_attributes(from_sb, fd, to, s, x);
    if (f.at.empty()) {
        if (!ok) {
            discard_unnamed(fd);
            return false;
        }
        if (s.validate_command)
            return put_in_place_from_private_dir(to, f, fd, target, s, x);
        return link_into_place(fd, to, f.sb, target, s, x, again);
    }
    ok = close_placed(fd, to.name) && ok;
    if (!ok) {
        remove_finished(f);
        return false;
    }
    return put_in_place(to, f, target, s, x);
}

}  // namespace

bool place_file_aside(const char *from, const struct stat &from_sb, const placement &to,
                      const deploy_settings &s, const cp_options *x)
{
    // An operand may be placed a second time only where that prints and
    // keeps nothing twice: no verbose line, no backup, no program of the
    // user's, no flush.  Only then may its destination be taken for absent.
    bool repeatable = !x->verbose && x->backup_type == BACKUP_NONE && !s.strip_files
                      && !s.validate_command && !s.sync;
    bool again = false;
    bool ok = place_aside_once(from, from_sb, to, s, x, repeatable, repeatable ? &again : nullptr);
    if (again)
        ok = place_aside_once(from, from_sb, to, s, x, false, nullptr);
    return ok;
}

}  // namespace fieldkit
