// The engine's branches for option values and file types other than a
// regular file copied onto its destination: moves, hard and symbolic links,
// recursion into directories, special files, update mode, and the
// attributes of destinations that copy_reg does not make.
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
#include "output.h"
#include "file-id.h"
#include "file-set.h"
#include "filenamecat.h"
#include "linkat.h"
#include "mknod.h"
#include "qcopy-acl.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "rename.h"
#include "savedir.h"
#include "selinux.h"
#include "utimecmp.h"
#include "utimens.h"
#include "xalloc.h"
#include "yesno.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {

namespace {

// set_attributes clears these bits from the source mode when the ownership could not be carried
// over: 04755 becomes 0755, so the copy does not run with the identity of an owner the source
// never had.
constexpr mode_t special_mode_bits = S_ISUID | S_ISGID | S_ISVTX;

}  // namespace

// The link is tried first, and an existing name is removed only after EEXIST, so no separate
// lookup is needed. Between the removal and the second attempt the name is free; if that attempt
// fails too, nothing is left there.
bool create_hard_link(const char *src_name, const char *dst_name, const hard_link_options &how)
{
    // Without the flag linkat links a symbolic link itself, not the file it leads to.
    int flag = how.dereference ? AT_SYMLINK_FOLLOW : 0;
    int status = rpl_linkat(AT_FDCWD, src_name, AT_FDCWD, dst_name, flag);
    if (status != 0 && errno == EEXIST && how.replace) {
        if (unlink(dst_name) != 0) {
            error(0, errno, "cannot remove %s", quote(dst_name));
            return false;
        }
        if (how.verbose)
            out_printf("removed %s\n", quote(dst_name));
        status = rpl_linkat(AT_FDCWD, src_name, AT_FDCWD, dst_name, flag);
    }
    // Reached after either attempt, with errno from the last one. The two quote_n slots keep both
    // names intact within one message.
    if (status != 0) {
        error(0, errno, "cannot create hard link %s to %s", quote_n(0, dst_name),
              quote_n(1, src_name));
        return false;
    }
    return true;
}

// Identity is device and inode, not name, so a directory reached again through a symbolic link is
// recognised. The null chain of a top-level operand gives false.
bool is_ancestor(const struct stat *sb, const dir_list *ancestors)
{
    for (; ancestors != nullptr; ancestors = ancestors->parent)
        if (file_id{ancestors->dev, ancestors->ino} == file_id_of(*sb))
            return true;
    return false;
}

