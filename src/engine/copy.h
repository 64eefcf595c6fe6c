// The copy engine: copies one source onto one destination name under a
// general options record.  Operations at this level print exactly one
// diagnostic when they fail and return false.  The engine's inner steps are
// in copy-internal.h, for its own files and their tests.
#pragma once

#include "backupfile.h"
#include "hash.h"
#include "make-backup.h"
#include "transfer.h"

#include <atomic>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

enum Reflink_type : int { REFLINK_NEVER = 0, REFLINK_AUTO = 1, REFLINK_ALWAYS = 2 };
enum Interactive : int {
    PROMPT_PROCEED = 1,
    PROMPT_SKIP = 2,
    PROMPT_ASK = 3,
    PROMPT_UNSET = 4,
};
enum Dereference_symlink : int {
    FOLLOW_UNDEFINED = 1,
    FOLLOW_NEVER = 2,
    FOLLOW_COMMAND_LINE = 3,
    FOLLOW_ALWAYS = 4,
};

// Where most destinations of a run are new, each is created exclusively
// before it is looked up: one call instead of two, and no lookup that
// queues on the directory's lock behind the creates of other workers.
// Where they exist, that create is a call wasted on each; after a few in a
// row the run looks first again, until a look finds a name free.  Only the
// order of the calls depends on it: an existing destination is examined
// by the same rules either way.  Shared by the run's workers.
struct creation_hint {
    std::atomic<int> found_existing {0};
};

// Counts a destination the run found there (EXISTING) or found missing,
// which starts the count again.
inline void note_destination_found(creation_hint *hint, bool existing)
{
    if (existing)
        hint->found_existing.fetch_add(1, std::memory_order_relaxed);
    else
        hint->found_existing.store(0, std::memory_order_relaxed);
}

struct cp_options {
    fieldkit::backup_type backup_type;
    // The suffix of simple backups ("~" unless the caller says otherwise).
    const char *backup_suffix;
    // Run state, not a setting: the record of the numbered backups in the
    // directories this run makes backups in, which then reads each of them
    // once (backup-numbers.h).  Null: each directory is read for each
    // backup.  A caller that keeps one notes in it the files it places
    // (note_made_file).
    fieldkit::backup_numbers *backup_numbers;
    Dereference_symlink follow_mode;
    Interactive prompt_mode;
    Sparse_type sparse_mode;
    mode_t forced_mode;
    bool specials_as_regular;
    bool remove_dest_first;
    bool remove_dest_on_open_failure;
    bool hard_link;
    bool move_mode;
    bool chown_privilege;
    bool owner_privilege;
    bool same_device_only;
    bool preserve_owner;
    bool preserve_permissions;
    bool preserve_timestamps;
    bool apply_umask_mode;
    bool set_security_context;
    bool preserve_hard_links;
    bool copy_contents;
    bool strict_preserve;
    bool preserve_security_context;
    bool strict_preserve_context;
    bool preserve_extended_attributes;
    bool strict_preserve_extended_attributes;
    bool fewer_diagnostics;
    bool recurse_directories;
    bool force_mode;
    bool symbolic_link;
    bool only_if_newer;
    bool verbose;
    bool input_is_terminal;
    bool write_through_dangling_symlink;
    Reflink_type reflink_mode;
    // Run state, not settings: the files this run made at the names it was
    // given and the sources it read (dest_info_init, src_info_init), which
    // every copy of the run reads and adds to; null when not kept.
    hash_table *created_dests;
    hash_table *seen_sources;
    // Run state: how the run's last destinations turned out.  Null: every
    // destination that may be new is created before it is looked up.
    creation_hint *creation;
};

// Where a regular-file copy acts, as opposed to the name its messages give.
// The examination of the destination, the same-file rules, the backup
// rename, the removal, the exclusive create and the undo of a failed backup
// act on BASE relative to DIR_FD, while every message and verbose line names
// the destination as the caller wrote it.  Other kinds of source (and the
// other branches: move, links, recursion, specials) act on that name.
struct copy_target {
    int dir_fd = AT_FDCWD;       // the destination's directory
    const char *base = nullptr;  // the destination relative to DIR_FD; null: the name itself
    // Hand the descriptor of the file this call made back in DEST_FD instead
    // of closing it; the caller then closes it.
    bool keep_dest_open = false;
    // Write the new file aside: the regular-file path creates it exclusively
    // (mode 0600, never through a link) under a fresh temporary_name()
    // (temp-name.h) in the destination's directory, retrying a taken name;
    // an existing destination is examined under the same rules as ever
    // (same file, just created, backup name that would destroy the source)
    // but is neither removed nor renamed to its backup, and the backup name
    // it is due is only computed.  The caller then puts the file in place.
    bool write_aside = false;
    // Under WRITE_ASIDE, where no destination is found at the name: the new
    // file may be made without any name (O_TMPFILE) where the file system
    // can; the caller then links it in (CREATED_NAME stays empty).
    bool unnamed_ok = false;
    // Under WRITE_ASIDE, for a destination whose BASE is a name in DIR_FD
    // itself: the name there of a private directory of this run's where the
    // new file is made instead (as STAGING/TEMPORARY, or without a name), or
    // null.  CREATED_NAME then holds the name relative to DIR_FD.
    const char *staging = nullptr;
    // Under UNNAMED_OK, in a run whose destinations have been new
    // (cp_options::creation): the destination may be taken for absent
    // without looking, for a small regular source.  A negative lookup of
    // the name would queue on the directory's lock behind every other
    // worker's link.  The caller then learns otherwise only from its link
    // (EEXIST), and must discard the file, which no one has seen, and place
    // the operand again with this off.  ASSUMED_ABSENT says it was done.
    bool may_assume_absent = false;
    bool assumed_absent = false;
    // The caller needs DEST_SB whole.  Without, a file made at the name by
    // the exclusive create, where nothing else needs its status either, is
    // not examined: DEST_SB then holds its type and the mode it was made with
    // (st_ino 0).  Its real mode is that one or narrower (a default ACL of
    // its directory can only take bits away), and the caller gives it its
    // final mode next.  Whether it carries an ACL is still asked of the file
    // itself, through its descriptor, and any it got is replaced.
    bool wants_dest_status = true;

