// Copying the content of one regular file, then the attribute steps the
// options record asks for, in a fixed order.
#include "copy-internal.h"
#include "dirname.h"
#include "error.h"
#include "output.h"
#include "fadvise.h"
#include "file-id.h"
#include "open-safer.h"
#include "proc-fd.h"
#include "qcopy-acl.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "selinux.h"
#include "signal-undo.h"
#include "temp-name.h"
#include "transfer.h"
#include "unique-fd.h"
#include "utimens.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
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

    // Sequential advice only widens the read-ahead after the first window
    // (128 KiB on Linux); a file that fits in it is read whole by the first
    // read-ahead anyway, and the call would be all the advice costs.
    constexpr off_t sequential_advice_min = 128 * 1024;
    if (!S_ISREG(src_open_sb.st_mode) || src_open_sb.st_size > sequential_advice_min)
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

    // The source was opened at offset 0 and nothing has read it: the size
    // its status gave lets the kernel copy end without a call answering 0.
    off_t known_size = S_ISREG(src_open_sb.st_mode) ? src_open_sb.st_size : -1;
    off_t n_read = 0;
    bool wrote_hole_at_eof = false;
    if (!sparse_copy(source_desc, dest_desc, iob, make_holes, src_name, dst_name,
                     UINTMAX_MAX, &n_read, &wrote_hole_at_eof, known_size))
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

namespace {

// One regular-file copy: its arguments, and what its steps hand on.
struct reg_copy {
    const char *src_name;
    const char *dst_name;  // for messages
    const cp_options *x;
    int dir_fd;            // where the destination is acted on:
    const char *dst_base;  //   DST_BASE relative to DIR_FD
    mode_t dst_mode;
    mode_t omitted_permissions;
    bool *new_dst;
    const struct stat *src_sb;
    struct stat *created_sb;
    bool *created;
    copy_target *target;  // may be null