bool copy_dir(const char *src_name_in, const char *dst_name_in, bool new_dst,
              const copy_level &entries, const cp_options *x, bool *first_dir_created,
              bool *copy_into_self)
{
    // All names are read before the first entry is copied, so what the copy adds to this directory
    // later does not lengthen the loop.
    std::vector<std::string> names;
    if (!savedir(src_name_in, names)) {
        error(0, errno, "cannot access %s", quote(src_name_in));
        return false;
    }

    // Entries are never command-line operands.
    cp_options entry_options = *x;
    // The caller's record stays unchanged for its other operands. FOLLOW_ALWAYS passes through, so
    // links deeper in the tree are then still followed.
    if (entry_options.follow_mode == FOLLOW_COMMAND_LINE)
        entry_options.follow_mode = FOLLOW_NEVER;

    bool ok = true;
    bool new_first_dir_created = false;
    // Each entry starts from the caller's first_dir_created, not from what a sibling reported; the
    // answers are gathered separately and stored after the loop.
    for (const std::string &name : names) {
        bool local_copy_into_self = false;
        bool first_dir_created_here = *first_dir_created;
        unique_cstr src_name(file_name_concat(src_name_in, name.c_str(), nullptr));
        unique_cstr dst_name(file_name_concat(dst_name_in, name.c_str(), nullptr));

        // A failed entry makes the result false but does not stop the loop; its siblings are still
        // copied.
        ok &= copy_internal(src_name.get(), dst_name.get(), new_dst, entries, &entry_options,
                            &first_dir_created_here, &local_copy_into_self, nullptr);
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
    // Without an explicit prompt setting, the question needs both a terminal and a destination
    // that is not writable. Any answer other than yes abandons the move.
    bool ask = x->prompt_mode == PROMPT_ASK
               || (x->prompt_mode == PROMPT_UNSET && x->input_is_terminal
                   && !writable_destination(dst_name, dst_sb->st_mode));
    if (!ask)
        return false;
    overwrite_prompt(dst_name, dst_sb);
    return !yesno();
}

stage_end skip_if_up_to_date(copy_state &s)
{
    const cp_options *x = s.x;
    // A file system with coarse timestamps may have stored a source time of 10.7 s as 10 s.
    // Truncating the source's time the same way makes the two equal; otherwise the copy would look
    // older and be redone on every run. A move within one device needs no such allowance.
    int options = x->preserve_timestamps && !(x->move_mode && s.dst_sb.st_dev == s.src_sb.st_dev)
                      ? UTIMECMP_TRUNCATE_SOURCE
                      : 0;
    // Only a strictly older destination is replaced; equal times count as up to date.
    if (utimecmp(s.dst_name, &s.dst_sb, &s.src_sb, options) < 0)
        return stage_end::go_on;

    // The destination is up to date; keep hard links among sources.
    if (s.rename_succeeded != nullptr)
        *s.rename_succeeded = true;
    // This both registers the destination for the source's inode and yields the name registered
    // earlier, if there is one. In that case even an up-to-date destination is replaced by a link,
    // so that two linked sources end as two linked copies.
    s.earlier_file = remember_copied(s.dst_name, s.src_sb.st_ino, s.src_sb.st_dev);
    if (s.earlier_file != nullptr
        && !create_hard_link(
            s.earlier_file, s.dst_name,
            {.replace = true, .verbose = x->verbose, .dereference = s.dereference}))
        return stage_end::undo_and_fail;
    return stage_end::done_ok;
}

// A move that leaves the destination alone, or only drops a source that is
// the destination already, is done here.
stage_end abandon_or_drop_source(copy_state &s, bool unlink_src)
{
    bool src_unlinked = false;
    // The decision comes before the unlink, so declining the prompt leaves the source in place
    // too.
    bool abandon = abandon_move(s.x, s.dst_name, &s.dst_sb);
    if (!abandon && unlink_src) {
        if (unlink(s.src_name) != 0) {
            error(0, errno, "cannot remove %s", quote(s.src_name));
            return stage_end::done_failed;
        }
        src_unlinked = true;
    }
    if (!abandon && !src_unlinked)
        return stage_end::go_on;

    if (s.rename_succeeded != nullptr)
        *s.rename_succeeded = true;
    if (src_unlinked && s.x->verbose)
        out_printf("removed %s\n", quote(s.src_name));
    return stage_end::done_ok;
}

namespace {

// Chooses between registering this destination and merely looking for an earlier one. Registering
// returns null the first time a source is seen, which lets the copy proceed.
const char *look_up_earlier_destination(const copy_state &s)
{
    const cp_options *x = s.x;
    const struct stat &sb = s.src_sb;
    // When linked files a and b move to another device, a is registered while its count is 2. Once
    // a has been removed, b has count 1 but must still find a's copy. A lookup suffices, as no
    // further name can follow.
    if (x->move_mode && sb.st_nlink == 1)
        return src_to_dest_lookup(sb.st_ino, sb.st_dev);
    // Followed symbolic links matter as well as the link count: two of them can lead to one file
    // whose count is 1.
    if (x->preserve_hard_links && !x->hard_link
        && (1 < sb.st_nlink || (s.level.command_line_arg && x->follow_mode == FOLLOW_COMMAND_LINE)
            || x->follow_mode == FOLLOW_ALWAYS))
        return remember_copied(s.dst_name, sb.st_ino, sb.st_dev);
    // Operand directories are registered, while entries are only looked up, so an entry matches
    // just when it is an operand or a registered new directory.
    if (x->recurse_directories && S_ISDIR(s.src_mode))
        return s.level.command_line_arg ? remember_copied(s.dst_name, sb.st_ino, sb.st_dev)
                                        : src_to_dest_lookup(sb.st_ino, sb.st_dev);
    return nullptr;
}

}  // namespace

stage_end link_to_earlier_destination(copy_state &s)
{
    s.earlier_file = look_up_earlier_destination(s);
    if (s.earlier_file == nullptr)
        return stage_end::go_on;

    if (!S_ISDIR(s.src_mode)) {
        if (!create_hard_link(
                s.earlier_file, s.dst_name,
                {.replace = true, .verbose = s.x->verbose, .dereference = s.dereference}))
            return stage_end::undo_and_fail;
        return stage_end::done_ok;
    }
    // Copying d to d/e makes d/e and registers it under its own inode before d is read. When the
    // entry e then comes up as a source, the lookup returns d/e, the same name, and the recursion
    // stops here.
    if (same_name_or_die(s.src_name, s.earlier_file)) {
        error(0, 0, "cannot copy a directory, %s, into itself, %s",
              quote_n(0, s.level.top_src_name), quote_n(1, s.level.top_dst_name));
        *s.copy_into_self = true;
        return stage_end::undo_and_fail;
    }
    // Directories cannot be hard linked, so a second arrival at one is refused unless all links
    // are followed.
    if (s.x->follow_mode != FOLLOW_ALWAYS) {
        error(0, 0, "will not create hard link %s to directory %s", quote_n(0, s.dst_name),
              quote_n(1, s.earlier_file));
        return stage_end::undo_and_fail;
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
            set_file_security_ctx(s.dst_name, {.recurse = true}, x);
        if (s.rename_succeeded != nullptr)
            *s.rename_succeeded = true;
        // A rename keeps device and inode, so the source's status also describes the file now at
        // the destination.
        if (s.level.command_line_arg)
            record_file(x->created_dests, s.dst_name, &s.src_sb);
        return stage_end::done_ok;
    }

    // The only rename failure that still counts as done: the caller looks
    // at copy_into_self.
    if (errno == EINVAL) {
        error(0, 0, "cannot move %s to a subdirectory of itself, %s",
              quote_n(0, s.level.top_src_name), quote_n(1, s.level.top_dst_name));
        *s.copy_into_self = true;
        return stage_end::done_ok;
    }

    if (errno != EXDEV) {
        error(0, errno, "cannot move %s to %s", quote_n(0, s.src_name), quote_n(1, s.dst_name));
        // The registered destination was not made; a later link to the same source must not be
        // linked to it.
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
        return stage_end::done_failed;
    }

    // rmdir takes only an empty directory, so a populated destination makes the move fail with its
    // contents intact. ENOENT is fine, as the name is free already.
    int remove_status = S_ISDIR(s.src_mode) ? rmdir(s.dst_name) : unlink(s.dst_name);
    if (remove_status != 0 && errno != ENOENT) {
        error(0, errno, "inter-device move failed: %s to %s; unable to remove target",
              quote_n(0, s.src_name), quote_n(1, s.dst_name));
        forget_created(s.src_sb.st_ino, s.src_sb.st_dev);
        return stage_end::done_failed;
    }
    // Later stages must create the destination; the status held in dst_sb describes a file that is
    // gone.
    s.new_dst = true;
    return stage_end::go_on;
}

namespace {

bool make_new_directory(copy_state &s)
{
    if (mkdir(s.dst_name, s.dst_mode_bits & ~s.omitted_permissions) != 0) {
        error(0, errno, "cannot create directory %s", quote(s.dst_name));
        return false;
    }
    // The umask may have removed further bits, so the real mode is read back; the inode is needed
    // for the registration below.
    if (lstat(s.dst_name, &s.dst_sb) != 0) {
        error(0, errno, "cannot stat %s", quote(s.dst_name));
        return false;
    }
    // The entries must be writable into the new directory; its own mode is
    // put back at the end.
    if ((s.dst_sb.st_mode & S_IRWXU) != S_IRWXU) {
        // A directory made as 0555 is recorded with that mode and changed to 0755 (0555 | 0700)
        // while it is filled. The mask strips the file type, which chmod does not take.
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
        // Registered under the new directory's own inode, not the source's, so that it is
        // recognised if it turns up as a source.
        remember_copied(s.dst_name, s.dst_sb.st_ino, s.dst_sb.st_dev);
        *s.first_dir_created = true;
    }
    if (s.x->verbose)
        emit_verbose(s.src_name, s.dst_name, nullptr);
    return true;
}

}  // namespace

bool copy_directory(copy_state &s)
{
    // Checked before anything is created: a followed link back to a directory still being copied
    // would otherwise recurse without end.
    if (is_ancestor(&s.src_sb, s.level.ancestors)) {
        error(0, 0, "cannot copy cyclic symbolic link %s", quote(s.src_name));
        return false;
    }

    // This link of the chain lives on the stack, which is enough because it is used only during
    // the copy_dir call below.
    dir_list dir{s.level.ancestors, s.src_sb.st_ino, s.src_sb.st_dev};

    if (s.new_dst || !S_ISDIR(s.dst_sb.st_mode)) {
        if (!make_new_directory(s))
            return false;
    } else {
        // Nothing was withheld from a directory that existed already, so no bits may be added to
        // it at the end.
        s.omitted_permissions = 0;
    }

    // The directory itself has been made by now; only its contents are skipped, so a mount point
    // is copied as a directory without entries. Device 0 marks the operand, which is exempt.
    if (s.x->same_device_only && s.level.parent_device != 0
        && s.level.parent_device != s.src_sb.st_dev)
        return true;
    copy_level entries{
        .top_src_name = s.level.top_src_name,
        .top_dst_name = s.level.top_dst_name,
        .command_line_arg = false,
        .parent_device = s.src_sb.st_dev,
        .ancestors = &dir,
    };
    // A failed entry is kept in delayed_ok instead of being returned, so the directory can still
    // receive its attributes.
    s.delayed_ok = copy_dir(s.src_name, s.dst_name, s.new_dst, entries, s.x, s.first_dir_created,
                            s.copy_into_self);
    return true;
}

namespace {

// A relative target is resolved from the link's own directory, so it names
// the source only when that directory is the current one.
bool relative_link_elsewhere(const char *dst_name)
{
    unique_cstr dst_parent(dir_name(dst_name));
    if (std::strcmp(dst_parent.get(), ".") == 0)
        return false;
    struct stat dot_sb;
    struct stat dst_parent_sb;
    // Comparing identities accepts other spellings of the current directory: in /w, ../w/b passes
    // and sub/b does not. If either stat fails the answer is false, and symlink reports any real
    // problem.
    return stat(".", &dot_sb) == 0 && stat(dst_parent.get(), &dst_parent_sb) == 0
           && file_id_of(dot_sb) != file_id_of(dst_parent_sb);
}

}  // namespace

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

bool make_fifo(const copy_state &s)
{
    mode_t mode = s.src_mode & ~s.omitted_permissions;
    // mknod takes the FIFO type from the mode, whereas mkfifo implies it, so the fallback drops
    // that bit. The message reports the error of the second attempt.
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

namespace {

// Under update mode an identical link already in place is fine.
bool same_link_in_place(const copy_state &s, const char *target)
{
    // dst_sb is meaningful only for an existing destination. A link's size is its target's length,
    // so a target such as lib/a can match only size 5, and other links are ruled out without being
    // read.
    if (!s.x->only_if_newer || s.new_dst || !S_ISLNK(s.dst_sb.st_mode)
        || static_cast<size_t>(s.dst_sb.st_size) != std::strlen(target))
        return false;
    unique_cstr dest_link_val(
        areadlink_with_size(s.dst_name, static_cast<size_t>(s.dst_sb.st_size)));
    return dest_link_val != nullptr && std::strcmp(dest_link_val.get(), target) == 0;
}

}  // namespace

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
        // Examining the existing link can change errno, and the message must give the reason
        // symlink failed.
        int saved_errno = errno;
        if (!same_link_in_place(s, src_link_val.get())) {
            error(0, saved_errno, "cannot create symbolic link %s", quote(s.dst_name));
            return false;
        }
    }
    if (x->preserve_security_context)
        restore_default_fscreatecon_or_die();
    // Ownership is set here because set_attributes returns before its owner step for symbolic
    // links; lchown acts on the link, not its target.
    if (x->preserve_owner && lchown(s.dst_name, s.src_sb.st_uid, s.src_sb.st_gid) != 0
        && !chown_failure_ok(x)) {
        error(0, errno, "failed to preserve ownership for %s", s.dst_name);
        return false;
    }
    return true;
}

