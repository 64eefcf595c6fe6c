// The copy engine's inner steps, shared by its source files and reachable by
// their tests.  Everything else uses the entry points of copy.h.
#pragma once

#include "copy.h"
#include "unique-fd.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

// Attribute operations of the engine.
// 1 owner and group set; 0 not set but allowed; -1 must fail the copy.
[[nodiscard]] int set_owner(const cp_options *x, const char *dst_name, int dest_desc,
              const struct stat *src_sb, bool new_dst, const struct stat *dst_sb);
[[nodiscard]] int fchmod_or_lchmod(int desc, const char *name, mode_t mode);
// qset_acl (qset-acl.h), reporting "setting permissions for %s" on failure.
[[nodiscard]] int set_acl(const char *name, int desc, mode_t mode);
// qcopy_acl (qcopy-acl.h), reporting "%s" with the source on -2 and
// "preserving permissions for %s" on -1.
[[nodiscard]] int copy_acl(const char *src_name, int src_desc, const char *dst_name, int dst_desc,
                           mode_t mode);
bool copy_attr(const char *src_path, int src_fd, const char *dst_path, int dst_fd,
               const cp_options *x);
void set_author(const char *dst_name, int dest_desc, const struct stat *src_sb);
// Gives the destination (DEST_DESC, or -1 to act on DST_NAME; a symbolic
// link, by name, is not followed) the source's access and modification
// times.  False after reporting "preserving times for %s".
[[nodiscard]] bool preserve_times(const char *dst_name, int dest_desc, bool is_symlink,
                                  const struct stat &src_sb);
// The permission rule the record asks for, for the destination DEST_DESC
// (or -1: DST_NAME): the source's ACL and mode (the source as SRC_NAME,
// SRC_DESC or -1, SRC_MODE), the forced mode (not written when
// FORCED_MODE_IN_PLACE), or the default mode DEFAULT_BASE less the umask.
// NONE when the record names no such rule; FAILED after the ACL layer
// reported why (a failed copy of the source's ACL fails only a strict
// record).
enum class permission_rule { none, done, failed };
[[nodiscard]] permission_rule apply_permission_rule(const cp_options *x, const char *src_name,
                                                    int src_desc, mode_t src_mode,
                                                    const char *dst_name, int dest_desc,
                                                    mode_t default_base,
                                                    bool forced_mode_in_place);

// Same-file and overwrite rules.
// same_name of SOURCE and DEST (same.h); a directory part that cannot be
// examined ends the process with status 1 ("%s" naming it).
bool same_name_or_die(const char *source, const char *dest);
// The comparator of the sets dest_info_init and src_info_init make (two
// F_triple): equal inode and device, and same_name_or_die of the names.
bool triple_compare(const void *x, const void *y);
bool same_file_ok(const char *src_name, const struct stat *src_sb, const char *dst_name,
                  const struct stat *dst_sb, const cp_options *x, bool *return_now,
                  bool *unlink_src);
bool writable_destination(const char *file, mode_t mode);
void overwrite_prompt(const char *dst_name, const struct stat *dst_sb);

// One directory being copied, linked towards the top-level operand.
struct dir_list {
    const dir_list *parent;
    ino_t ino;
    dev_t dev;
};

// Where a copy_internal call stands in the copy of one operand: passed
// down by value, so that the copies of two operands never share it.
struct copy_level {
    // The names given to copy: a directory copied into itself is named by
    // them, however deep in its tree the copy has got.
    const char *top_src_name;
    const char *top_dst_name;
    // The operand itself, as opposed to an entry of a directory being copied.
    bool command_line_arg;
    // The device of the directory being copied that holds the source (0 at
    // the top), and the chain of directories being copied above it (null at
    // the top).
    dev_t parent_device;
    const dir_list *ancestors;
};

// Copies one source to one destination name, at LEVEL of its operand.
// FIRST_DIR_CREATED tells whether this operand's first new directory has
// been registered.  RENAME_SUCCEEDED may be null.
[[nodiscard]] bool copy_internal(const char *src_name, const char *dst_name, bool new_dst,
                                 const copy_level &level, const cp_options *x,
                                 bool *first_dir_created, bool *copy_into_self,
                                 bool *rename_succeeded, copy_target *target = nullptr);
// Copies the content of a regular (or, under specials_as_regular, any
// non-directory) source, then the attributes the record asks for.  DST_MODE
// is what a new destination gets, less OMITTED_PERMISSIONS while it is being
// written.  *NEW_DST is set whenever the destination is (re)created here.
// A source the caller opened: copy_reg takes the descriptor over and closes
// it.  EXAMINED: the caller's status of the source came from this
// descriptor, so it needs no second look.
struct opened_source {
    int desc = -1;
    bool examined = false;
};
// A destination the caller already made by the exclusive create at its
// name, with MODE: copy_reg takes the descriptor over and writes into it
// instead of creating one, and NOTE (the depth of the note that removes the
// file on a fatal signal) with it.
struct made_destination {
    int desc = -1;
    int note = -1;
    mode_t mode = 0;
};

// When given, *CREATED is set as soon as this call has made the destination
// by an exclusive create, and *CREATED_SB then receives its status once it
// is known; both are left alone otherwise.  SOURCE is SRC_NAME already open
// (through open_source, or examined through its descriptor), or has
// descriptor -1 for copy_reg to open it.  MADE, when it holds a
// descriptor, is the destination already made.  TARGET (optional) says where the destination is
// acted on, and, when it asks, receives the destination still open on
// success (its status then being the fstat taken right after the open).
// The steps, in order: open_source, open_destination, move_data,
// apply_attributes, finish (which closes the destination, then the source,
// reporting "failed to close %s" on every path).
[[nodiscard]] bool copy_reg(const char *src_name, const char *dst_name, const cp_options *x,
              mode_t dst_mode, mode_t omitted_permissions, bool *new_dst,
              const struct stat *src_sb, struct stat *created_sb = nullptr,
              bool *created = nullptr, opened_source source = {},
              copy_target *target = nullptr, made_destination made = {});
