// Keeping the old file when a destination is replaced: its backup name, the
// move that keeps it, and the way back when the replacement fails.
//
// The old file is only ever moved by rename, so the backup is the very file
// that was replaced (same inode).  A backup name that may already hold an
// earlier backup (a simple name, or one shortened for length) is replaced
// only by commit_backup, once the new file is complete: until then the old
// file waits under a fresh temporary name beside it, and the earlier backup
// stays.  A numbered name never replaces anything: a number taken meanwhile
// is followed by the next one up.
//
// All names are relative to the directory descriptor the calls are given;
// nothing is reported: each call returns 0, or -1 with errno.
#pragma once

#include "backup-numbers.h"
#include "backupfile.h"
#include "file-id.h"

#include <string>

namespace fieldkit {

// How backups are made: the method, the suffix of simple backups, and the
// run's record of numbered backups (null: each directory is read for each
// backup).
struct backup_method {
    backup_type type = BACKUP_NONE;
    const char *suffix = default_backup_suffix;
    backup_numbers *numbers = nullptr;
};

// The old file of one destination while it is being replaced.
struct kept_file {
    std::string dst_name;  // the destination, as messages name it
    std::string dst_at;    // the destination relative to the directory
    backup_method method;
    // The directory whose numbers METHOD.numbers gave the name from (the
    // plan clears METHOD.numbers where it gave none): the moves below note
    // there the names they take and give back.
    file_id dir {};
    std::string name;       // the backup name, as messages name it
    std::string at;         // the backup name relative to the directory
    bool replaces = false;  // an earlier file under the backup name is replaced
    // The backup name is the destination's own (an empty suffix): the old
    // file stays where it is, and nothing is ever moved.
    bool is_destination = false;
    std::string aside;  // where the old file waits until commit; "" once at AT (or at none)
    bool held = false;  // an old file is kept, at ASIDE or at AT
};

// The backup name of DST_NAME (acted on as DST_AT relative to DIR_FD) under
// METHOD, which is not BACKUP_NONE.  Reads the destination's directory for
// numbered backups, or takes them from METHOD.numbers (which reads it
// through DIR_FD once).  Where the name replaces, ASIDE is the temporary
// name that set_destination_aside tries first, so that a caller can note it
// before the move.
kept_file plan_backup(int dir_fd, const char *dst_name, const char *dst_at,
                      const backup_method &method);

// Moves the destination out of its name, to its backup name when that is
// numbered, else aside until commit_backup.  ENOENT: there was nothing to
// keep.  With IS_DESTINATION nothing moves, and the old file counts as held.
[[nodiscard]] int set_destination_aside(int dir_fd, kept_file *k);

// The destination was exchanged with the new file, and the file it held is
// now REPLACED_AT in FROM_DIR (the destination's directory, or one of this
// run's on the same file system): keeps it under its backup name in DIR_FD
// at once (replacing an earlier backup there, or taking the next free
// number).
[[nodiscard]] int keep_replaced(int from_dir, const char *replaced_at, int dir_fd,
                                kept_file *k);

// The new file is complete: the old file takes its backup name, replacing
// whatever held it.  Nothing to do when it has it already.
[[nodiscard]] int commit_backup(int dir_fd, kept_file *k);

// Puts the old file back under the destination's name.  OVER: the name holds
// this run's new file, which it then replaces in the same step; otherwise a
// taken name is left alone (EEXIST).  The old file is no longer held after
// success.
[[nodiscard]] int restore_backup(int dir_fd, kept_file *k, bool over);

}  // namespace fieldkit