namespace {

// False when the permissions step must fail the call.
bool restore_withheld_permissions(copy_state &s)
{
    if (s.omitted_permissions != 0) {
        // With 0077 withheld and umask 0022, 0055 remains. A directory made as 0700 lacks those
        // bits and ends as 0755.
        s.omitted_permissions &= ~cached_umask();
        // Put back withheld bits that the umask allows, unless the file
        // already has them.
        if (s.omitted_permissions != 0 && !s.restore_dst_mode) {
            // A new destination is examined again for its present mode. If make_new_directory
            // already saved a mode, this block is skipped so the temporary owner bits are not
            // mistaken for the final ones.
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
    switch (apply_permission_rule(s.x, s.src_name, -1, s.src_mode, s.dst_name, -1, 0777, false)) {
    case permission_rule::done:
        return true;
    case permission_rule::failed:
        return false;
    case permission_rule::none:
        break;
    }
    // Reached only when no rule applied; the other rules write a complete mode, which replaces
    // both withheld and temporary bits.
    return restore_withheld_permissions(s);
}

}  // namespace

// The delayed result, or false when an attribute step must fail the call.
bool set_attributes(copy_state &s)
{
    const cp_options *x = s.x;
    // Times can go first because changing owner or mode leaves access and modification times
    // alone.
    if (x->preserve_timestamps && !preserve_times(s.dst_name, -1, s.dest_is_symlink, s.src_sb)) {
        if (x->strict_preserve)
            return false;
        s.delayed_ok = false;
    }

    // The owner and mode steps below are not meant for links: chmod by name would change the
    // target.
    if (s.dest_is_symlink)
        return s.delayed_ok;

    // The owner step must precede the permissions, since chown can clear set-ID bits. It is
    // skipped when an existing destination already has the right owner and group.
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

}  // namespace fieldkit