    mode_t src_mode = 0;
    bool data_copy_required = false;
    int source_desc = -1;
    bool source_examined = false;  // SRC_SB is SOURCE_DESC's own status
    int dest_desc = -1;
    int made_note = -1;      // the depth of the note of the file made, or -1
    bool made_here = false;  // by the exclusive create
    bool made_at_name = false;  // so, under the destination's own name
    mode_t created_mode = 0;    // the mode asked of that create
    struct stat src_open_sb {};
    struct stat dst_open_sb {};
    io_buffer iob {};
};

int open_at(const reg_copy &r, int flags, mode_t mode = 0)
{
    return fd_safer(openat(r.dir_fd, r.dst_base, flags, mode));
}

// Opens the source unless the caller did, and proves that the open file is
// the one the caller examined.  False after reporting.
bool open_source(reg_copy &r)
{
    if (r.source_desc < 0)
        r.source_desc = open_source(r.src_name, r.x);
    if (r.source_desc < 0)
        return false;
    if (r.source_examined) {
        r.src_open_sb = *r.src_sb;
        return true;
    }
    if (fstat(r.source_desc, &r.src_open_sb) != 0) {
        error(0, errno, "cannot fstat %s", quote(r.src_name));
        return false;
    }
    if (file_id_of(r.src_open_sb) != file_id_of(*r.src_sb)) {
        error(0, 0, "skipping file %s, as it was replaced while being copied",
              quote(r.src_name));
        return false;
    }
    return true;
}

// An existing destination is opened for writing in place; one that cannot
// be opened is removed when the record says so.  1 opened, 0 to be created,
// -1 after reporting.
int open_existing_destination(reg_copy &r)
{
    const cp_options *x = r.x;
    r.dest_desc = open_at(r, O_WRONLY | (r.data_copy_required ? O_TRUNC : 0));
    int dest_errno = errno;

    if (r.dest_desc >= 0 && (x->set_security_context || x->preserve_security_context)) {
        if (!set_file_security_ctx(r.dst_name, {.process_local = x->preserve_security_context}, x)
            && x->strict_preserve_context)
            return -1;
    }
    if (r.dest_desc < 0 && x->remove_dest_on_open_failure) {
        if (unlinkat(r.dir_fd, r.dst_base, 0) != 0) {
            error(0, errno, "cannot remove %s", quote(r.dst_name));
            return -1;
        }
        if (x->verbose)
            out_printf("removed %s\n", quote(r.dst_name));
        *r.new_dst = true;
        if (x->set_security_context
            && !set_process_security_ctx(r.src_name, r.dst_name, r.dst_mode, true, x))
            return -1;
        return 0;
    }
    errno = dest_errno;
    return r.dest_desc >= 0 ? 1 : 0;
}

// Notes the file just made under R.dst_base for a fatal signal to remove: a
// name this run's exclusive create has just given it.  By the name at first,
// by its identity once that is known (see note_identity).
void note_made(reg_copy &r)
{
    r.made_note = undo_add({.kind = undo_kind::remove_file, .dir_fd = r.dir_fd, .a = r.dst_base});
}

// The note of the file made, now by its identity SB: whatever later takes
// its name is not removed in its place.
void note_identity(reg_copy &r, const struct stat &sb)
{
    if (r.made_note < 0 || sb.st_ino == 0)
        return;
    undo_drop(r.made_note);
    r.made_note = undo_add({.kind = undo_kind::remove_file,
                            .dir_fd = r.dir_fd,
                            .a = r.dst_base,
                            .dev = sb.st_dev,
                            .ino = sb.st_ino});
}

// The cached pages of the earlier copy that a large new one replaces
// compete with the new copy's for memory until the new file takes its
// place, and can slow the copy down several times: dropped first (a clean
// page is on disk, so only cache goes).  The name is opened without
// following it or reading anything, and reopened for reading through /proc
// only once it is known to be a regular file, so no device or FIFO swapped
// in for it is ever opened.  Best effort: where any of it fails, nothing is
// dropped.
void drop_cached_pages_of_earlier_copy(const reg_copy &r)
{
    constexpr off_t worth_dropping = off_t(64) << 20;
    if (!S_ISREG(r.src_open_sb.st_mode) || r.src_open_sb.st_size < worth_dropping)
        return;
    unique_fd old(openat(r.dir_fd, r.dst_base, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat sb;
    if (!old || fstat(old.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size < worth_dropping
        || !proc_is_kernels())
        return;
    unique_fd readable(open(proc_fd_name(old.get()).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (readable)
        fdadvise(readable.get(), 0, 0, FADVISE_DONTNEED);
}

// Creation aside: a fresh name beside the destination, made exclusively
// (so never through a link) with mode 0600; a taken name is followed by
// another.  Sets errno when it fails.
void create_aside(reg_copy &r)
{
    copy_target &t = *r.target;
    if (t.dest_existed)
        drop_cached_pages_of_earlier_copy(r);
    std::string dir = leading_part(r.dst_base);
    if (t.staging && dir.empty())
        dir = std::string(t.staging) + "/";
    // A file without a name is never seen by anyone until it is linked in
    // whole, and leaves nothing behind when the run is killed.
    if (t.unnamed_ok && !t.dest_existed) {
        std::string where = dir.empty() ? "." : dir;
        r.dest_desc = fd_safer(openat(r.dir_fd, where.c_str(), O_TMPFILE | O_WRONLY, 0600));
        if (r.dest_desc >= 0) {
            r.made_here = true;
            if (r.created)
                *r.created = true;
            return;
        }
        // Not where the file system cannot: a name serves instead.
    }
    for (int attempt = 1;; ++attempt) {
        std::string name = dir + temporary_name();
        r.dest_desc = fd_safer(openat(r.dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        if (r.dest_desc >= 0) {
            t.created_name = name;
            r.dst_base = t.created_name.c_str();
            note_made(r);
            break;
        }
        if (errno != EEXIST || attempt == 100)
            break;
    }
    int dest_errno = errno;
    r.made_here = r.dest_desc >= 0;
    if (r.made_here && r.created)
        *r.created = true;
    errno = dest_errno;
}

// The destination the caller made, taken over as if create_destination
// had just made it.
void adopt_made_destination(reg_copy &r, const made_destination &made)
{
    if (made.desc < 0)
        return;
    r.dest_desc = made.desc;
    r.made_note = made.note;
    r.made_here = r.made_at_name = true;
    r.created_mode = made.mode;
    if (r.created)
        *r.created = true;
}

// Exclusive creation: whatever appeared at the name since the caller removed
// it is not ours to write into.  Sets errno when it fails.
void create_destination(reg_copy &r)
{
    if (writes_aside(r.target)) {
        create_aside(r);
        return;
    }
    mode_t open_mode = r.dst_mode & ~r.omitted_permissions;
    r.dest_desc = open_at(r, O_WRONLY | O_CREAT | O_EXCL, open_mode);
    int dest_errno = errno;
    r.made_here = r.dest_desc >= 0;
    r.made_at_name = r.made_here;
    r.created_mode = open_mode;
    if (r.made_here)
        note_made(r);
    if (r.made_here && r.created)
        *r.created = true;

    if (r.dest_desc < 0 && dest_errno == EEXIST && !r.x->move_mode) {
        struct stat dangling_link_sb;
        if (fstatat(r.dir_fd, r.dst_base, &dangling_link_sb, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(dangling_link_sb.st_mode)) {
            if (!r.x->write_through_dangling_symlink) {
                error(0, 0, "not writing through dangling symlink %s", quote(r.dst_name));
                errno = 0;
                return;
            }
            r.dest_desc = open_at(r, O_WRONLY | O_CREAT, open_mode);
            dest_errno = errno;
        }
    }

    // A name ending in a slash asked for a directory, not a file.
    if (r.dest_desc < 0 && dest_errno == EISDIR && ends_in_slash(r.dst_name))
        dest_errno = ENOTDIR;
    errno = dest_errno;
}

// Whether the status of the file just made can go without asking for it:
// made by the exclusive create at its name, it is a regular file with at
// most the mode asked for less the umask, and nothing after needs more of it
// (its identity for a record of made files or for putting a backup back,
// its owner, its block size for the caller).  The transfer's buffer then
// suits any block size up to its own size.
bool status_goes_without_asking(const reg_copy &r)
{
    const cp_options *x = r.x;
    return r.made_at_name && r.target && !r.target->wants_dest_status
           && x->created_dests == nullptr && x->backup_type == BACKUP_NONE
           && !x->preserve_owner && !x->preserve_extended_attributes;
}

// Opens or creates the destination, and takes its status.  False after
// reporting.
bool open_destination(reg_copy &r)
{
    if (!*r.new_dst) {
        int opened = open_existing_destination(r);
        if (opened < 0)
            return false;
        // An existing file keeps its own permissions; nothing was withheld.
        if (opened > 0)
            r.omitted_permissions = 0;
        // The destination vanished since it was examined: create it.
        else if (!*r.new_dst && errno == ENOENT && !r.x->move_mode)
            *r.new_dst = true;
        else if (!*r.new_dst) {
            error(0, errno, "cannot create regular file %s", quote(r.dst_name));
            return false;
        }
    }
    // One the caller made is there already.
    if (*r.new_dst && !r.made_here) {
        create_destination(r);
        if (r.dest_desc < 0) {
            // errno 0: refused, and already said why.
            if (errno != 0)
                error(0, errno, "cannot create regular file %s", quote(r.dst_name));
            return false;
        }
    }

    if (status_goes_without_asking(r)) {
        // st_ino 0: not examined.
        r.dst_open_sb = {};
        r.dst_open_sb.st_mode = S_IFREG | (r.created_mode & ~cached_umask());
        r.dst_open_sb.st_nlink = 1;
    } else if (fstat(r.dest_desc, &r.dst_open_sb) != 0) {
        error(0, errno, "cannot fstat %s", quote(r.dst_name));
        return false;
    }
    if (r.made_here && r.created_sb)
        *r.created_sb = r.dst_open_sb;
    if (r.made_here)
        note_identity(r, r.dst_open_sb);
    return true;
}

// The data: a clone when the record asks for one, else the transfer.  False
// after reporting.
bool move_data(reg_copy &r)
{
    const cp_options *x = r.x;
    if (r.data_copy_required && x->reflink_mode != REFLINK_NEVER) {
        bool clone_ok = clone_file(r.dest_desc, r.source_desc) == 0;
        if (clone_ok || x->reflink_mode == REFLINK_ALWAYS) {
            if (!clone_ok) {
                error(0, errno, "failed to clone %s from %s", quote_n(0, r.dst_name),
                      quote_n(1, r.src_name));
                return false;
            }
            r.data_copy_required = false;
        }
    }
    return !r.data_copy_required
           || transfer_data(r.source_desc, r.dest_desc, r.src_open_sb, r.dst_open_sb, x,
                            r.src_name, r.dst_name, &r.iob);
}

// Times, owner and group, extended attributes, author and permissions,
// through the destination's descriptor.  False when one of them failed the
// copy; a strict record stops at the first such failure.
bool apply_attributes(reg_copy &r)
{
    const cp_options *x = r.x;
    const struct stat *src_sb = r.src_sb;
    bool ok = true;

    if (x->preserve_timestamps && !preserve_times(r.dst_name, r.dest_desc, false, *src_sb)) {
        // Times asked for and not given fail the copy; only a strict record
        // stops before the remaining attribute steps.
        if (x->strict_preserve)
            return false;
        ok = false;
    }

    if (x->preserve_owner
        && (src_sb->st_uid != r.dst_open_sb.st_uid || src_sb->st_gid != r.dst_open_sb.st_gid)) {
        switch (set_owner(x, r.dst_name, r.dest_desc, src_sb, *r.new_dst, &r.dst_open_sb)) {
        case -1:
            return false;
        case 0:
            // Special bits are only safe on a file owned as the source was.
            r.src_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
            break;
        default:
            break;
        }
    }

    if (x->preserve_extended_attributes) {
        // The attributes can only be written to a file its owner may write.
        bool access_changed = false;
        if (!(r.dst_open_sb.st_mode & S_IWUSR) && geteuid() != 0)
            access_changed = fchmod_or_lchmod(r.dest_desc, r.dst_name, 0600) == 0;
        if (!copy_attr(r.src_name, r.source_desc, r.dst_name, r.dest_desc, x)
            && x->strict_preserve_extended_attributes)
            ok = false;
        // Best effort: the permission step below sets the final mode anyway.
        if (access_changed)
            (void) fchmod_or_lchmod(r.dest_desc, r.dst_name,
                                    r.dst_mode & ~r.omitted_permissions);
    }

    set_author(r.dst_name, r.dest_desc, src_sb);

    // A file this call created exclusively under the forced mode has that
    // mode already, and no ACL unless its directory gave it one: then the
    // write would change nothing.  The file itself is asked, each time, so
    // that no default ACL its directory was given meanwhile goes unseen.
    // (The attribute steps above may have changed the mode since the status
    // was taken.)
    bool forced_mode_in_place = x->force_mode && !x->preserve_permissions && !x->move_mode
                                && r.made_here && !x->preserve_extended_attributes
                                && mode_already_exact(r.dest_desc, r.dst_open_sb, x->forced_mode);
    switch (apply_permission_rule(x, r.src_name, r.source_desc, r.src_mode, r.dst_name,
                                  r.dest_desc, 0666, forced_mode_in_place)) {
    case permission_rule::done:
        break;
    case permission_rule::failed:
        ok = false;
        break;
    case permission_rule::none:
        if (r.omitted_permissions != 0 && (r.omitted_permissions & ~cached_umask()) != 0
            && fchmod_or_lchmod(r.dest_desc, r.dst_name, r.dst_mode) != 0) {
            error(0, errno, "preserving permissions for %s", quote(r.dst_name));
            if (x->strict_preserve)
                ok = false;
        }
        break;
    }
    return ok;
}

// Closes the destination, then the source, reporting either failure; on
// success a caller that asked for it receives the destination still open
// instead.  OK, or false when a close failed.
bool finish(reg_copy &r, bool ok)
{
    if (r.dest_desc >= 0) {
        if (ok && r.target && r.target->keep_dest_open) {
            r.target->dest_fd = r.dest_desc;
            r.target->dest_sb = r.dst_open_sb;
        } else if (close(r.dest_desc) < 0) {
            error(0, errno, "failed to close %s", quote(r.dst_name));
            ok = false;
        }
    }
    if (r.source_desc >= 0 && close(r.source_desc) < 0) {
        error(0, errno, "failed to close %s", quote(r.src_name));
        ok = false;
    }
    io_buffer_free(&r.iob);
    return ok;
}

}  // namespace

bool copy_reg(const char *src_name, const char *dst_name, const cp_options *x,
              mode_t dst_mode, mode_t omitted_permissions, bool *new_dst,
              const struct stat *src_sb, struct stat *created_sb, bool *created,
              opened_source source, copy_target *target, made_destination made)
{
    reg_copy r{
        .src_name = src_name,
        .dst_name = dst_name,
        .x = x,
        .dir_fd = target ? target->dir_fd : AT_FDCWD,
        .dst_base = target && target->base ? target->base : dst_name,
        .dst_mode = dst_mode,
        .omitted_permissions = omitted_permissions,
        .new_dst = new_dst,
        .src_sb = src_sb,
        .created_sb = created_sb,
        .created = created,
        .target = target,
        .src_mode = src_sb->st_mode,
        .data_copy_required = x->copy_contents,
        .source_desc = source.desc,
        .source_examined = source.examined,
    };
    adopt_made_destination(r, made);
    bool ok = open_source(r) && open_destination(r) && move_data(r);
    // The attribute steps run only on a complete copy.
    ok = ok && apply_attributes(r);
    return finish(r, ok);
}

}  // namespace fieldkit
