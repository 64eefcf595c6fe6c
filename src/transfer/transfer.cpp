#include "transfer.h"

#include "error.h"
#include "extent-scan.h"
#include "full-write.h"
#include "quotearg.h"
#include "safe-read.h"
#include "xalloc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace fieldkit {

size_t gcd(size_t u, size_t v)
{
    while (v != 0) {
        size_t t = u % v;
        u = v;
        v = t;
    }
    return u;
}

size_t lcm(size_t u, size_t v)
{
    return u * (v / gcd(u, v));
}

void *ptr_align(const void *ptr, size_t alignment)
{
    const char *p0 = static_cast<const char *>(ptr);
    const char *p1 = p0 + alignment - 1;
    return const_cast<char *>(p1 - reinterpret_cast<uintptr_t>(p1) % alignment);
}

size_t io_blksize(const struct stat *st)
{
    constexpr size_t io_bufsize = 65536;
    // A block size that is absurd or missing is taken as the traditional 512.
    size_t blksize = 0 < st->st_blksize && st->st_blksize <= blksize_t{1} << 61
                         ? static_cast<size_t>(st->st_blksize)
                         : 512;
    return std::max(io_bufsize, blksize);
}

size_t buffer_lcm(size_t a, size_t b, size_t limit)
{
    size_t size;
    if (!a) {
        size = b ? b : 8 * 1024;
    } else if (!b) {
        size = a;
    } else {
        size_t m = a / gcd(a, b);
        size_t product = m * b;
        size = product <= limit && product / b == m ? product : a;
    }
    return std::min(size, limit);
}

bool is_nul(const void *buf, size_t n)
{
    const char *cbuf = static_cast<const char *>(buf);
    // The caller's sentinel ends both loops without a bounds check.
    const char *p = cbuf;
    for (;;) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        if (word != 0)
            break;
        p += sizeof word;
    }
    while (!*p)
        ++p;
    return cbuf + n <= p;
}

bool is_probably_sparse(const struct stat *st)
{
    return S_ISREG(st->st_mode) && st->st_blocks < st->st_size / 512;
}

namespace {

// A block of zeros to write holes out of.
struct zero_block {
    const char *data;
    size_t size;
};

zero_block allocate_zeros()
{
    static const char fallback[1024] = {};
    constexpr size_t wanted = 65536;
    // Never freed: it serves until the process ends.
    if (const void *big = calloc(wanted, 1))
        return {static_cast<const char *>(big), wanted};
    // Not being able to afford the big block only makes more writes.
    return {fallback, sizeof fallback};
}

}  // namespace

bool write_zeros(int fd, off_t n)
{
    // Run state: allocated at the first hole written out, and constant from
    // then on (its initialisation is the language's, safe from any thread).
    static const zero_block zeros = allocate_zeros();

    while (n > 0) {
        size_t chunk = std::min(static_cast<uintmax_t>(n), static_cast<uintmax_t>(zeros.size));
        if (full_write(fd, zeros.data, chunk) != chunk)
            return false;
        n -= chunk;
    }
    return true;
}