    // The caller ends the keeping of the old file: on success the call
    // hands it over in BACKUP, for the caller to keep (keep_backup) or take
    // back with the copy (take_back_copy).  Otherwise the call keeps it
    // itself before it returns.
    bool holds_backup = false;

    // Out, when the call succeeded and made the file at the name by an
    // exclusive create (else DEST_FD stays -1): the file, open O_WRONLY, and
    // its status from that descriptor.
    int dest_fd = -1;
    struct stat dest_sb {};
    // The old file that this call moved out of the destination's name
    // (BACKUP.held), handed over under HOLDS_BACKUP.  Under WRITE_ASIDE,
    // nothing is moved: BACKUP is then only the plan of the backup the
    // existing destination is due (BACKUP.name "" when none is due).
    kept_file backup {};
    // Under WRITE_ASIDE: the name the file was created under, relative to
    // DIR_FD, set once it exists (also when the call then fails, for the
    // caller to remove it).
    std::string created_name {};
    bool dest_existed = false;  // under WRITE_ASIDE: a destination was found at the name
};

// Whether TARGET (may be null) has the new file written aside.
inline bool writes_aside(const copy_target *target)
{
    return target != nullptr && target->write_aside;
}

// The end of a placement that succeeded after the copy into TARGET (made at
// the name, its old file handed over): the old file takes its backup name.
// False after reporting "cannot backup %s" and taking the copy back, as
// take_back_copy does.
[[nodiscard]] bool keep_backup(const char *dst_name, copy_target &target, const cp_options *x);

// The end of a placement that failed after the copy into TARGET succeeded
// (its file could not be closed, say): removes the file the copy made while
// the name still holds it (OURS, its status; st_ino 0 when unknown: the name
// is taken to hold it), and puts the old file back as a failed copy does
// ("cannot un-backup %s" when it cannot; the "(unbackup)" line under -v).
void take_back_copy(const char *dst_name, copy_target &target, const struct stat &ours,
                    const cp_options *x);

// The way X keeps the old files it replaces.
inline backup_method backup_method_of(const cp_options *x)
{
    return {x->backup_type, x->backup_suffix, x->backup_numbers};
}

// Zero-fills X, then asks the privilege set for "file_chown" and "file_owner".
void cp_options_default(cp_options *x);
// The consistency rules every engine entry asserts.
bool valid_options(const cp_options *x);
// Copies SRC_NAME to DST_NAME.  True when the operand succeeded or was
// legitimately skipped.  INTO_ITSELF is set when a directory would be copied
// into itself; SOURCE_DISPOSED (optional) reports a move's disposal.
// TARGET (optional) says where the regular-file path acts and receives the
// placed file's descriptor; on failure nothing is left open.
[[nodiscard]] bool copy(const char *src_name, const char *dst_name, bool dest_known_absent,
          const cp_options *x, bool *into_itself, bool *source_disposed,
          copy_target *target = nullptr);
// The placement's copy: SRC_NAME onto DST_NAME, which may be there already,
// acted on where TARGET says.  Nothing is moved, and a directory is never
// copied (X does not recurse), so none can be copied into itself: there is
// nothing to hand back but the success and TARGET.
[[nodiscard]] bool copy(const char *src_name, const char *dst_name, const cp_options *x,
                        copy_target &target);
// A failed change of owner (errno EPERM or EINVAL) that is only the lack of
// the privilege, and may be ignored.
bool chown_failure_ok(const cp_options *x);
bool owner_failure_ok(const cp_options *x);
// True for ENOTSUP and ENODATA (on Linux EOPNOTSUPP is the same number as
// ENOTSUP): the file or its file system keeps no such attribute.
bool errno_unsupported(int err);
// The process umask.  Run state: read at the first call, and the same for
// the rest of the process.
mode_t cached_umask();
// Creates X->created_dests (name, device, inode) or X->seen_sources (inode);
// on failure the field stays null.
void dest_info_init(cp_options *x);
void src_info_init(cp_options *x);

}  // namespace fieldkit
