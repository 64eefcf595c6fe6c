// Copying one source onto one destination name: examining both, the
// same-file and overwrite rules, backups, routing by file type, and undoing
// a backup when the copy fails.
//
// Assertions here guard programming errors in the callers, so they stay
// checked in optimised builds as well.
#undef NDEBUG
#include <cassert>

#include "copy-internal.h"
#include "areadlink.h"
#include "cp-hash.h"
#include "dirname.h"
#include "error.h"
#include "file-set.h"
#include "filenamecat.h"
#include "linkat.h"
#include "mknod.h"
#include "qcopy-acl.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "rename.h"
#include "same.h"
#include "savedir.h"
#include "selinux.h"
#include "utimecmp.h"
#include "utimens.h"
#include "xalloc.h"
#include "yesno.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {

namespace {

constexpr mode_t chmod_mode_bits = 07777;
constexpr mode_t special_mode_bits = S_ISUID | S_ISGID | S_ISVTX;

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Renames FROM to TO unless TO exists (EEXIST then).  Where the file system
// cannot refuse atomically, a plain rename is made once TO is seen absent.
int rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    struct stat sb;
    if (lstat(to, &sb) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rpl_rename(from, to);
}

// Moves DST_NAME to its backup name *BACKUP.  A numbered name comes from a
// reading of the directory, so another run may have taken it since: it is
// never replaced, and the next free number is looked up again.
int move_to_backup(const char *dst_name, std::string *backup, backup_type type)
{
    bool numbered = type == BACKUP_NUMBERED
                    || (type == BACKUP_EXISTING
                        && *backup != std::string(dst_name) + simple_backup_suffix);
    if (!numbered)
        return rpl_rename(dst_name, backup->c_str());
    while (rename_noreplace(dst_name, backup->c_str()) != 0) {
        if (errno != EEXIST)
            return -1;
        unique_cstr next(find_backup_file_name(dst_name, type));
        *backup = next.get();
    }
    return 0;
}

// "." or "..", alone or followed by a slash, as last_component returns them.
bool dot_or_dotdot(const char *base)
{
    if (base[0] != '.')
        return false;
    size_t i = base[1] == '.' ? 2 : 1;
    return base[i] == '\0' || base[i] == '/';
}

}  // namespace

const char *top_level_src_name;
const char *top_level_dst_name;

bool copy(const char *src_name, const char *dst_name, bool dest_known_absent,
          const cp_options *x, bool *into_itself, bool *source_disposed)
{
    assert(valid_options(x));

    top_level_src_name = src_name;
    top_level_dst_name = dst_name;

    bool first_dir_created = false;
    return copy_internal(src_name, dst_name, dest_known_absent, 0, nullptr, x, true,
                         &first_dir_created, into_itself, source_disposed);
}

void emit_verbose(const char *src, const char *dst, const char *backup_dst_name)
{
    std::printf("%s -> %s", quote_n(0, src), quote_n(1, dst));
    if (backup_dst_name != nullptr)
        std::printf(" (backup: %s)", quote(backup_dst_name));
    std::putchar('\n');
}

bool should_dereference(const cp_options *x, bool command_line_arg)
{
    return x->follow_mode == FOLLOW_ALWAYS
           || (x->follow_mode == FOLLOW_COMMAND_LINE && command_line_arg);
}

bool create_hard_link(const char *src_name, const char *dst_name, bool replace, bool verbose,
                      bool dereference)
{
    int flag = dereference ? AT_SYMLINK_FOLLOW : 0;
    int status = rpl_linkat(AT_FDCWD, src_name, AT_FDCWD, dst_name, flag);
    if (status != 0 && errno == EEXIST && replace) {
        if (unlink(dst_name) != 0) {
            error(0, errno, "cannot remove %s", quote(dst_name));
            return false;
        }
        if (verbose)
            std::printf("removed %s\n", quote(dst_name));
        status = rpl_linkat(AT_FDCWD, src_name, AT_FDCWD, dst_name, flag);
    }
    if (status != 0) {
        error(0, errno, "cannot create hard link %s to %s", quote_n(0, dst_name),
              quote_n(1, src_name));
        return false;
    }
    return true;
}