// Opens SRC_NAME for copy_reg; -1 after reporting "cannot open %s for
// reading".
[[nodiscard]] int open_source(const char *src_name, const cp_options *x);
// "SRC -> DST[ (backup: BACKUP)]\n" on standard output.
void emit_verbose(const char *src, const char *dst, const char *backup_dst_name);
// Whether sources are followed for this operand.
bool should_dereference(const cp_options *x, bool command_line_arg);
// How create_hard_link makes its link.
struct hard_link_options {
    bool replace = false;      // an existing DST_NAME is removed first
    bool verbose = false;      // "removed %s" when it is
    bool dereference = false;  // a symbolic SRC_NAME is followed
};
// Makes DST_NAME a hard link to SRC_NAME as HOW says.  Reports its failures.
[[nodiscard]] bool create_hard_link(const char *src_name, const char *dst_name,
                                    const hard_link_options &how);
// Whether SB is one of the directories of the chain.
bool is_ancestor(const struct stat *sb, const dir_list *ancestors);
// Copies every entry of the directory SRC_NAME into DST_NAME, each at
// ENTRIES, the level of the directory's entries.
[[nodiscard]] bool copy_dir(const char *src_name, const char *dst_name, bool new_dst,
                            const copy_level &entries, const cp_options *x, bool *first_dir_created,
                            bool *copy_into_self);
// Move mode only: whether the existing destination is to be left alone,
// asking the user when the record says so.
bool abandon_move(const cp_options *x, const char *dst_name, const struct stat *dst_sb);


// The stages of copy_internal.

inline constexpr mode_t chmod_mode_bits = 07777;

// How a stage leaves copy_internal: on to the next stage, done at once
// (succeeded or failed, nothing to undo), or failed through the epilogue
// that forgets the registry entry and puts a backup back.
enum class stage_end { go_on, done_ok, done_failed, undo_and_fail };

// What one copy_internal call knows: its arguments, then what the stages
// find out and hand on to each other.
struct copy_state {
    const char *src_name;
    const char *dst_name;  // as messages name it
    const cp_options *x;
    // Where the regular-file path acts on the destination: DST_BASE relative
    // to DST_DIR_FD (AT_FDCWD and DST_NAME without a target).
    int dst_dir_fd = AT_FDCWD;
    const char *dst_base = nullptr;
    copy_target *target = nullptr;
    // Written aside (writes_aside): an existing destination stays at its
    // name, and the new file is made beside it.
    bool aside = false;
    copy_level level;
    bool *first_dir_created;
    bool *copy_into_self;
    bool *rename_succeeded;  // may be null
    bool new_dst;

    struct stat src_sb {};
    mode_t src_mode = 0;
    bool dereference = false;

    struct stat dst_sb {};
    // Whether DST_SB came from a no-follow examination, or such an
    // examination found nothing.
    bool have_dst_lstat = false;
    bool dst_lstat_absent = false;

    kept_file backup {};  // the old file, when BACKUP.held
    int backup_note = -1;  // the depth of its note for a fatal signal, or -1
    const char *earlier_file = nullptr;

    mode_t dst_mode_bits = 0;
    mode_t omitted_permissions = 0;
    // The mode to put back at the end, and whether to.
    mode_t dst_mode = 0;
    bool restore_dst_mode = false;
    bool delayed_ok = true;
    bool copied_as_regular = false;
    bool dest_is_symlink = false;
    // Whether copy_reg made the file now at the name, and its status (st_ino
    // 0 when copy_reg could not take it).
    bool created_dst = false;
    struct stat created_sb {};
    // The source, opened before an existing destination is moved or removed,
    // or before it was examined, until it is handed to copy_reg.  Whether
    // SRC_SB is that descriptor's status, and whether it is a FIFO still to
    // wait for its writer.
    unique_fd source_desc {};
    bool source_examined_open = false;
    bool source_awaits_writer = false;
    // The destination, when it was made before it was looked up
    // (creation_hint), until it is handed to copy_reg.
    unique_fd made_first {};
    int made_first_note = -1;
};

// The destination relative to S.dst_dir_fd.
inline const char *dst_at(const copy_state &s)
{
    return s.dst_base ? s.dst_base : s.dst_name;
}

inline const char *backup_made(const copy_state &s)
{
    return s.backup.held ? s.backup.name.c_str() : nullptr;
}

// The branches for other option values and file types, in copy-branches.cpp.
// The stage steps end as their stage_end says; the creators report their
// failure and return false.

// Update mode: an existing destination that is not older stays.
stage_end skip_if_up_to_date(copy_state &s);
// Move mode: whether the existing destination stays or only the source goes.
stage_end abandon_or_drop_source(copy_state &s, bool unlink_src);
// A hard link to the copy already made of the same source, if any.
stage_end link_to_earlier_destination(copy_state &s);
// Move mode: the rename, or the clearing of the destination for a copy.
stage_end move_by_rename(copy_state &s);
bool copy_directory(copy_state &s);
bool link_to_source(copy_state &s);
bool make_fifo(const copy_state &s);
bool make_special_file(const copy_state &s);
bool copy_symlink(copy_state &s);
// The attributes of a destination that copy_reg did not make: the delayed
// result, or false when an attribute step must fail the call.
[[nodiscard]] bool set_attributes(copy_state &s);

}  // namespace fieldkit
