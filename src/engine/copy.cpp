// Copying one source onto one destination name: examining both, the
// same-file and overwrite rules, backups, routing by file type, and undoing
// a backup when the copy fails.  The branches for other option values and
// file types are in copy-branches.cpp.
//
// Assertions here guard programming errors in the callers, so they stay
// checked in optimised builds as well.
#undef NDEBUG
#include <cassert>

#include "copy-internal.h"
#include "cp-hash.h"
#include "deferred-close.h"
#include "dirname.h"
#include "error.h"
#include "output.h"
#include "file-id.h"
#include "file-set.h"
#include "open-safer.h"
#include "quotearg.h"
#include "rename.h"
#include "selinux.h"
#include "signal-undo.h"
#include "unique-fd.h"
#include "xalloc.h"
#include "yesno.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace fieldkit {

namespace {

// "." or "..", alone or followed by a slash, as last_component returns them.
bool dot_or_dotdot(const char *base)
{
    if (base[0] != '.')
        return false;
    size_t i = base[1] == '.' ? 2 : 1;
    return base[i] == '\0' || base[i] == '/';
}

}  // namespace

bool copy(const char *src_name, const char *dst_name, bool dest_known_absent,
          const cp_options *x, bool *into_itself, bool *source_disposed, copy_target *target)
{
    assert(valid_options(x));

    copy_level operand{
        .top_src_name = src_name,
        .top_dst_name = dst_name,
        .command_line_arg = true,
        .parent_device = 0,
        .ancestors = nullptr,
    };
    bool first_dir_created = false;
    return copy_internal(src_name, dst_name, dest_known_absent, operand, x, &first_dir_created,
                         into_itself, source_disposed, target);
}

bool copy(const char *src_name, const char *dst_name, const cp_options *x, copy_target &target)
{
    assert(!x->recurse_directories && !x->move_mode);
    const bool dest_known_absent = false;
    bool into_itself = false;
    return copy(src_name, dst_name, dest_known_absent, x, &into_itself, nullptr, &target);
}

void emit_verbose(const char *src, const char *dst, const char *backup_dst_name)
{
    out_printf("%s -> %s", quote_n(0, src), quote_n(1, dst));
    // Slot 0 again: only once the names above are printed.
    if (backup_dst_name != nullptr)
        out_printf(" (backup: %s)", quote(backup_dst_name));
    out_printf("\n");
}

bool should_dereference(const cp_options *x, bool command_line_arg)
{
    return x->follow_mode == FOLLOW_ALWAYS
           || (x->follow_mode == FOLLOW_COMMAND_LINE && command_line_arg);
}