namespace {

// After a read of SRC_FD answered EAGAIN: makes SRC_FD blocking, if it was
// not, so that the read can be tried again and wait as a blocking one
// would.  A source is opened without blocking before it is examined, and a
// regular file keeps that flag; most never answer EAGAIN, and clearing the
// flag only here costs them nothing.  False with errno EAGAIN when the
// descriptor was blocking already or its flags cannot be changed.
bool made_blocking(int src_fd)
{
    int flags = fcntl(src_fd, F_GETFL);
    bool cleared = flags >= 0 && (flags & O_NONBLOCK)
                   && fcntl(src_fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    errno = EAGAIN;
    return cleared;
}

// Moves up to READ_LIMIT bytes in the kernel, adding them to *TOTAL_N_READ.
// True when the source's end has been reached (nothing more to copy); false
// when the remainder, from the current offsets, is left to the read/write
// loop, which also meets and reports any real error.  KNOWN_SIZE is as
// for sparse_copy.
bool kernel_copy(int src_fd, int dest_fd, uintmax_t *read_limit, off_t *total_n_read,
                 off_t known_size)
{
    off_t moved = 0;
    while (*read_limit != 0) {
        size_t want = std::min(*read_limit, static_cast<uintmax_t>(SYS_BUFSIZE_MAX));
        ssize_t n = copy_file_range(src_fd, nullptr, dest_fd, nullptr, want, 0);
        if (n < 0) {
            if (errno == EINTR || (errno == EAGAIN && made_blocking(src_fd)))
                continue;
            return false;
        }
        if (n == 0) {
            // Some file systems answer 0 for data they cannot copy, so 0 is
            // the end only at or past the source's size.  The offset is at
            // least what was moved here, which settles the usual case
            // without asking for it.
            struct stat st;
            if (fstat(src_fd, &st) != 0 || !S_ISREG(st.st_mode))
                return false;
            if (st.st_size <= moved)
                return true;
            off_t position = lseek(src_fd, 0, SEEK_CUR);
            return position >= 0 && st.st_size <= position;
        }
        moved += n;
        *read_limit -= n;
        *total_n_read += n;
        // A call that moved less than asked, ending at the size the source
        // had when it was opened, met its end: a local file system answers
        // short only there.  Had the file grown, the call would have moved
        // past that size and the loop would go on to the real end.
        if (known_size > 0 && moved == known_size && static_cast<size_t>(n) < want)
            return true;
    }
    return true;
}

}  // namespace

char *io_buffer_get(io_buffer *b)
{
    if (!b->block) {
        // The slop keeps the aligned buffer inside the block with the
        // zero test's sentinel word after it.
        b->block = static_cast<char *>(xmalloc(b->size + b->alignment + sizeof(uintmax_t) - 1));
        b->buf = static_cast<char *>(ptr_align(b->block, b->alignment));
    }
    return b->buf;
}

void io_buffer_free(io_buffer *b)
{
    free(b->block);
    b->block = nullptr;
    b->buf = nullptr;
}

bool sparse_copy(int src_fd, int dest_fd, io_buffer *iob, bool make_holes,
                 const char *src_name, const char *dst_name, uintmax_t read_limit,
                 off_t *total_n_read, bool *last_write_made_hole, off_t known_size)
{
    *last_write_made_hole = false;
    *total_n_read = 0;

    if (!make_holes && kernel_copy(src_fd, dest_fd, &read_limit, total_n_read, known_size))
        return true;
    if (read_limit == 0)
        return true;

    char *buf = io_buffer_get(iob);
    while (read_limit != 0) {
        size_t want = std::min(read_limit, static_cast<uintmax_t>(iob->size));
        ssize_t n_read = safe_read(src_fd, buf, want);
        if (n_read < 0 && errno == EAGAIN && made_blocking(src_fd))
            continue;
        if (n_read < 0) {
            error(0, errno, "error reading %s", quote(src_name));
            return false;
        }
        if (n_read == 0)
            break;
        size_t n = n_read;
        read_limit -= n;
        *total_n_read += n;

        bool make_hole = false;
        if (make_holes) {
            buf[n] = 1;
            make_hole = is_nul(buf, n);
            if (make_hole && lseek(dest_fd, n, SEEK_CUR) < 0) {
                error(0, errno, "cannot lseek %s", quote(dst_name));
                return false;
            }
        }
        if (!make_hole && full_write(dest_fd, buf, n) != n) {
            error(0, errno, "error writing %s", quote(dst_name));
            return false;
        }
        *last_write_made_hole = make_hole;
    }
    return true;
}

namespace {

// A scan whose batch is released on every way out of the walk, a failed
// read of the scan included.
struct owned_scan {
    extent_scan scan;
    explicit owned_scan(int fd) { extent_scan_init(fd, &scan); }
    ~owned_scan() { extent_scan_free(&scan); }
    owned_scan(const owned_scan &) = delete;
    owned_scan &operator=(const owned_scan &) = delete;
};

}  // namespace

bool extent_copy(int src_fd, int dest_fd, io_buffer *buf, off_t src_total_size,
                 int sparse_mode, const char *src_name, const char *dst_name,
                 bool *require_normal_copy)
{
    owned_scan owned(src_fd);
    extent_scan &scan = owned.scan;
    *require_normal_copy = false;

    off_t last_ext_start = 0;
    uint64_t last_ext_len = 0;
    off_t dest_pos = 0;
    // Where the copy ends: the size the status gave, unless a read meets
    // the source's end sooner (a sysfs file, whose status gives a size that
    // its reads never reach, or a file shrinking as it is read).
    off_t copy_end = src_total_size;
    bool wrote_hole_at_eof = true;

    while (!scan.reached_last_extent) {
        if (!extent_scan_read(&scan)) {
            if (scan.reached_last_extent)
                break;
            if (scan.first_scan_failed) {
                *require_normal_copy = true;
                return false;
            }
            error(0, errno, "%s: failed to get extents info", quote(src_name));
            return false;
        }

        for (uint32_t i = 0; i < scan.extent_count; i++) {
            const extent_entry &e = scan.extents[i];
            off_t ext_start = e.logical_start;
            uint64_t ext_len = e.length;
            off_t hole_size = ext_start - last_ext_start - static_cast<off_t>(last_ext_len);
            wrote_hole_at_eof = false;

            if (hole_size != 0) {
                if (lseek(src_fd, ext_start, SEEK_SET) < 0) {
                    error(0, errno, "cannot lseek %s", quote(src_name));
                    return false;
                }
                if (sparse_mode != SPARSE_NEVER) {
                    if (lseek(dest_fd, ext_start, SEEK_SET) < 0) {
                        error(0, errno, "cannot lseek %s", quote(dst_name));
                        return false;
                    }
                    wrote_hole_at_eof = true;
                } else if (!write_zeros(dest_fd, hole_size)) {
                    error(0, errno, "%s: write failed", quote(dst_name));
                    return false;
                }
            }

            last_ext_start = ext_start;
            last_ext_len = ext_len;

            off_t n_read;
            if (!sparse_copy(src_fd, dest_fd, buf, sparse_mode == SPARSE_ALWAYS,
                             src_name, dst_name, ext_len, &n_read, &wrote_hole_at_eof))
                return false;
            dest_pos = ext_start + n_read;
            // An extent read short met the source's end: what was read is
            // the whole file, and nothing after it is a hole to recreate.
            if (static_cast<uint64_t>(n_read) < ext_len)
                copy_end = dest_pos;
            if (dest_pos == copy_end) {
                scan.reached_last_extent = true;
                break;
            }
        }
        extent_scan_free(&scan);
    }

    // A hole at the end was made by seeking, and a source that ended in a
    // hole has no extent for it: either way the length is set here.
    if (dest_pos < copy_end || wrote_hole_at_eof) {
        bool extended = sparse_mode != SPARSE_NEVER
                            ? ftruncate(dest_fd, copy_end) == 0
                            : write_zeros(dest_fd, copy_end - dest_pos);
        if (!extended) {
            error(0, errno, "failed to extend %s", quote(dst_name));
            return false;
        }
    }
    return true;
}

int clone_file(int dest_fd, int src_fd)
{
    return ioctl(dest_fd, FICLONE, src_fd);
}

}  // namespace fieldkit
