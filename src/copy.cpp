// Copying one source onto one destination name: examining both, the
// same-file and overwrite rules, backups, routing by file type, and undoing
// a backup when the copy fails.
//
// Assertions here guard programming errors in the callers, so they stay
// checked in optimised builds as well.
#undef NDEBUG
#include <cassert>

#include "copy.h"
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
int move_to_backup(const char *dst_name, std::string *backup, int type)
{
    bool numbered = type == BACKUP_NUMBERED
                    || (type == BACKUP_EXISTING
                        && *backup != std::string(dst_name) + simple_backup_suffix);
    if (!numbered)
        return rpl_rename(dst_name, backup->c_str());
    while (rename_noreplace(dst_name, backup->c_str()) != 0) {
        if (errno != EEXIST)
            return -1;
        unique_cstr next(find_backup_file_name(dst_name, static_cast<backup_type>(type)));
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

bool copy_internal(const char *src_name, const char *dst_name, bool new_dst,
                   dev_t parent_device, const dir_list *ancestors, const cp_options *x,
                   bool command_line_arg, bool *first_dir_created, bool *copy_into_self,
                   bool *rename_succeeded)
{
    struct stat src_sb;
    struct stat dst_sb {};
    mode_t dst_mode = 0;
    bool restore_dst_mode = false;
    const char *earlier_file = nullptr;
    std::string dst_backup;
    bool backup_succeeded = false;
    bool copied_as_regular = false;
    bool dest_is_symlink = false;
    bool have_dst_lstat = false;
    bool dst_lstat_absent = false;

    if (x->move_mode && rename_succeeded != nullptr)
        *rename_succeeded = false;
    *copy_into_self = false;

    int stat_status =
        x->follow_mode == FOLLOW_NEVER ? lstat(src_name, &src_sb) : stat(src_name, &src_sb);
    if (stat_status != 0) {
        error(0, errno, "cannot stat %s", quote(src_name));
        return false;
    }

    mode_t src_mode = src_sb.st_mode;

    if (S_ISDIR(src_mode) && !x->recurse_directories) {
        error(0, 0, "omitting directory %s", quote(src_name));
        return false;
    }

    if (command_line_arg) {
        if (!S_ISDIR(src_mode) && x->backup_type == BACKUP_NONE
            && seen_file(x->seen_sources, src_name, &src_sb)) {
            error(0, 0, "warning: source file %s specified more than once", quote(src_name));
            return true;
        }
        record_file(x->seen_sources, src_name, &src_sb);
    }

    bool dereference = should_dereference(x, command_line_arg);

    // The file that copy_reg created, if any (st_ino 0 otherwise).
    struct stat created_sb = {};

    // The failure epilogue of the creation steps: forget the registry entry of
    // a destination that was not made, and put a backup back under its name.
    auto fail = [&]() {
        if (x->preserve_security_context)
            restore_default_fscreatecon_or_die();
        if (earlier_file == nullptr)
            forget_created(src_sb.st_ino, src_sb.st_dev);
        if (backup_succeeded) {
            // Another run may have placed its file at the name meanwhile: the
            // backup goes back over this run's own file only, else over nothing.
            // (A backup named like the destination, by an empty suffix, is
            // the destination itself.)
            struct stat now_sb;
            bool ours = dst_backup == dst_name
                        || (created_sb.st_ino != 0 && lstat(dst_name, &now_sb) == 0
                            && same_inode(now_sb, created_sb));
            if ((ours ? rpl_rename(dst_backup.c_str(), dst_name)
                      : rename_noreplace(dst_backup.c_str(), dst_name))
                != 0)
                error(0, errno, "cannot un-backup %s", quote(dst_name));
            else if (x->verbose)
                std::printf("%s -> %s (unbackup)\n", quote_n(0, dst_backup.c_str()),
                            quote_n(1, dst_name));
        }
        return false;
    };

    if (!new_dst) {
        // Following a destination link is safe only when it is written in place.
        bool use_stat =
            (S_ISREG(src_mode)
             || (x->specials_as_regular && !S_ISDIR(src_mode) && !S_ISLNK(src_mode)))
            && !(x->move_mode || x->symbolic_link || x->hard_link
                 || x->backup_type != BACKUP_NONE || x->remove_dest_first);
        int dst_status = use_stat ? stat(dst_name, &dst_sb) : lstat(dst_name, &dst_sb);
        if (dst_status != 0) {
            if (errno != ENOENT) {
                error(0, errno, "cannot stat %s", quote(dst_name));
                return false;
            }
            dst_lstat_absent = !use_stat;
            new_dst = true;
        } else {
            have_dst_lstat = !use_stat;

            bool return_now = false;
            bool unlink_src = false;
            if (!same_file_ok(src_name, &src_sb, dst_name, &dst_sb, x, &return_now,
                              &unlink_src)) {
                error(0, 0, "%s and %s are the same file", quote_n(0, src_name),
                      quote_n(1, dst_name));
                return false;
            }

            if (x->only_if_newer && !S_ISDIR(src_mode)) {
                int options = x->preserve_timestamps
                                      && !(x->move_mode && dst_sb.st_dev == src_sb.st_dev)
                                  ? UTIMECMP_TRUNCATE_SOURCE
                                  : 0;
                if (utimecmp(dst_name, &dst_sb, &src_sb, options) >= 0) {
                    // The destination is up to date; keep hard links among sources.
                    if (rename_succeeded != nullptr)
                        *rename_succeeded = true;
                    earlier_file = remember_copied(dst_name, src_sb.st_ino, src_sb.st_dev);
                    if (earlier_file != nullptr
                        && !create_hard_link(earlier_file, dst_name, true, x->verbose,
                                             dereference))
                        return fail();
                    return true;
                }
            }

            if (x->move_mode) {
                bool src_unlinked = false;
                bool abandon = abandon_move(x, dst_name, &dst_sb);
                if (!abandon && unlink_src) {
                    if (unlink(src_name) != 0) {
                        error(0, errno, "cannot remove %s", quote(src_name));
                        return false;
                    }
                    src_unlinked = true;
                }
                if (abandon || src_unlinked) {
                    if (rename_succeeded != nullptr)
                        *rename_succeeded = true;
                    if (src_unlinked && x->verbose)
                        std::printf("removed %s\n", quote(src_name));
                    return true;
                }
            } else if (!S_ISDIR(src_mode)) {
                if (x->prompt_mode == PROMPT_SKIP)
                    return true;
                if (x->prompt_mode == PROMPT_ASK) {
                    overwrite_prompt(dst_name, &dst_sb);
                    if (!yesno())
                        return true;
                }
            }

            if (return_now)
                return true;

            if (!S_ISDIR(dst_sb.st_mode)) {
                if (S_ISDIR(src_mode) && (!x->move_mode || x->backup_type == BACKUP_NONE)) {
                    error(0, 0, "cannot overwrite non-directory %s with directory %s",
                          quote_n(0, dst_name), quote_n(1, src_name));
                    return false;
                }
                // A numbered backup keeps the earlier copy, so only then may a
                // file made by this run be replaced.
                if (command_line_arg && x->backup_type != BACKUP_NUMBERED
                    && seen_file(x->created_dests, dst_name, &dst_sb)) {
                    error(0, 0, "will not overwrite just-created %s with %s",
                          quote_n(0, dst_name), quote_n(1, src_name));
                    return false;
                }
            }

            if (!S_ISDIR(src_mode) && S_ISDIR(dst_sb.st_mode)
                && (!x->move_mode || x->backup_type == BACKUP_NONE)) {
                error(0, 0, "cannot overwrite directory %s with non-directory",
                      quote(dst_name));
                return false;
            }

            if (x->move_mode && S_ISDIR(src_mode) && !S_ISDIR(dst_sb.st_mode)
                && x->backup_type == BACKUP_NONE) {
                error(0, 0, "cannot move directory onto non-directory: %s -> %s",
                      quote_n(0, src_name), quote_n(1, dst_name));
                return false;
            }

            if (x->backup_type != BACKUP_NONE && !dot_or_dotdot(last_component(src_name))
                && (x->move_mode || !S_ISDIR(dst_sb.st_mode))) {
                unique_cstr backup(find_backup_file_name(
                    dst_name, static_cast<backup_type>(x->backup_type)));
                if (std::strcmp(backup.get(), src_name) == 0) {
                    if (x->move_mode)
                        error(0, 0, "backing up %s would destroy source;  %s not moved",
                              quote_n(0, dst_name), quote_n(1, src_name));
                    else
                        error(0, 0, "backing up %s would destroy source;  %s not copied",
                              quote_n(0, dst_name), quote_n(1, src_name));
                    return false;
                }
                dst_backup = backup.get();
                if (move_to_backup(dst_name, &dst_backup, x->backup_type) != 0) {
                    if (errno != ENOENT) {
                        error(0, errno, "cannot backup %s", quote(dst_name));
                        return false;
                    }
                    // The destination vanished meanwhile: nothing is kept.
                    dst_backup.clear();
                } else {
                    backup_succeeded = true;
                }
                new_dst = true;
            } else if (!S_ISDIR(dst_sb.st_mode) && !x->move_mode
                       && (x->remove_dest_first
                           || (x->preserve_hard_links && 1 < dst_sb.st_nlink)
                           || (x->follow_mode == FOLLOW_NEVER && !S_ISREG(src_mode)))) {
                if (unlink(dst_name) != 0 && errno != ENOENT) {
                    error(0, errno, "cannot remove %s", quote(dst_name));
                    return false;
                }
                new_dst = true;
                if (x->verbose)
                    std::printf("removed %s\n", quote(dst_name));
            }
        }
    }

    // Writing through a symbolic link that this run made would reach a file
    // of another operand.
    if (command_line_arg && x->created_dests != nullptr && !x->move_mode
        && x->backup_type == BACKUP_NONE) {
        struct stat tmp_sb;
        const struct stat *dst_lstat_sb = nullptr;
        // A no-follow examination that found nothing needs no second look.
        if (have_dst_lstat)
            dst_lstat_sb = &dst_sb;
        else if (!dst_lstat_absent && lstat(dst_name, &tmp_sb) == 0)
            dst_lstat_sb = &tmp_sb;
        if (dst_lstat_sb != nullptr && S_ISLNK(dst_lstat_sb->st_mode)
            && seen_file(x->created_dests, dst_name, dst_lstat_sb)) {
            error(0, 0, "will not copy %s through just-created symlink %s",
                  quote_n(0, src_name), quote_n(1, dst_name));
            return false;
        }
    }

    // Reported before the data moves, so a copy that then fails is named too.
    if (x->verbose && !S_ISDIR(src_mode))
        emit_verbose(src_name, dst_name, backup_succeeded ? dst_backup.c_str() : nullptr);

    if (x->move_mode && src_sb.st_nlink == 1) {
        earlier_file = src_to_dest_lookup(src_sb.st_ino, src_sb.st_dev);
    } else if (x->preserve_hard_links && !x->hard_link
               && (1 < src_sb.st_nlink
                   || (command_line_arg && x->follow_mode == FOLLOW_COMMAND_LINE)
                   || x->follow_mode == FOLLOW_ALWAYS)) {
        earlier_file = remember_copied(dst_name, src_sb.st_ino, src_sb.st_dev);
    } else if (x->recurse_directories && S_ISDIR(src_mode)) {
        earlier_file = command_line_arg
                           ? remember_copied(dst_name, src_sb.st_ino, src_sb.st_dev)
                           : src_to_dest_lookup(src_sb.st_ino, src_sb.st_dev);
    }

    if (earlier_file != nullptr) {
        if (S_ISDIR(src_mode)) {
            if (same_name(src_name, earlier_file)) {
                error(0, 0, "cannot copy a directory, %s, into itself, %s",
                      quote_n(0, top_level_src_name), quote_n(1, top_level_dst_name));
                *copy_into_self = true;
                return fail();
            }
            if (x->follow_mode != FOLLOW_ALWAYS) {
                error(0, 0, "will not create hard link %s to directory %s",
                      quote_n(0, dst_name), quote_n(1, earlier_file));
                return fail();
            }
            // A directory reached again through followed links is copied again.
        } else {
            if (!create_hard_link(earlier_file, dst_name, true, x->verbose, dereference))
                return fail();
            return true;
        }
    }

    if (x->move_mode) {
        if (rpl_rename(src_name, dst_name) == 0) {
            if (x->verbose && S_ISDIR(src_mode))
                emit_verbose(src_name, dst_name,
                             backup_succeeded ? dst_backup.c_str() : nullptr);
            if (x->set_security_context)
                set_file_security_ctx(dst_name, false, true, x);
            if (rename_succeeded != nullptr)
                *rename_succeeded = true;
            if (command_line_arg)
                record_file(x->created_dests, dst_name, &src_sb);
            return true;
        }

        // The only rename failure that still counts as done: the caller looks
        // at copy_into_self.
        if (errno == EINVAL) {
            error(0, 0, "cannot move %s to a subdirectory of itself, %s",
                  quote_n(0, top_level_src_name), quote_n(1, top_level_dst_name));
            *copy_into_self = true;
            return true;
        }

        if (errno != EXDEV) {
            error(0, errno, "cannot move %s to %s", quote_n(0, src_name), quote_n(1, dst_name));
            forget_created(src_sb.st_ino, src_sb.st_dev);
            return false;
        }

        // Across devices: copy, then the caller removes the source.
        int remove_status = S_ISDIR(src_mode) ? rmdir(dst_name) : unlink(dst_name);
        if (remove_status != 0 && errno != ENOENT) {
            error(0, errno, "inter-device move failed: %s to %s; unable to remove target",
                  quote_n(0, src_name), quote_n(1, dst_name));
            forget_created(src_sb.st_ino, src_sb.st_dev);
            return false;
        }
        new_dst = true;
    }

    mode_t dst_mode_bits = (x->force_mode ? x->forced_mode : src_mode) & chmod_mode_bits;
    // Bits withheld while the file is being made: a copy that will get another
    // owner is nobody else's meanwhile, and a new directory is nobody else's
    // to write into before its entries are in place.
    mode_t omitted_permissions =
        dst_mode_bits & (x->preserve_owner       ? S_IRWXG | S_IRWXO
                         : S_ISDIR(src_mode) ? S_IWGRP | S_IWOTH
                                             : 0);
    bool delayed_ok = true;

    if (!set_process_security_ctx(src_name, dst_name, src_mode, new_dst, x))
        return false;

    if (S_ISDIR(src_mode)) {
        if (is_ancestor(&src_sb, ancestors)) {
            error(0, 0, "cannot copy cyclic symbolic link %s", quote(src_name));
            return fail();
        }

        dir_list dir{ancestors, src_sb.st_ino, src_sb.st_dev};

        if (new_dst || !S_ISDIR(dst_sb.st_mode)) {
            if (mkdir(dst_name, dst_mode_bits & ~omitted_permissions) != 0) {
                error(0, errno, "cannot create directory %s", quote(dst_name));
                return fail();
            }
            if (lstat(dst_name, &dst_sb) != 0) {
                error(0, errno, "cannot stat %s", quote(dst_name));
                return fail();
            }
            // The entries must be writable into the new directory; its own mode
            // is put back at the end.
            if ((dst_sb.st_mode & S_IRWXU) != S_IRWXU) {
                dst_mode = dst_sb.st_mode;
                restore_dst_mode = true;
                if (chmod(dst_name, (dst_mode & chmod_mode_bits) | S_IRWXU) != 0) {
                    error(0, errno, "setting permissions for %s", quote(dst_name));
                    return fail();
                }
            }
            // The first directory of an operand marks where copying into
            // itself would begin.
            if (!*first_dir_created) {
                remember_copied(dst_name, dst_sb.st_ino, dst_sb.st_dev);
                *first_dir_created = true;
            }
            if (x->verbose)
                emit_verbose(src_name, dst_name, nullptr);
        } else {
            omitted_permissions = 0;
        }

        if (!(x->same_device_only && parent_device != 0 && parent_device != src_sb.st_dev))
            delayed_ok = copy_dir(src_name, dst_name, new_dst, &src_sb, &dir, x,
                                  first_dir_created, copy_into_self);
    } else if (x->symbolic_link) {
        dest_is_symlink = true;
        if (src_name[0] != '/') {
            // A relative target is resolved from the link's own directory.
            unique_cstr dst_parent(dir_name(dst_name));
            if (std::strcmp(dst_parent.get(), ".") != 0) {
                struct stat dot_sb;
                struct stat dst_parent_sb;
                if (stat(".", &dot_sb) == 0 && stat(dst_parent.get(), &dst_parent_sb) == 0
                    && !same_inode(dot_sb, dst_parent_sb)) {
                    error(0, 0, "%s: can make relative symbolic links only in current directory",
                          quote(dst_name));
                    return fail();
                }
            }
        }
        if (symlink(src_name, dst_name) != 0) {
            error(0, errno, "cannot create symbolic link %s to %s", quote_n(0, dst_name),
                  quote_n(1, src_name));
            return fail();
        }
    } else if (x->hard_link && !(S_ISLNK(src_mode) && x->follow_mode == FOLLOW_NEVER)) {
        if (!create_hard_link(src_name, dst_name, false, false, dereference))
            return fail();
    } else if (S_ISREG(src_mode) || (x->specials_as_regular && !S_ISLNK(src_mode))) {
        copied_as_regular = true;
        if (!copy_reg(src_name, dst_name, x, dst_mode_bits & 0777, omitted_permissions,
                      &new_dst, &src_sb, &created_sb))
            return fail();
    } else if (S_ISFIFO(src_mode)) {
        if (rpl_mknod(dst_name, src_mode & ~omitted_permissions, 0) != 0
            && mkfifo(dst_name, src_mode & ~S_IFIFO & ~omitted_permissions) != 0) {
            error(0, errno, "cannot create fifo %s", quote(dst_name));
            return fail();
        }
    } else if (S_ISBLK(src_mode) || S_ISCHR(src_mode) || S_ISSOCK(src_mode)) {
        if (rpl_mknod(dst_name, src_mode & ~omitted_permissions, src_sb.st_rdev) != 0) {
            error(0, errno, "cannot create special file %s", quote(dst_name));
            return fail();
        }
    } else if (S_ISLNK(src_mode)) {
        unique_cstr src_link_val(
            areadlink_with_size(src_name, static_cast<size_t>(src_sb.st_size)));
        dest_is_symlink = true;
        if (src_link_val == nullptr) {
            error(0, errno, "cannot read symbolic link %s", quote(src_name));
            return fail();
        }
        if (symlink(src_link_val.get(), dst_name) != 0) {
            int saved_errno = errno;
            // Under update mode an identical link already in place is fine.
            bool same_link = false;
            if (x->only_if_newer && !new_dst && S_ISLNK(dst_sb.st_mode)
                && static_cast<size_t>(dst_sb.st_size) == std::strlen(src_link_val.get())) {
                unique_cstr dest_link_val(
                    areadlink_with_size(dst_name, static_cast<size_t>(dst_sb.st_size)));
                same_link = dest_link_val != nullptr
                            && std::strcmp(dest_link_val.get(), src_link_val.get()) == 0;
            }
            if (!same_link) {
                error(0, saved_errno, "cannot create symbolic link %s", quote(dst_name));
                return fail();
            }
        }
        if (x->preserve_security_context)
            restore_default_fscreatecon_or_die();
        if (x->preserve_owner && lchown(dst_name, src_sb.st_uid, src_sb.st_gid) != 0
            && !chown_failure_ok(x)) {
            error(0, errno, "failed to preserve ownership for %s", dst_name);
            return fail();
        }
    } else {
        error(0, 0, "%s has unknown file type", quote(src_name));
        return fail();
    }

    if (!new_dst && !x->specials_as_regular
        && (x->preserve_security_context || x->set_security_context)) {
        if (!set_file_security_ctx(dst_name, x->preserve_security_context, false, x)
            && x->strict_preserve_context)
            return fail();
    }

    if (command_line_arg && x->created_dests != nullptr) {
        struct stat sb;
        if (lstat(dst_name, &sb) == 0)
            record_file(x->created_dests, dst_name, &sb);
    }

    // Hard links share the source's attributes, and regular copies set their
    // own in copy_reg.
    if (x->hard_link && !S_ISDIR(src_mode)
        && !(S_ISLNK(src_mode) && x->follow_mode == FOLLOW_NEVER))
        return delayed_ok;
    if (copied_as_regular)
        return delayed_ok;

    if (x->preserve_timestamps) {
        struct timespec times[2] = {src_sb.st_atim, src_sb.st_mtim};
        int status = dest_is_symlink ? utimens_symlink(dst_name, times) : utimens(dst_name, times);
        if (status != 0) {
            error(0, errno, "preserving times for %s", quote(dst_name));
            if (x->strict_preserve)
                return false;
        }
    }

    if (dest_is_symlink)
        return delayed_ok;

    if (x->preserve_owner
        && (new_dst || src_sb.st_uid != dst_sb.st_uid || src_sb.st_gid != dst_sb.st_gid)) {
        switch (set_owner(x, dst_name, -1, &src_sb, new_dst, &dst_sb)) {
        case -1:
            return false;
        case 0:
            src_mode &= ~special_mode_bits;
            break;
        default:
            break;
        }
    }

    set_author(dst_name, -1, &src_sb);

    if (x->preserve_extended_attributes && !copy_attr(src_name, -1, dst_name, -1, x)
        && x->strict_preserve_extended_attributes)
        return false;

    if (x->preserve_permissions || x->move_mode) {
        if (copy_acl(src_name, -1, dst_name, -1, src_mode) != 0 && x->strict_preserve)
            return false;
    } else if (x->force_mode) {
        if (set_acl(dst_name, -1, x->forced_mode) != 0)
            return false;
    } else if (x->apply_umask_mode) {
        if (set_acl(dst_name, -1, 0777 & ~cached_umask()) != 0)
            return false;
    } else {
        if (omitted_permissions != 0) {
            omitted_permissions &= ~cached_umask();
            // Put back withheld bits that the umask allows, unless the file
            // already has them.
            if (omitted_permissions != 0 && !restore_dst_mode) {
                if (new_dst && lstat(dst_name, &dst_sb) != 0) {
                    error(0, errno, "cannot stat %s", quote(dst_name));
                    return false;
                }
                dst_mode = dst_sb.st_mode;
                if (omitted_permissions & ~dst_mode)
                    restore_dst_mode = true;
            }
        }
        if (restore_dst_mode
            && chmod(dst_name, (dst_mode & chmod_mode_bits) | omitted_permissions) != 0) {
            error(0, errno, "preserving permissions for %s", quote(dst_name));
            if (x->strict_preserve)
                return false;
        }
    }

    return delayed_ok;
}

}  // namespace fieldkit