bool is_ancestor(const struct stat *sb, const dir_list *ancestors)
{
    for (; ancestors != nullptr; ancestors = ancestors->parent)
        if (ancestors->ino == sb->st_ino && ancestors->dev == sb->st_dev)
            return true;
    return false;
}

bool copy_dir(const char *src_name_in, const char *dst_name_in, bool new_dst,
              const struct stat *src_sb, const dir_list *ancestors, const cp_options *x,
              bool *first_dir_created, bool *copy_into_self)
{
    std::vector<std::string> names;
    if (!savedir(src_name_in, names)) {
        error(0, errno, "cannot access %s", quote(src_name_in));
        return false;
    }

    // Entries are never command-line operands.
    cp_options entry_options = *x;
    if (entry_options.follow_mode == FOLLOW_COMMAND_LINE)
        entry_options.follow_mode = FOLLOW_NEVER;

    bool ok = true;
    bool new_first_dir_created = false;
    for (const std::string &name : names) {
        bool local_copy_into_self = false;
        bool first_dir_created_here = *first_dir_created;
        unique_cstr src_name(file_name_concat(src_name_in, name.c_str(), nullptr));
        unique_cstr dst_name(file_name_concat(dst_name_in, name.c_str(), nullptr));

        ok &= copy_internal(src_name.get(), dst_name.get(), new_dst, src_sb->st_dev, ancestors,
                            &entry_options, false, &first_dir_created_here,
                            &local_copy_into_self, nullptr);
        *copy_into_self |= local_copy_into_self;

        // Going on would copy the copy again and again.
        if (local_copy_into_self)
            break;
        new_first_dir_created |= first_dir_created_here;
    }
    *first_dir_created = new_first_dir_created;
    return ok;
}

bool abandon_move(const cp_options *x, const char *dst_name, const struct stat *dst_sb)
{
    assert(x->move_mode);
    if (x->prompt_mode == PROMPT_SKIP)
        return true;
    bool ask = x->prompt_mode == PROMPT_ASK
               || (x->prompt_mode == PROMPT_UNSET && x->input_is_terminal
                   && !writable_destination(dst_name, dst_sb->st_mode));
    if (!ask)
        return false;
    overwrite_prompt(dst_name, dst_sb);
    return !yesno();
}


namespace {

// How a stage leaves copy_internal: on to the next stage, with a result at
// once, or through the failure epilogue that undoes a backup.
enum class stage_end { go_on, return_true, return_false, fail };

// What one copy_internal call knows: its arguments, then what the stages
// find out and hand on to each other.
struct copy_state {
    const char *src_name;
    const char *dst_name;
    const cp_options *x;
    dev_t parent_device;
    const dir_list *ancestors;
    bool command_line_arg;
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

    std::string dst_backup {};
    bool backup_succeeded = false;
    const char *earlier_file = nullptr;