namespace {

stage_end result_of(bool ok)
{
    return ok ? stage_end::done_ok : stage_end::done_failed;
}

// Whether create_by_type sends the source to copy_reg.
bool routed_to_copy_reg(const cp_options *x, mode_t mode)
{
    return !S_ISDIR(mode) && !x->symbolic_link
           && !(x->hard_link && !(S_ISLNK(mode) && x->follow_mode == FOLLOW_NEVER))
           && (S_ISREG(mode) || (x->specials_as_regular && !S_ISLNK(mode)));
}

void choose_destination_mode(copy_state &s)
{
    const cp_options *x = s.x;
    s.dst_mode_bits = (x->force_mode ? x->forced_mode : s.src_mode) & chmod_mode_bits;
    // Bits withheld while the file is being made: a copy that will get another
    // owner is nobody else's meanwhile, and a new directory is nobody else's
    // to write into before its entries are in place.
    s.omitted_permissions = s.dst_mode_bits & (x->preserve_owner        ? S_IRWXG | S_IRWXO
                                               : S_ISDIR(s.src_mode) ? S_IWGRP | S_IWOTH
                                                                     : 0);
}

// Stage 1: the source.

// Whether a source named on the command line is opened before it is
// examined: where every file but a directory is copied by its content into
// a fresh file, and the name is followed anyway.
bool opens_source_first(const copy_state &s)
{
    const cp_options *x = s.x;
    return s.level.command_line_arg && x->follow_mode != FOLLOW_NEVER && x->specials_as_regular
           && !x->move_mode && !x->symbolic_link && !x->hard_link && !x->recurse_directories;
}

// Opens the source and examines it through the descriptor: its name is
// looked up once, and the file examined is the file that will be read.  The
// open does not wait (O_NONBLOCK) and takes no terminal; reads of what is
// not a regular file then block as usual, and a FIFO waits for its writer
// later, where a blocking open would have (await_writer).  A directory is
// examined only.  False, with nothing kept, where the name cannot be opened
// so: it is then examined by name as before, for the same messages in the
// same order.
bool examined_open(copy_state &s)
{
    // Closed unless kept: read-only, and nothing was read.
    unique_fd fd(open_safer(s.src_name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return false;
    bool ok = fstat(fd.get(), &s.src_sb) == 0;
    bool keep = ok && !S_ISDIR(s.src_sb.st_mode)
                && (S_ISREG(s.src_sb.st_mode) || fcntl(fd.get(), F_SETFL, O_RDONLY) == 0);
    if (!keep)
        return ok && S_ISDIR(s.src_sb.st_mode);
    s.source_desc = std::move(fd);
    s.source_examined_open = true;
    s.source_awaits_writer = S_ISFIFO(s.src_sb.st_mode);
    return true;
}

stage_end examine_source(copy_state &s)
{
    const cp_options *x = s.x;
    if (x->move_mode && s.rename_succeeded != nullptr)
        *s.rename_succeeded = false;
    *s.copy_into_self = false;

    int stat_status = opens_source_first(s) && examined_open(s) ? 0
                      : x->follow_mode == FOLLOW_NEVER          ? lstat(s.src_name, &s.src_sb)
                                                                : stat(s.src_name, &s.src_sb);
    if (stat_status != 0) {
        error(0, errno, "cannot stat %s", quote(s.src_name));
        return stage_end::done_failed;
    }
    s.src_mode = s.src_sb.st_mode;

    if (S_ISDIR(s.src_mode) && !x->recurse_directories) {
        error(0, 0, "omitting directory %s", quote(s.src_name));
        return stage_end::done_failed;
    }

    if (s.level.command_line_arg) {
        if (!S_ISDIR(s.src_mode) && x->backup_type == BACKUP_NONE
            && seen_file(x->seen_sources, s.src_name, &s.src_sb)) {
            error(0, 0, "warning: source file %s specified more than once", quote(s.src_name));
            return stage_end::done_ok;
        }
        record_file(x->seen_sources, s.src_name, &s.src_sb);
    }

    s.dereference = should_dereference(x, s.level.command_line_arg);
    return stage_end::go_on;
}

// Stage 2: an existing destination.

// Whether the destination may be made before it is looked up at all: a
// regular file that copy_reg writes, with its source open already (so that
// nothing fails between the making and the copy), where no step between
// them acts on the name (a link to an earlier copy, a security context).
bool made_without_lookup_ok(const copy_state &s)
{
    const cp_options *x = s.x;
    return s.source_examined_open && S_ISREG(s.src_mode) && routed_to_copy_reg(x, s.src_mode)
           && !x->move_mode && !x->preserve_hard_links && !x->preserve_security_context
           && !x->set_security_context;
}

// Whether the destination is created at its name before it is looked up:
// while the run's destinations have been missing (creation_hint).
bool creates_first(const copy_state &s)
{
    constexpr int existing_in_a_row = 4;
    const creation_hint *hint = s.x->creation;
    return !s.aside && made_without_lookup_ok(s)
           && (hint == nullptr
               || hint->found_existing.load(std::memory_order_relaxed) < existing_in_a_row);
}

void note_destination_found(const copy_state &s, bool existing)
{
    if (s.x->creation != nullptr)
        note_destination_found(s.x->creation, existing);
}

// Makes the destination by the exclusive create at its name, with the mode
// copy_reg would give it, and notes it for a fatal signal to remove.  False,
// with nothing made, when the create fails: the destination is then
// examined as ever, and one that is missing after all is created, and its
// failure reported, by copy_reg.
bool made_before_lookup(copy_state &s)
{
    if (!creates_first(s))
        return false;
    choose_destination_mode(s);
    mode_t mode = s.dst_mode_bits & 0777 & ~s.omitted_permissions;
    s.made_first.reset(
        fd_safer(openat(s.dst_dir_fd, dst_at(s), O_WRONLY | O_CREAT | O_EXCL, mode)));
    if (!s.made_first) {
        note_destination_found(s, errno == EEXIST);
        return false;
    }
    note_destination_found(s, false);
    s.made_first_note =
        undo_add({.kind = undo_kind::remove_file, .dir_fd = s.dst_dir_fd, .a = dst_at(s)});
    // Nothing was there, not even a symbolic link.
    s.dst_lstat_absent = true;
    s.new_dst = true;
    return true;
}

// Whether the destination, to be written aside without a name, is taken
// for absent without a lookup (copy_target::may_assume_absent): the run's
// destinations have been new, and a copy wasted on one that is there after
// all is small.
bool assumes_absent(const copy_state &s)
{
    constexpr off_t small_source = off_t(1) << 20;
    const creation_hint *hint = s.x->creation;
    return s.aside && s.target->may_assume_absent && s.target->unnamed_ok
           && made_without_lookup_ok(s) && s.src_sb.st_size <= small_source && hint != nullptr
           && hint->found_existing.load(std::memory_order_relaxed) == 0;
}

// A destination found missing sets new_dst and ends stage 2.
stage_end examine_destination(copy_state &s)
{
    if (made_before_lookup(s))
        return stage_end::go_on;
    if (assumes_absent(s)) {
        s.target->assumed_absent = true;
        s.dst_lstat_absent = true;
        s.new_dst = true;
        return stage_end::go_on;
    }
    const cp_options *x = s.x;
    // Following a destination link is safe only when it is written in place.
    bool use_stat = (S_ISREG(s.src_mode)
                     || (x->specials_as_regular && !S_ISDIR(s.src_mode) && !S_ISLNK(s.src_mode)))
                    && !(x->move_mode || x->symbolic_link || x->hard_link
                         || x->backup_type != BACKUP_NONE || x->remove_dest_first || s.aside);
    int dst_status =
        fstatat(s.dst_dir_fd, dst_at(s), &s.dst_sb, use_stat ? 0 : AT_SYMLINK_NOFOLLOW);
    if (dst_status == 0) {
        s.have_dst_lstat = !use_stat;
        return stage_end::go_on;
    }
    if (errno != ENOENT) {
        error(0, errno, "cannot stat %s", quote(s.dst_name));
        return stage_end::done_failed;
    }
    note_destination_found(s, false);
    s.dst_lstat_absent = !use_stat;
    s.new_dst = true;
    return stage_end::go_on;
}

// Skipping is a success: the destination is left as it is.
stage_end ask_before_overwrite(const copy_state &s)
{
    if (S_ISDIR(s.src_mode))
        return stage_end::go_on;
    if (s.x->prompt_mode == PROMPT_SKIP)
        return stage_end::done_ok;
    if (s.x->prompt_mode != PROMPT_ASK)
        return stage_end::go_on;
    overwrite_prompt(s.dst_name, &s.dst_sb);
    return yesno() ? stage_end::go_on : stage_end::done_ok;
}

// False after reporting why the destination may not be replaced.
bool replacement_allowed(const copy_state &s)
{
    const cp_options *x = s.x;
    bool src_is_dir = S_ISDIR(s.src_mode);
    bool dst_is_dir = S_ISDIR(s.dst_sb.st_mode);
    if (!dst_is_dir) {
        if (src_is_dir && (!x->move_mode || x->backup_type == BACKUP_NONE)) {
            error(0, 0, "cannot overwrite non-directory %s with directory %s",
                  quote_n(0, s.dst_name), quote_n(1, s.src_name));
            return false;
        }
        // A numbered backup keeps the earlier copy, so only then may a
        // file made by this run be replaced.
        if (s.level.command_line_arg && x->backup_type != BACKUP_NUMBERED
            && seen_file(x->created_dests, s.dst_name, &s.dst_sb)) {
            error(0, 0, "will not overwrite just-created %s with %s", quote_n(0, s.dst_name),
                  quote_n(1, s.src_name));
            return false;
        }
    }

    if (!src_is_dir && dst_is_dir && (!x->move_mode || x->backup_type == BACKUP_NONE)) {
        error(0, 0, "cannot overwrite directory %s with non-directory", quote(s.dst_name));
        return false;
    }

    if (x->move_mode && src_is_dir && !dst_is_dir && x->backup_type == BACKUP_NONE) {
        error(0, 0, "cannot move directory onto non-directory: %s -> %s",
              quote_n(0, s.src_name), quote_n(1, s.dst_name));
        return false;
    }
    return true;
}

// A FIFO opened without waiting waits here for a writer to come, and to
// write or leave, as the blocking open it stands for would have.
void await_writer(copy_state &s)
{
    if (!s.source_awaits_writer)
        return;
    s.source_awaits_writer = false;
    struct pollfd source{s.source_desc.get(), POLLIN, 0};
    while (poll(&source, 1, -1) < 0 && errno == EINTR)
        continue;
}

// An existing destination goes only once the source is open: a source that
// cannot be read leaves the destination, and any backup, as they were.
// False after reporting.
bool open_source_before_replacing(copy_state &s)
{
    if (s.x->move_mode || !routed_to_copy_reg(s.x, s.src_mode))
        return true;
    if (s.source_desc) {
        await_writer(s);
        return true;
    }
    s.source_desc.reset(open_source(s.src_name, s.x));
    return bool(s.source_desc);
}

// Whether the backup PLAN spares the source: false after reporting that
// it would destroy it.
bool backup_spares_source(const copy_state &s, const kept_file &plan)
{
    if (plan.name != s.src_name)
        return true;
    if (s.x->move_mode)
        error(0, 0, "backing up %s would destroy source;  %s not moved", quote_n(0, s.dst_name),
              quote_n(1, s.src_name));
    else
        error(0, 0, "backing up %s would destroy source;  %s not copied", quote_n(0, s.dst_name),
              quote_n(1, s.src_name));
    return false;
}

// Written aside, the new file replaces an existing destination later: the
// backup it is then due (when BACKUP_DUE) is only planned, for the caller,
// and only the source is opened now.
stage_end keep_destination(copy_state &s, bool backup_due)
{
    if (backup_due) {
        kept_file plan = plan_backup(s.dst_dir_fd, s.dst_name, dst_at(s), backup_method_of(s.x));
        if (!backup_spares_source(s, plan))
            return stage_end::done_failed;
        s.target->backup = std::move(plan);
    }
    if (!open_source_before_replacing(s))
        return stage_end::done_failed;
    s.new_dst = true;
    return stage_end::go_on;
}

// Notes, for a fatal signal, how the old file comes back from where
// set_destination_aside puts it.  The note's depth.
int note_moved_aside(const copy_state &s)
{
    const kept_file &k = s.backup;
    if (k.is_destination)
        return undo_depth();
    return undo_add({.kind = undo_kind::rename_back,
                     .dir_fd = s.dst_dir_fd,
                     .a = k.aside.empty() ? k.at.c_str() : k.aside.c_str(),
                     .b = dst_at(s)});
}

stage_end back_up_destination(copy_state &s)
{
    const cp_options *x = s.x;
    kept_file plan = plan_backup(s.dst_dir_fd, s.dst_name, dst_at(s), backup_method_of(x));
    if (!backup_spares_source(s, plan))
        return stage_end::done_failed;
    if (!open_source_before_replacing(s))
        return stage_end::done_failed;
    s.backup = std::move(plan);
    // Noted before the move: should a signal end the run, the old file goes
    // back to its name (a move that never happened leaves nothing to move).
    int note = note_moved_aside(s);
    int moved = set_destination_aside(s.dst_dir_fd, &s.backup);
    int move_errno = errno;
    // The name it went to may have moved on past a taken one.
    undo_drop(note);
    if (moved == 0) {
        s.backup_note = note_moved_aside(s);
    } else if (move_errno != ENOENT) {
        error(0, move_errno, "cannot backup %s", quote(s.dst_name));
        return stage_end::done_failed;
    }
    // ENOENT: the destination vanished meanwhile, and nothing is kept.
    s.new_dst = true;
    return stage_end::go_on;
}

stage_end remove_destination(copy_state &s)
{
    if (!open_source_before_replacing(s))
        return stage_end::done_failed;
    // Where removals wait for the freeing, it overlaps with what follows.
    if (unlink_deferring(s.dst_dir_fd, dst_at(s)) != 0 && errno != ENOENT) {
        error(0, errno, "cannot remove %s", quote(s.dst_name));
        return stage_end::done_failed;
    }
    s.new_dst = true;
    if (s.x->verbose)
        out_printf("removed %s\n", quote(s.dst_name));
    return stage_end::go_on;
}

stage_end back_up_or_remove(copy_state &s)
{
    const cp_options *x = s.x;
    bool dst_is_dir = S_ISDIR(s.dst_sb.st_mode);
    bool backup_due = x->backup_type != BACKUP_NONE && !dot_or_dotdot(last_component(s.src_name))
                      && (x->move_mode || !dst_is_dir);
    if (s.aside && (backup_due || !dst_is_dir))
        return keep_destination(s, backup_due);
    if (backup_due)
        return back_up_destination(s);
    if (!dst_is_dir && !x->move_mode
        && (x->remove_dest_first || (x->preserve_hard_links && 1 < s.dst_sb.st_nlink)
            || (x->follow_mode == FOLLOW_NEVER && !S_ISREG(s.src_mode))))
        return remove_destination(s);
    return stage_end::go_on;
}

stage_end handle_existing_destination(copy_state &s)
{
    stage_end end = examine_destination(s);
    if (end != stage_end::go_on || s.new_dst)
        return end;
    if (s.aside)
        s.target->dest_existed = true;

    bool return_now = false;
    bool unlink_src = false;
    if (!same_file_ok(s.src_name, &s.src_sb, s.dst_name, &s.dst_sb, s.x, &return_now,
                      &unlink_src)) {
        error(0, 0, "%s and %s are the same file", quote_n(0, s.src_name),
              quote_n(1, s.dst_name));
        return stage_end::done_failed;
    }

    if (s.x->only_if_newer && !S_ISDIR(s.src_mode)) {
        end = skip_if_up_to_date(s);
        if (end != stage_end::go_on)
            return end;
    }

    end = s.x->move_mode ? abandon_or_drop_source(s, unlink_src) : ask_before_overwrite(s);
    if (end != stage_end::go_on)
        return end;

    if (return_now)
        return stage_end::done_ok;
    if (!replacement_allowed(s))
        return stage_end::done_failed;
    return back_up_or_remove(s);
}

// Stage 3: checks common to new and existing destinations, and the report.

// Writing through a symbolic link that this run made would reach a file of
// another operand.
bool through_just_created_symlink(const copy_state &s)
{
    const cp_options *x = s.x;
    if (!s.level.command_line_arg || x->created_dests == nullptr || x->move_mode
        || x->backup_type != BACKUP_NONE)
        return false;

    struct stat tmp_sb;
    const struct stat *dst_lstat_sb = nullptr;
    // A no-follow examination that found nothing needs no second look.
    if (s.have_dst_lstat)
        dst_lstat_sb = &s.dst_sb;
    else if (!s.dst_lstat_absent
             && fstatat(s.dst_dir_fd, dst_at(s), &tmp_sb, AT_SYMLINK_NOFOLLOW) == 0)
        dst_lstat_sb = &tmp_sb;
    if (dst_lstat_sb == nullptr || !S_ISLNK(dst_lstat_sb->st_mode)
        || !seen_file(x->created_dests, s.dst_name, dst_lstat_sb))
        return false;

    error(0, 0, "will not copy %s through just-created symlink %s", quote_n(0, s.src_name),
          quote_n(1, s.dst_name));
    return true;
}

// The backup a verbose line names: the one made, or, written aside, the one
// planned for the caller.
const char *backup_named(const copy_state &s)
{
    if (!s.aside)
        return backup_made(s);
    const std::string &planned = s.target->backup.name;
    return planned.empty() ? nullptr : planned.c_str();
}

stage_end check_and_report(copy_state &s)
{
    if (through_just_created_symlink(s))
        return stage_end::done_failed;

    // Reported before the data moves, so a copy that then fails is named too.
    if (s.x->verbose && !S_ISDIR(s.src_mode))
        emit_verbose(s.src_name, s.dst_name, backup_named(s));

    stage_end end = link_to_earlier_destination(s);
    if (end != stage_end::go_on)
        return end;

    if (s.x->move_mode) {
        end = move_by_rename(s);
        if (end != stage_end::go_on)
            return end;
    }

    choose_destination_mode(s);
    // A failure here has changed nothing that the epilogue could undo.
    if (!set_process_security_ctx(s.src_name, s.dst_name, s.src_mode, s.new_dst, s.x))
        return stage_end::done_failed;
    return stage_end::go_on;
}

// Stage 4: creating the destination.  Each creator reports its failure and
// returns false.

// With the old file kept aside and the new one made at the name, one note
// takes the place of the two: the old file goes back over the new one while
// the name holds this run's file.  Once the old file has taken its backup
// name for good (a simple backup committed), there is nothing to move back,
// and the finished placement stays.
void note_old_back_over_new(copy_state &s)
{
    const kept_file &k = s.backup;
    if (s.backup_note < 0 || !s.created_dst || s.created_sb.st_ino == 0)
        return;
    undo_drop(s.backup_note);
    s.backup_note = undo_add({.kind = undo_kind::rename_back_over,
                              .dir_fd = s.dst_dir_fd,
                              .a = k.aside.empty() ? k.at.c_str() : k.aside.c_str(),
                              .b = dst_at(s),
                              .dev = s.created_sb.st_dev,
                              .ino = s.created_sb.st_ino});
}

bool copy_regular(copy_state &s)
{
    s.copied_as_regular = true;
    await_writer(s);
    opened_source source{s.source_desc.release(), s.source_examined_open};
    mode_t dst_mode = s.dst_mode_bits & 0777;
    made_destination made{s.made_first.release(), s.made_first_note,
                          dst_mode & ~s.omitted_permissions};
    bool ok = copy_reg(s.src_name, s.dst_name, s.x, dst_mode, s.omitted_permissions, &s.new_dst,
                       &s.src_sb, &s.created_sb, &s.created_dst, source, s.target, made);
    if (ok && s.backup.held)
        note_old_back_over_new(s);
    return ok;
}

bool create_by_type(copy_state &s)
{
    const cp_options *x = s.x;
    mode_t mode = s.src_mode;
    if (S_ISDIR(mode))
        return copy_directory(s);
    if (x->symbolic_link)
        return link_to_source(s);
    if (x->hard_link && !(S_ISLNK(mode) && x->follow_mode == FOLLOW_NEVER))
        return create_hard_link(s.src_name, s.dst_name, {.dereference = s.dereference});
    if (routed_to_copy_reg(x, mode))
        return copy_regular(s);
    if (S_ISFIFO(mode))
        return make_fifo(s);
    if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISSOCK(mode))
        return make_special_file(s);
    if (S_ISLNK(mode))
        return copy_symlink(s);
    error(0, 0, "%s has unknown file type", quote(s.src_name));
    return false;
}

stage_end create_destination(copy_state &s)
{
    return create_by_type(s) ? stage_end::go_on : stage_end::undo_and_fail;
}

// Stage 5: success, and the attributes of destinations that neither share
// the source's (hard links) nor got them from copy_reg.

stage_end finish_created_destination(copy_state &s)
{
    const cp_options *x = s.x;
    if (!s.new_dst && !x->specials_as_regular
        && (x->preserve_security_context || x->set_security_context)) {
        if (!set_file_security_ctx(s.dst_name, {.process_local = x->preserve_security_context}, x)
            && x->strict_preserve_context)
            return stage_end::undo_and_fail;
    }

    if (s.level.command_line_arg && x->created_dests != nullptr) {
        // The file copy_reg made is known by its descriptor's status; any
        // other is examined at the name.
        struct stat sb;
        if (s.created_dst && s.created_sb.st_ino != 0)
            record_file(x->created_dests, s.dst_name, &s.created_sb);
        else if (fstatat(s.dst_dir_fd, dst_at(s), &sb, AT_SYMLINK_NOFOLLOW) == 0)
            record_file(x->created_dests, s.dst_name, &sb);
    }

    // Hard links share the source's attributes, and regular copies set their
    // own in copy_reg.
    if (x->hard_link && !S_ISDIR(s.src_mode)
        && !(S_ISLNK(s.src_mode) && x->follow_mode == FOLLOW_NEVER))
        return result_of(s.delayed_ok);
    if (s.copied_as_regular)
        return result_of(s.delayed_ok);
    return result_of(set_attributes(s));
}

// Whether the name DST_AT in DIR_FD still holds OURS, the file this run
// made there (st_ino 0: its status was not taken; it was made exclusively a
// moment ago, and the name is taken to hold it still).
bool still_ours(int dir_fd, const char *dst_at, const struct stat &ours)
{
    if (ours.st_ino == 0)
        return true;
    struct stat now;
    return fstatat(dir_fd, dst_at, &now, AT_SYMLINK_NOFOLLOW) == 0
           && file_id_of(now) == file_id_of(ours);
}

// Takes back what a copy that failed made at DST_AT (relative to DIR_FD): the
// old file BACKUP, when one is held, goes back under its name, over this
// run's file (CREATED, status OURS) while the name still holds that, else
// only onto a free name; without one, this run's file is removed, so that no
// partial copy stays.  An old file that cannot go back keeps its backup name.
void take_back(const char *dst_name, int dir_fd, const char *dst_at, kept_file &backup,
               bool created, const struct stat &ours, bool verbose)
{
    bool ours_there = created && still_ours(dir_fd, dst_at, ours);
    if (backup.held) {
        if (restore_backup(dir_fd, &backup, ours_there) == 0) {
            if (verbose)
                out_printf("%s -> %s (unbackup)\n", quote_n(0, backup.name.c_str()),
                            quote_n(1, dst_name));
            return;
        }
        error(0, errno, "cannot un-backup %s", quote(dst_name));
        (void) commit_backup(dir_fd, &backup);  // at least under its backup name
    }
    if (ours_there && unlinkat(dir_fd, dst_at, 0) != 0 && errno != ENOENT)
        error(0, errno, "cannot remove %s", quote(dst_name));
}

// A destination made before it was looked up that no copy wrote into (a
// step in between ended the call) is removed again, while the name holds it.
void remove_unwritten_destination(copy_state &s)
{
    if (!s.made_first)
        return;
    struct stat ours;
    if (fstat(s.made_first.get(), &ours) == 0 && still_ours(s.dst_dir_fd, dst_at(s), ours))
        (void) unlinkat(s.dst_dir_fd, dst_at(s), 0);  // empty, and never reported as made
    s.made_first.reset();  // nothing was written through it
    undo_drop(s.made_first_note);
}

// Stage 6: the failure epilogue of the creation steps.  Forgets the registry
// entry of a destination that was not made.  Always false.
bool undo_failed_copy(const copy_state &s)
{
    const cp_options *x = s.x;
    if (x->preserve_security_context)
        restore_default_fscreatecon_or_die();
    if (s.earlier_file == nullptr)
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
    return false;
}

// The old file after the call: handed over to a caller that keeps it,
// kept under its backup name after a success, or taken back, with this
// run's file, after a failure.  False when the call failed, or when the old
// file could not take its name (reported, and the copy taken back).
bool end_backup(copy_state &s, bool ok)
{
    const cp_options *x = s.x;
    bool made = s.copied_as_regular && s.created_dst;
    if (!ok && s.aside) {
        // Written aside: only the file made under a temporary name goes.
        const std::string &tmp = s.target->created_name;
        if (made && !tmp.empty() && still_ours(s.dst_dir_fd, tmp.c_str(), s.created_sb))
            (void) unlinkat(s.dst_dir_fd, tmp.c_str(), 0);  // after a reported failure
        return false;
    }
    if (!ok) {
        if (s.backup.held || made)
            take_back(s.dst_name, s.dst_dir_fd, dst_at(s), s.backup, made, s.created_sb,
                      x->verbose);
        return false;
    }
    if (!s.backup.held)
        return true;
    if (s.target && s.target->holds_backup) {
        s.target->backup = std::move(s.backup);
        return true;
    }
    if (commit_backup(s.dst_dir_fd, &s.backup) == 0)
        return true;
    error(0, errno, "cannot backup %s", quote(s.dst_name));
    take_back(s.dst_name, s.dst_dir_fd, dst_at(s), s.backup, s.created_dst, s.created_sb,
              x->verbose);
    return false;
}

}  // namespace

bool copy_internal(const char *src_name, const char *dst_name, bool new_dst,
                   const copy_level &level, const cp_options *x, bool *first_dir_created,
                   bool *copy_into_self, bool *rename_succeeded, copy_target *target)
{
    copy_state s{
        .src_name = src_name,
        .dst_name = dst_name,
        .x = x,
        .level = level,
        .first_dir_created = first_dir_created,
        .copy_into_self = copy_into_self,
        .rename_succeeded = rename_succeeded,
        .new_dst = new_dst,
    };
    s.target = target;
    s.aside = writes_aside(target);
    if (target) {
        s.dst_dir_fd = target->dir_fd;
        s.dst_base = target->base;
        target->dest_fd = -1;
    }

    // What this call notes for a fatal signal is dropped when it fails, and
    // otherwise left to a caller that goes on with the file.
    int undo_mark = undo_depth();
    stage_end end = examine_source(s);
    if (end == stage_end::go_on && !s.new_dst)
        end = handle_existing_destination(s);
    if (end == stage_end::go_on)
        end = check_and_report(s);
    if (end == stage_end::go_on)
        end = create_destination(s);
    if (end == stage_end::go_on)
        end = finish_created_destination(s);

    assert(end != stage_end::go_on);
    remove_unwritten_destination(s);
    // A source opened for a copy that never began was only read-only; it
    // goes before anything is taken back.
    s.source_desc.reset();
    // A copy that did not succeed hands no descriptor back; its failure was
    // reported already.
    if (end != stage_end::done_ok && target)
        unique_fd(std::exchange(target->dest_fd, -1)).reset();
    if (end == stage_end::undo_and_fail)
        undo_failed_copy(s);
    bool ok = end_backup(s, end == stage_end::done_ok);
    if (!ok || !target)
        undo_drop(undo_mark);
    return ok;
}

bool keep_backup(const char *dst_name, copy_target &target, const cp_options *x)
{
    if (!target.backup.held || commit_backup(target.dir_fd, &target.backup) == 0)
        return true;
    error(0, errno, "cannot backup %s", quote(dst_name));
    take_back_copy(dst_name, target, target.dest_sb, x);
    return false;
}

void take_back_copy(const char *dst_name, copy_target &target, const struct stat &ours,
                    const cp_options *x)
{
    const char *dst_at = target.base ? target.base : dst_name;
    take_back(dst_name, target.dir_fd, dst_at, target.backup, true, ours, x->verbose);
}

}  // namespace fieldkit
