// Copying the content of one regular file, then the attribute steps the
// options record asks for, in a fixed order.
#include "copy-internal.h"
#include "dirname.h"
#include "error.h"
#include "fadvise.h"
#include "file-id.h"
#include "open-safer.h"
#include "qcopy-acl.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "selinux.h"
#include "transfer.h"
#include "utimens.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Moves the data.  The buffer is sized into IOB, which the transfer
// allocates only if the read/write loop runs and the caller frees on every
// path.  False after the failure was reported.
bool transfer_data(int source_desc, int dest_desc, const struct stat &src_open_sb,
                   const struct stat &dst_open_sb, const cp_options *x, const char *src_name,
                   const char *dst_name, io_buffer *iob)
{
    // The sentinel of the zero-block test needs one word after the data.
    size_t buf_alignment = lcm(static_cast<size_t>(getpagesize()), sizeof(uintmax_t));
    size_t buf_alignment_slop = sizeof(uintmax_t) + buf_alignment - 1;
    size_t buf_size = io_blksize(&dst_open_sb);

    fdadvise(source_desc, 0, 0, FADVISE_SEQUENTIAL);

    bool make_holes = false;
    bool sparse_src = false;
    if (S_ISREG(dst_open_sb.st_mode)) {
        if (x->sparse_mode == SPARSE_ALWAYS)
            make_holes = true;
        sparse_src = is_probably_sparse(&src_open_sb);
        if (x->sparse_mode == SPARSE_AUTO && sparse_src)
            make_holes = true;
    }

    // Holes are recognised at the granularity of the destination's block
    // size; otherwise suit both files, and read a small file in one call.
    if (!make_holes) {
        size_t blcm_max = static_cast<size_t>(INTMAX_MAX) - buf_alignment_slop;
        size_t blcm = buffer_lcm(io_blksize(&src_open_sb), buf_size, blcm_max);
        if (S_ISREG(src_open_sb.st_mode) && src_open_sb.st_size >= 0
            && static_cast<uintmax_t>(src_open_sb.st_size) < buf_size)
            buf_size = static_cast<size_t>(src_open_sb.st_size) + 1;
        buf_size += blcm - 1;
        buf_size -= buf_size % blcm;
        if (buf_size == 0 || blcm_max < buf_size)
            buf_size = blcm;
    }

    iob->size = buf_size;
    iob->alignment = buf_alignment;

    if (sparse_src) {
        bool normal_copy_required = false;
        if (extent_copy(source_desc, dest_desc, iob, src_open_sb.st_size,
                        x->sparse_mode, src_name, dst_name, &normal_copy_required))
            return true;
        if (!normal_copy_required)
            return false;
    }

    off_t n_read = 0;
    bool wrote_hole_at_eof = false;
    if (!sparse_copy(source_desc, dest_desc, iob, make_holes, src_name, dst_name,
                     UINTMAX_MAX, &n_read, &wrote_hole_at_eof))
        return false;
    // A skipped hole at the end leaves the file short of its length.
    if (wrote_hole_at_eof && ftruncate(dest_desc, n_read) < 0) {
        error(0, errno, "failed to extend %s", quote(dst_name));
        return false;
    }
    return true;
}

}  // namespace

int open_source(const char *src_name, const cp_options *x)
{
    int source_desc =
        open_safer(src_name, O_RDONLY | (x->follow_mode == FOLLOW_NEVER ? O_NOFOLLOW : 0));
    if (source_desc < 0)
        error(0, errno, "cannot open %s for reading", quote(src_name));
    return source_desc;
}

