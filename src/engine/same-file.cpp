// Whether replacing an existing destination could destroy the source, and
// the question asked before replacing one.
#include "copy-internal.h"
#include "error.h"
#include "euidaccess.h"
#include "file-id.h"
#include "filemode.h"
#include "priv-set.h"
#include "quotearg.h"
#include "same.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

bool same_name_or_die(const char *source, const char *dest)
{
    std::string unexamined;
    int same = same_name(source, dest, &unexamined);
    if (same < 0)
        error(EXIT_FAILURE, errno, "%s", unexamined.c_str());
    return same > 0;
}

bool same_file_ok(const char *src_name, const struct stat *src_sb, const char *dst_name,
                  const struct stat *dst_sb, const cp_options *x, bool *return_now,
                  bool *unlink_src)
{
    const struct stat *src_sb_link;
    const struct stat *dst_sb_link;
    struct stat tmp_dst_sb;
    struct stat tmp_src_sb;
    bool same_link;
    bool same = file_id_of(*src_sb) == file_id_of(*dst_sb);

    *return_now = false;
    *unlink_src = false;

    // The link to be made exists already.
    if (same && x->hard_link) {
        *return_now = true;
        return true;
    }

    if (x->follow_mode == FOLLOW_NEVER) {
        same_link = same;

        if (S_ISLNK(src_sb->st_mode) && S_ISLNK(dst_sb->st_mode)) {
            if (same_name_or_die(src_name, dst_name))
                return false;
            if (x->backup_type != BACKUP_NONE)
                return true;
            // Two names of one symbolic link: renaming one onto the other would
            // do nothing, so a move just drops the source name.
            if (same_link) {
                *unlink_src = true;
                *return_now = true;
            }
            return true;
        }

        src_sb_link = src_sb;
        dst_sb_link = dst_sb;
    } else {
        if (!same)
            return true;

        // A name that vanished counts as a different file; the later steps
        // report what really went wrong.
        if (lstat(dst_name, &tmp_dst_sb) != 0 || lstat(src_name, &tmp_src_sb) != 0)
            return true;

        src_sb_link = &tmp_src_sb;
        dst_sb_link = &tmp_dst_sb;
        same_link = file_id_of(*src_sb_link) == file_id_of(*dst_sb_link);

        // Removing the destination link cannot harm the source.
        if (S_ISLNK(src_sb_link->st_mode) && S_ISLNK(dst_sb_link->st_mode)
            && x->remove_dest_first)
            return true;
    }

    // The destination is moved to its backup name, not removed.
    if (x->backup_type != BACKUP_NONE) {
        if (same_link)
            return !same_name_or_die(src_name, dst_name);
        // Renaming the destination away would leave the source link dangling.
        return !(!x->move_mode && x->follow_mode != FOLLOW_NEVER
                 && S_ISLNK(src_sb_link->st_mode) && !S_ISLNK(dst_sb_link->st_mode));
    }

    if (x->move_mode || x->remove_dest_first) {
        // Only the link is removed.
        if (S_ISLNK(dst_sb_link->st_mode))
            return true;
        // Removing one of several names leaves the data in place.
        if (same_link && 1 < dst_sb_link->st_nlink && !same_name_or_die(src_name, dst_name)) {
            if (x->move_mode) {
                *unlink_src = true;
                *return_now = true;
            }
            return true;
        }
    }

    if (!S_ISLNK(src_sb_link->st_mode) && !S_ISLNK(dst_sb_link->st_mode)) {
        if (!same_link)
            return true;
        if (x->hard_link) {
            *return_now = true;
            return true;
        }
    }

    if (x->move_mode && S_ISLNK(src_sb->st_mode) && 1 < dst_sb_link->st_nlink) {
        char *abs_src = canonicalize_file_name(src_name);
        if (abs_src != nullptr) {
            bool result = !same_name_or_die(abs_src, dst_name);
            std::free(abs_src);
            return result;
        }
    }

    if (x->follow_mode == FOLLOW_NEVER) {
        if (S_ISLNK(src_sb_link->st_mode)) {
            if (stat(src_name, &tmp_src_sb) != 0)
                return true;
            src_sb_link = &tmp_src_sb;
        }
        if (S_ISLNK(dst_sb_link->st_mode)) {
            if (stat(dst_name, &tmp_dst_sb) != 0)
                return true;
            dst_sb_link = &tmp_dst_sb;
        }
        if (file_id_of(*src_sb_link) != file_id_of(*dst_sb_link))
            return true;
        if (x->hard_link) {
            *return_now = true;
            return true;
        }
    }

    return false;
}

bool writable_destination(const char *file, mode_t mode)
{
    return S_ISLNK(mode) || can_write_any_file() || euidaccess(file, W_OK) == 0;
}

void overwrite_prompt(const char *dst_name, const struct stat *dst_sb)
{
    if (writable_destination(dst_name, dst_sb->st_mode)) {
        std::fprintf(stderr, "%s: overwrite %s? ", program_name, quote(dst_name));
        return;
    }
    char perms[12];
    strmode(dst_sb->st_mode, perms);
    perms[10] = '\0';
    std::fprintf(stderr, "%s: try to overwrite %s, overriding mode %04lo (%s)? ", program_name,
                 quote(dst_name), static_cast<unsigned long>(dst_sb->st_mode & 07777),
                 &perms[1]);
}

}  // namespace fieldkit