    mode_t dst_mode_bits = 0;
    mode_t omitted_permissions = 0;
    // The mode to put back at the end, and whether to.
    mode_t dst_mode = 0;
    bool restore_dst_mode = false;
    bool delayed_ok = true;
    bool copied_as_regular = false;
    bool dest_is_symlink = false;
    // The file that copy_reg created, if any (st_ino 0 otherwise).
    struct stat created_sb {};
};

stage_end result_of(bool ok)
{
    return ok ? stage_end::return_true : stage_end::return_false;
}

const char *backup_made(const copy_state &s)
{
    return s.backup_succeeded ? s.dst_backup.c_str() : nullptr;
}

// Stage 1: the source.

stage_end examine_source(copy_state &s)
{
    const cp_options *x = s.x;
    if (x->move_mode && s.rename_succeeded != nullptr)
        *s.rename_succeeded = false;
    *s.copy_into_self = false;

    int stat_status = x->follow_mode == FOLLOW_NEVER ? lstat(s.src_name, &s.src_sb)
                                                     : stat(s.src_name, &s.src_sb);
    if (stat_status != 0) {
        error(0, errno, "cannot stat %s", quote(s.src_name));
        return stage_end::return_false;
    }
    s.src_mode = s.src_sb.st_mode;

    if (S_ISDIR(s.src_mode) && !x->recurse_directories) {
        error(0, 0, "omitting directory %s", quote(s.src_name));
        return stage_end::return_false;
    }

    if (s.command_line_arg) {
        if (!S_ISDIR(s.src_mode) && x->backup_type == BACKUP_NONE
            && seen_file(x->seen_sources, s.src_name, &s.src_sb)) {
            error(0, 0, "warning: source file %s specified more than once", quote(s.src_name));
            return stage_end::return_true;
        }
        record_file(x->seen_sources, s.src_name, &s.src_sb);
    }

    s.dereference = should_dereference(x, s.command_line_arg);
    return stage_end::go_on;
}

// Stage 2: an existing destination.

// A destination found missing sets new_dst and ends stage 2.
stage_end examine_destination(copy_state &s)
{
    const cp_options *x = s.x;
    // Following a destination link is safe only when it is written in place.
    bool use_stat =
        (S_ISREG(s.src_mode)
         || (x->specials_as_regular && !S_ISDIR(s.src_mode) && !S_ISLNK(s.src_mode)))
        && !(x->move_mode || x->symbolic_link || x->hard_link || x->backup_type != BACKUP_NONE
             || x->remove_dest_first);
    int dst_status = use_stat ? stat(s.dst_name, &s.dst_sb) : lstat(s.dst_name, &s.dst_sb);
    if (dst_status == 0) {
        s.have_dst_lstat = !use_stat;
        return stage_end::go_on;
    }
    if (errno != ENOENT) {
        error(0, errno, "cannot stat %s", quote(s.dst_name));
        return stage_end::return_false;
    }
    s.dst_lstat_absent = !use_stat;
    s.new_dst = true;
    return stage_end::go_on;
}

stage_end skip_if_up_to_date(copy_state &s)
{
    const cp_options *x = s.x;
    int options = x->preserve_timestamps && !(x->move_mode && s.dst_sb.st_dev == s.src_sb.st_dev)
                      ? UTIMECMP_TRUNCATE_SOURCE
                      : 0;
    if (utimecmp(s.dst_name, &s.dst_sb, &s.src_sb, options) < 0)
        return stage_end::go_on;

    // The destination is up to date; keep hard links among sources.
    if (s.rename_succeeded != nullptr)
        *s.rename_succeeded = true;
    s.earlier_file = remember_copied(s.dst_name, s.src_sb.st_ino, s.src_sb.st_dev);
    if (s.earlier_file != nullptr
        && !create_hard_link(s.earlier_file, s.dst_name, true, x->verbose, s.dereference))
        return stage_end::fail;
    return stage_end::return_true;
}

// A move that leaves the destination alone, or only drops a source that is
// the destination already, is done here.
stage_end abandon_or_drop_source(copy_state &s, bool unlink_src)
{
    bool src_unlinked = false;
    bool abandon = abandon_move(s.x, s.dst_name, &s.dst_sb);
    if (!abandon && unlink_src) {
        if (unlink(s.src_name) != 0) {
            error(0, errno, "cannot remove %s", quote(s.src_name));
            return stage_end::return_false;
        }
        src_unlinked = true;
    }
    if (!abandon && !src_unlinked)
        return stage_end::go_on;

    if (s.rename_succeeded != nullptr)
        *s.rename_succeeded = true;
    if (src_unlinked && s.x->verbose)
        std::printf("removed %s\n", quote(s.src_name));
    return stage_end::return_true;
}

// Skipping is a success: the destination is left as it is.
stage_end ask_before_overwrite(const copy_state &s)
{
    if (S_ISDIR(s.src_mode))
        return stage_end::go_on;
    if (s.x->prompt_mode == PROMPT_SKIP)
        return stage_end::return_true;
    if (s.x->prompt_mode != PROMPT_ASK)
        return stage_end::go_on;
    overwrite_prompt(s.dst_name, &s.dst_sb);
    return yesno() ? stage_end::go_on : stage_end::return_true;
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
        if (s.command_line_arg && x->backup_type != BACKUP_NUMBERED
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

stage_end back_up_destination(copy_state &s)
{
    const cp_options *x = s.x;
    unique_cstr backup(find_backup_file_name(s.dst_name, x->backup_type));
    if (std::strcmp(backup.get(), s.src_name) == 0) {
        if (x->move_mode)
            error(0, 0, "backing up %s would destroy source;  %s not moved",
                  quote_n(0, s.dst_name), quote_n(1, s.src_name));
        else
            error(0, 0, "backing up %s would destroy source;  %s not copied",
                  quote_n(0, s.dst_name), quote_n(1, s.src_name));
        return stage_end::return_false;
    }
    s.dst_backup = backup.get();
    if (move_to_backup(s.dst_name, &s.dst_backup, x->backup_type) == 0) {
        s.backup_succeeded = true;
    } else {
        if (errno != ENOENT) {
            error(0, errno, "cannot backup %s", quote(s.dst_name));
            return stage_end::return_false;
        }
        // The destination vanished meanwhile: nothing is kept.
        s.dst_backup.clear();
    }
    s.new_dst = true;
    return stage_end::go_on;
}

stage_end remove_destination(copy_state &s)
{
    if (unlink(s.dst_name) != 0 && errno != ENOENT) {
        error(0, errno, "cannot remove %s", quote(s.dst_name));
        return stage_end::return_false;
    }
    s.new_dst = true;
    if (s.x->verbose)
        std::printf("removed %s\n", quote(s.dst_name));
    return stage_end::go_on;
}

stage_end back_up_or_remove(copy_state &s)
{
    const cp_options *x = s.x;
    bool dst_is_dir = S_ISDIR(s.dst_sb.st_mode);
    if (x->backup_type != BACKUP_NONE && !dot_or_dotdot(last_component(s.src_name))
        && (x->move_mode || !dst_is_dir))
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

    bool return_now = false;
    bool unlink_src = false;
    if (!same_file_ok(s.src_name, &s.src_sb, s.dst_name, &s.dst_sb, s.x, &return_now,
                      &unlink_src)) {
        error(0, 0, "%s and %s are the same file", quote_n(0, s.src_name),
              quote_n(1, s.dst_name));
        return stage_end::return_false;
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
        return stage_end::return_true;
    if (!replacement_allowed(s))
        return stage_end::return_false;
    return back_up_or_remove(s);
}

// Stage 3: checks common to new and existing destinations, and the report.

// Writing through a symbolic link that this run made would reach a file of
// another operand.
bool through_just_created_symlink(const copy_state &s)
{
    const cp_options *x = s.x;
    if (!s.command_line_arg || x->created_dests == nullptr || x->move_mode
        || x->backup_type != BACKUP_NONE)
        return false;

    struct stat tmp_sb;
    const struct stat *dst_lstat_sb = nullptr;
    // A no-follow examination that found nothing needs no second look.
    if (s.have_dst_lstat)
        dst_lstat_sb = &s.dst_sb;
    else if (!s.dst_lstat_absent && lstat(s.dst_name, &tmp_sb) == 0)
        dst_lstat_sb = &tmp_sb;
    if (dst_lstat_sb == nullptr || !S_ISLNK(dst_lstat_sb->st_mode)
        || !seen_file(x->created_dests, s.dst_name, dst_lstat_sb))
        return false;

    error(0, 0, "will not copy %s through just-created symlink %s", quote_n(0, s.src_name),
          quote_n(1, s.dst_name));
    return true;
}

const char *look_up_earlier_destination(const copy_state &s)
{
    const cp_options *x = s.x;
    const struct stat &sb = s.src_sb;
    if (x->move_mode && sb.st_nlink == 1)
        return src_to_dest_lookup(sb.st_ino, sb.st_dev);
    if (x->preserve_hard_links && !x->hard_link
        && (1 < sb.st_nlink || (s.command_line_arg && x->follow_mode == FOLLOW_COMMAND_LINE)
            || x->follow_mode == FOLLOW_ALWAYS))
        return remember_copied(s.dst_name, sb.st_ino, sb.st_dev);
    if (x->recurse_directories && S_ISDIR(s.src_mode))
        return s.command_line_arg ? remember_copied(s.dst_name, sb.st_ino, sb.st_dev)
                                  : src_to_dest_lookup(sb.st_ino, sb.st_dev);
    return nullptr;
}

stage_end link_to_earlier_destination(copy_state &s)
{
    s.earlier_file = look_up_earlier_destination(s);
    if (s.earlier_file == nullptr)
        return stage_end::go_on;

    if (!S_ISDIR(s.src_mode)) {
        if (!create_hard_link(s.earlier_file, s.dst_name, true, s.x->verbose, s.dereference))
            return stage_end::fail;
        return stage_end::return_true;
    }
    if (same_name(s.src_name, s.earlier_file)) {
        error(0, 0, "cannot copy a directory, %s, into itself, %s",
              quote_n(0, top_level_src_name), quote_n(1, top_level_dst_name));
        *s.copy_into_self = true;
        return stage_end::fail;
    }
    if (s.x->follow_mode != FOLLOW_ALWAYS) {
        error(0, 0, "will not create hard link %s to directory %s", quote_n(0, s.dst_name),
              quote_n(1, s.earlier_file));
        return stage_end::fail;
    }
    // A directory reached again through followed links is copied again.
    return stage_end::go_on;
}

// Across devices the rename cannot work: the destination is cleared and the
// source is copied, for the caller to remove.
stage_end move_by_rename(copy_state &s)
{
    const cp_options *x = s.x;
    if (rpl_rename(s.src_name, s.dst_name) == 0) {
        if (x->verbose && S_ISDIR(s.src_mode))
            emit_verbose(s.src_name, s.dst_name, backup_made(s));
        if (x->set_security_context)
            set_file_security_ctx(s.dst_name, false, true, x);
        if (s.rename_succeeded != nullptr)
            *s.rename_succeeded = true;
        if (s.command_line_arg)
            record_file(x->created_dests, s.dst_name, &s.src_sb);
        return stage_end::return_true;
    }

    // The only rename failure that still counts as done: the caller looks
    // at copy_into_self.
    if (errno == EINVAL) {
        error(0, 0, "cannot move %s to a subdirectory of itself, %s",
              quote_n(0, top_level_src_name), quote_n(1, top_level_dst_name));
        *s.copy_into_self = true;
        return stage_end::return_true;
    }

    if (errno != EXDEV) {
        error(0, errno, "cannot move %s to %s", quote_n(0, s.src_name), quote_n(1, s.dst_name));
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
        return stage_end::return_false;
    }

    int remove_status = S_ISDIR(s.src_mode) ? rmdir(s.dst_name) : unlink(s.dst_name);
    if (remove_status != 0 && errno != ENOENT) {
        error(0, errno, "inter-device move failed: %s to %s; unable to remove target",
              quote_n(0, s.src_name), quote_n(1, s.dst_name));
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
        return stage_end::return_false;
    }
    s.new_dst = true;
    return stage_end::go_on;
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

stage_end check_and_report(copy_state &s)
{
    if (through_just_created_symlink(s))
        return stage_end::return_false;

    // Reported before the data moves, so a copy that then fails is named too.
    if (s.x->verbose && !S_ISDIR(s.src_mode))
        emit_verbose(s.src_name, s.dst_name, backup_made(s));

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
        return stage_end::return_false;
    return stage_end::go_on;
}

// Stage 4: creating the destination.  Each creator reports its failure and
// returns false.

bool make_new_directory(copy_state &s)
{
    if (mkdir(s.dst_name, s.dst_mode_bits & ~s.omitted_permissions) != 0) {
        error(0, errno, "cannot create directory %s", quote(s.dst_name));
        return false;
    }
    if (lstat(s.dst_name, &s.dst_sb) != 0) {
        error(0, errno, "cannot stat %s", quote(s.dst_name));
        return false;
    }
    // The entries must be writable into the new directory; its own mode is
    // put back at the end.
    if ((s.dst_sb.st_mode & S_IRWXU) != S_IRWXU) {
        s.dst_mode = s.dst_sb.st_mode;
        s.restore_dst_mode = true;
        if (chmod(s.dst_name, (s.dst_mode & chmod_mode_bits) | S_IRWXU) != 0) {
            error(0, errno, "setting permissions for %s", quote(s.dst_name));
            return false;
        }
    }
    // The first directory of an operand marks where copying into itself
    // would begin.
    if (!*s.first_dir_created) {
        remember_copied(s.dst_name, s.dst_sb.st_ino, s.dst_sb.st_dev);
        *s.first_dir_created = true;
    }
    if (s.x->verbose)
        emit_verbose(s.src_name, s.dst_name, nullptr);
    return true;
}

bool copy_directory(copy_state &s)
{
    if (is_ancestor(&s.src_sb, s.ancestors)) {
        error(0, 0, "cannot copy cyclic symbolic link %s", quote(s.src_name));
        return false;
    }

    dir_list dir{s.ancestors, s.src_sb.st_ino, s.src_sb.st_dev};

    if (s.new_dst || !S_ISDIR(s.dst_sb.st_mode)) {
        if (!make_new_directory(s))
            return false;
    } else {
        s.omitted_permissions = 0;
    }

    if (s.x->same_device_only && s.parent_device != 0 && s.parent_device != s.src_sb.st_dev)
        return true;
    s.delayed_ok = copy_dir(s.src_name, s.dst_name, s.new_dst, &s.src_sb, &dir, s.x,
                            s.first_dir_created, s.copy_into_self);
    return true;
}

// A relative target is resolved from the link's own directory, so it names
// the source only when that directory is the current one.
bool relative_link_elsewhere(const char *dst_name)
{
    unique_cstr dst_parent(dir_name(dst_name));
    if (std::strcmp(dst_parent.get(), ".") == 0)
        return false;
    struct stat dot_sb;
    struct stat dst_parent_sb;
    return stat(".", &dot_sb) == 0 && stat(dst_parent.get(), &dst_parent_sb) == 0
           && !same_inode(dot_sb, dst_parent_sb);
}

bool link_to_source(copy_state &s)
{
    s.dest_is_symlink = true;
    if (s.src_name[0] != '/' && relative_link_elsewhere(s.dst_name)) {
        error(0, 0, "%s: can make relative symbolic links only in current directory",
              quote(s.dst_name));
        return false;
    }
    if (symlink(s.src_name, s.dst_name) != 0) {
        error(0, errno, "cannot create symbolic link %s to %s", quote_n(0, s.dst_name),
              quote_n(1, s.src_name));
        return false;
    }
    return true;
}

bool copy_regular(copy_state &s)
{
    s.copied_as_regular = true;
    return copy_reg(s.src_name, s.dst_name, s.x, s.dst_mode_bits & 0777, s.omitted_permissions,
                    &s.new_dst, &s.src_sb, &s.created_sb);
}

bool make_fifo(const copy_state &s)
{
    mode_t mode = s.src_mode & ~s.omitted_permissions;
    if (rpl_mknod(s.dst_name, mode, 0) == 0 || mkfifo(s.dst_name, mode & ~S_IFIFO) == 0)
        return true;
    error(0, errno, "cannot create fifo %s", quote(s.dst_name));
    return false;
}

bool make_special_file(const copy_state &s)
{
    if (rpl_mknod(s.dst_name, s.src_mode & ~s.omitted_permissions, s.src_sb.st_rdev) == 0)
        return true;
    error(0, errno, "cannot create special file %s", quote(s.dst_name));
    return false;
}

// Under update mode an identical link already in place is fine.
bool same_link_in_place(const copy_state &s, const char *target)
{
    if (!s.x->only_if_newer || s.new_dst || !S_ISLNK(s.dst_sb.st_mode)
        || static_cast<size_t>(s.dst_sb.st_size) != std::strlen(target))
        return false;
    unique_cstr dest_link_val(
        areadlink_with_size(s.dst_name, static_cast<size_t>(s.dst_sb.st_size)));
    return dest_link_val != nullptr && std::strcmp(dest_link_val.get(), target) == 0;
}

bool copy_symlink(copy_state &s)
{
    const cp_options *x = s.x;
    unique_cstr src_link_val(
        areadlink_with_size(s.src_name, static_cast<size_t>(s.src_sb.st_size)));
    s.dest_is_symlink = true;
    if (src_link_val == nullptr) {
        error(0, errno, "cannot read symbolic link %s", quote(s.src_name));
        return false;
    }
    if (symlink(src_link_val.get(), s.dst_name) != 0) {
        int saved_errno = errno;
        if (!same_link_in_place(s, src_link_val.get())) {
            error(0, saved_errno, "cannot create symbolic link %s", quote(s.dst_name));
            return false;
        }
    }
    if (x->preserve_security_context)
        restore_default_fscreatecon_or_die();
    if (x->preserve_owner && lchown(s.dst_name, s.src_sb.st_uid, s.src_sb.st_gid) != 0
        && !chown_failure_ok(x)) {
        error(0, errno, "failed to preserve ownership for %s", s.dst_name);
        return false;
    }
    return true;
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
        return create_hard_link(s.src_name, s.dst_name, false, false, s.dereference);
    if (S_ISREG(mode) || (x->specials_as_regular && !S_ISLNK(mode)))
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
    return create_by_type(s) ? stage_end::go_on : stage_end::fail;
}

// Stage 5: success, and the attributes of destinations that neither share
// the source's (hard links) nor got them from copy_reg.

// False when the permissions step must fail the call.
bool restore_withheld_permissions(copy_state &s)
{
    if (s.omitted_permissions != 0) {
        s.omitted_permissions &= ~cached_umask();
        // Put back withheld bits that the umask allows, unless the file
        // already has them.
        if (s.omitted_permissions != 0 && !s.restore_dst_mode) {
            if (s.new_dst && lstat(s.dst_name, &s.dst_sb) != 0) {
                error(0, errno, "cannot stat %s", quote(s.dst_name));
                return false;
            }
            s.dst_mode = s.dst_sb.st_mode;
            if (s.omitted_permissions & ~s.dst_mode)
                s.restore_dst_mode = true;
        }
    }
    if (!s.restore_dst_mode)
        return true;
    if (chmod(s.dst_name, (s.dst_mode & chmod_mode_bits) | s.omitted_permissions) == 0)
        return true;
    error(0, errno, "preserving permissions for %s", quote(s.dst_name));
    return !s.x->strict_preserve;
}

bool set_permissions(copy_state &s)
{
    const cp_options *x = s.x;
    if (x->preserve_permissions || x->move_mode)
        return copy_acl(s.src_name, -1, s.dst_name, -1, s.src_mode) == 0 || !x->strict_preserve;
    if (x->force_mode)
        return set_acl(s.dst_name, -1, x->forced_mode) == 0;
    if (x->apply_umask_mode)
        return set_acl(s.dst_name, -1, 0777 & ~cached_umask()) == 0;
    return restore_withheld_permissions(s);
}

// The delayed result, or false when an attribute step must fail the call.
bool set_attributes(copy_state &s)
{
    const cp_options *x = s.x;
    if (x->preserve_timestamps) {
        struct timespec times[2] = {s.src_sb.st_atim, s.src_sb.st_mtim};
        int status = s.dest_is_symlink ? utimens_symlink(s.dst_name, times)
                                       : utimens(s.dst_name, times);
        if (status != 0) {
            error(0, errno, "preserving times for %s", quote(s.dst_name));
            if (x->strict_preserve)
                return false;
        }
    }

    if (s.dest_is_symlink)
        return s.delayed_ok;

    if (x->preserve_owner
        && (s.new_dst || s.src_sb.st_uid != s.dst_sb.st_uid
            || s.src_sb.st_gid != s.dst_sb.st_gid)) {
        int owner_status = set_owner(x, s.dst_name, -1, &s.src_sb, s.new_dst, &s.dst_sb);
        if (owner_status == -1)
            return false;
        if (owner_status == 0)
            s.src_mode &= ~special_mode_bits;
    }

    set_author(s.dst_name, -1, &s.src_sb);

    if (x->preserve_extended_attributes && !copy_attr(s.src_name, -1, s.dst_name, -1, x)
        && x->strict_preserve_extended_attributes)
        return false;

    if (!set_permissions(s))
        return false;
    return s.delayed_ok;
}

stage_end finish_created_destination(copy_state &s)
{
    const cp_options *x = s.x;
    if (!s.new_dst && !x->specials_as_regular
        && (x->preserve_security_context || x->set_security_context)) {
        if (!set_file_security_ctx(s.dst_name, x->preserve_security_context, false, x)
            && x->strict_preserve_context)
            return stage_end::fail;
    }

    if (s.command_line_arg && x->created_dests != nullptr) {
        struct stat sb;
        if (lstat(s.dst_name, &sb) == 0)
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

// Stage 6: the failure epilogue of the creation steps.  Forgets the registry
// entry of a destination that was not made and puts a backup back under its
// name.  Always false.
bool undo_failed_copy(const copy_state &s)
{
    const cp_options *x = s.x;
    if (x->preserve_security_context)
        restore_default_fscreatecon_or_die();
    if (s.earlier_file == nullptr)
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
    if (!s.backup_succeeded)
        return false;

    // Another run may have placed its file at the name meanwhile: the backup
    // goes back over this run's own file only, else over nothing.  (A backup
    // named like the destination, by an empty suffix, is the destination
    // itself.)
    struct stat now_sb;
    bool ours = s.dst_backup == s.dst_name
                || (s.created_sb.st_ino != 0 && lstat(s.dst_name, &now_sb) == 0
                    && same_inode(now_sb, s.created_sb));
    if ((ours ? rpl_rename(s.dst_backup.c_str(), s.dst_name)
              : rename_noreplace(s.dst_backup.c_str(), s.dst_name))
        != 0)
        error(0, errno, "cannot un-backup %s", quote(s.dst_name));
    else if (x->verbose)
        std::printf("%s -> %s (unbackup)\n", quote_n(0, s.dst_backup.c_str()),
                    quote_n(1, s.dst_name));
    return false;
}

}  // namespace

bool copy_internal(const char *src_name, const char *dst_name, bool new_dst,
                   dev_t parent_device, const dir_list *ancestors, const cp_options *x,
                   bool command_line_arg, bool *first_dir_created, bool *copy_into_self,
                   bool *rename_succeeded)
{
    copy_state s{
        .src_name = src_name,
        .dst_name = dst_name,
        .x = x,
        .parent_device = parent_device,
        .ancestors = ancestors,
        .command_line_arg = command_line_arg,
        .first_dir_created = first_dir_created,
        .copy_into_self = copy_into_self,
        .rename_succeeded = rename_succeeded,
        .new_dst = new_dst,
    };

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
    if (end == stage_end::fail)
        return undo_failed_copy(s);
    return end == stage_end::return_true;
}

}  // namespace fieldkit