bool copy_reg(const char *src_name, const char *dst_name, const cp_options *x,
              mode_t dst_mode, mode_t omitted_permissions, bool *new_dst,
              const struct stat *src_sb, struct stat *created_sb, bool *created,
              int source_desc)
{
    mode_t src_mode = src_sb->st_mode;
    bool return_val = true;
    bool data_copy_required = x->copy_contents;
    int dest_desc = -1;
    int dest_errno = 0;
    bool made_here = false;  // by the exclusive create
    io_buffer iob;
    struct stat src_open_sb;
    struct stat sb;

    if (source_desc < 0)
        source_desc = open_source(src_name, x);
    if (source_desc < 0)
        return false;

    auto close_src = [&](bool ok) {
        if (close(source_desc) < 0) {
            error(0, errno, "failed to close %s", quote(src_name));
            ok = false;
        }
        io_buffer_free(&iob);
        return ok;
    };
    auto close_both = [&](bool ok) {
        if (close(dest_desc) < 0) {
            error(0, errno, "failed to close %s", quote(dst_name));
            ok = false;
        }
        return close_src(ok);
    };

    if (fstat(source_desc, &src_open_sb) != 0) {
        error(0, errno, "cannot fstat %s", quote(src_name));
        return close_src(false);
    }

    // The caller examined the name; make sure the open file is still that one.
    if (file_id_of(src_open_sb) != file_id_of(*src_sb)) {
        error(0, 0, "skipping file %s, as it was replaced while being copied", quote(src_name));
        return close_src(false);
    }

    if (!*new_dst) {
        dest_desc = open_safer(dst_name, O_WRONLY | (data_copy_required ? O_TRUNC : 0));
        dest_errno = errno;

        if (dest_desc >= 0 && (x->set_security_context || x->preserve_security_context)) {
            if (!set_file_security_ctx(dst_name, x->preserve_security_context, false, x)
                && x->strict_preserve_context)
                return close_both(false);
        }

        if (dest_desc < 0 && x->remove_dest_on_open_failure) {
            if (unlink(dst_name) != 0) {
                error(0, errno, "cannot remove %s", quote(dst_name));
                return close_src(false);
            }
            if (x->verbose)
                std::printf("removed %s\n", quote(dst_name));
            *new_dst = true;
            if (x->set_security_context
                && !set_process_security_ctx(src_name, dst_name, dst_mode, true, x))
                return close_src(false);
        }
    }

    for (;;) {
        if (*new_dst) {
            // Exclusive creation: whatever appeared at the name since the caller
            // removed it is not ours to write into.
            mode_t open_mode = dst_mode & ~omitted_permissions;
            dest_desc = open_safer(dst_name, O_WRONLY | O_CREAT | O_EXCL, open_mode);
            dest_errno = errno;
            made_here = dest_desc >= 0;
            if (made_here && created)
                *created = true;

            if (dest_desc < 0 && dest_errno == EEXIST && !x->move_mode) {
                struct stat dangling_link_sb;
                if (lstat(dst_name, &dangling_link_sb) == 0
                    && S_ISLNK(dangling_link_sb.st_mode)) {
                    if (!x->write_through_dangling_symlink) {
                        error(0, 0, "not writing through dangling symlink %s", quote(dst_name));
                        return close_src(false);
                    }
                    dest_desc = open_safer(dst_name, O_WRONLY | O_CREAT, open_mode);
                    dest_errno = errno;
                }
            }

            // A name ending in a slash asked for a directory, not a file.
            if (dest_desc < 0 && dest_errno == EISDIR && ends_in_slash(dst_name))
                dest_errno = ENOTDIR;
        } else {
            // An existing file keeps its own permissions; nothing was withheld.
            omitted_permissions = 0;
        }

        if (dest_desc >= 0)
            break;
        // The destination vanished since it was examined: create it.
        if (dest_errno == ENOENT && !*new_dst && !x->move_mode) {
            *new_dst = true;
            continue;
        }
        error(0, dest_errno, "cannot create regular file %s", quote(dst_name));
        return close_src(false);
    }

    if (fstat(dest_desc, &sb) != 0) {
        error(0, errno, "cannot fstat %s", quote(dst_name));
        return close_both(false);
    }
    if (made_here && created_sb)
        *created_sb = sb;

    if (data_copy_required && x->reflink_mode != REFLINK_NEVER) {
        bool clone_ok = clone_file(dest_desc, source_desc) == 0;
        if (clone_ok || x->reflink_mode == REFLINK_ALWAYS) {
            if (!clone_ok) {
                error(0, errno, "failed to clone %s from %s", quote_n(0, dst_name),
                      quote_n(1, src_name));
                return close_both(false);
            }
            data_copy_required = false;
        }
    }

    if (data_copy_required
        && !transfer_data(source_desc, dest_desc, src_open_sb, sb, x, src_name, dst_name,
                          &iob))
        return close_both(false);

    if (x->preserve_timestamps) {
        struct timespec times[2] = {src_sb->st_atim, src_sb->st_mtim};
        if (fdutimens(dest_desc, dst_name, times) != 0) {
            error(0, errno, "preserving times for %s", quote(dst_name));
            // Times asked for and not given fail the copy; only a strict
            // record stops before the remaining attribute steps.
            if (x->strict_preserve)
                return close_both(false);
            return_val = false;
        }
    }

    if (x->preserve_owner && (src_sb->st_uid != sb.st_uid || src_sb->st_gid != sb.st_gid)) {
        switch (set_owner(x, dst_name, dest_desc, src_sb, *new_dst, &sb)) {
        case -1:
            return close_both(false);
        case 0:
            // Special bits are only safe on a file owned as the source was.
            src_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
            break;
        default:
            break;
        }
    }

    if (x->preserve_extended_attributes) {
        // The attributes can only be written to a file its owner may write.
        bool access_changed = false;
        if (!(sb.st_mode & S_IWUSR) && geteuid() != 0)
            access_changed = fchmod_or_lchmod(dest_desc, dst_name, 0600) == 0;
        if (!copy_attr(src_name, source_desc, dst_name, dest_desc, x)
            && x->strict_preserve_extended_attributes)
            return_val = false;
        // Best effort: the permission step below sets the final mode anyway.
        if (access_changed)
            fchmod_or_lchmod(dest_desc, dst_name, dst_mode & ~omitted_permissions);
    }

    set_author(dst_name, dest_desc, src_sb);

    if (x->preserve_permissions || x->move_mode) {
        if (copy_acl(src_name, source_desc, dst_name, dest_desc, src_mode) != 0
            && x->strict_preserve)
            return_val = false;
    } else if (x->force_mode) {
        if (set_acl(dst_name, dest_desc, x->forced_mode) != 0)
            return_val = false;
    } else if (x->apply_umask_mode) {
        if (set_acl(dst_name, dest_desc, 0666 & ~cached_umask()) != 0)
            return_val = false;
    } else if (omitted_permissions != 0) {
        omitted_permissions &= ~cached_umask();
        if (omitted_permissions != 0 && fchmod_or_lchmod(dest_desc, dst_name, dst_mode) != 0) {
            error(0, errno, "preserving permissions for %s", quote(dst_name));
            if (x->strict_preserve)
                return_val = false;
        }
    }

    return close_both(return_val);
}

}  // namespace fieldkit
