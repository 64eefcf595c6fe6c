// Moving the data of a regular copy: the read/write loop that can make holes,
// the extent walk, and cloning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace fieldkit {

// How holes are made in a copy: never, where the source has them (or its
// blocks say it is sparse), or wherever a block is all zeros.
enum Sparse_type : int { SPARSE_UNUSED = 0, SPARSE_NEVER = 1, SPARSE_AUTO = 2, SPARSE_ALWAYS = 3 };

// The read/write loop's buffer.  Its owner sets SIZE and ALIGNMENT and calls
// io_buffer_free on every path; the loop allocates the block on first use,
// so a copy that the kernel does whole never pays for it.
struct io_buffer {
    size_t size = 0;        // bytes per read, and the unit of the hole test
    size_t alignment = 1;   // of the working buffer; a multiple of the word size
    char *block = nullptr;  // the allocation, null until first use
    char *buf = nullptr;    // the working buffer inside BLOCK, with one spare word after SIZE
};
// The working buffer of B, allocated on the first call (exhaustion ends the
// program through xalloc).
char *io_buffer_get(io_buffer *b);
// Releases B's block, if any; B can then be used again.
void io_buffer_free(io_buffer *b);

// Copies up to READ_LIMIT bytes from SRC_FD to DEST_FD through BUF, reading
// BUF->size bytes at a time and seeking over all-zero chunks when
// MAKE_HOLES.  Without holes the data moves in the kernel where it can
// (copy_file_range), the loop taking over from the current offsets where it
// cannot, with the same results; BUF is allocated only if the loop runs.
// KNOWN_SIZE, when positive, is the size that the status of SRC_FD, a
// regular file read from offset 0, gave: once the kernel has moved exactly
// that much in a call that stopped short of what it was asked for, the end
// is taken as reached without a further call that would answer 0.  A source
// that has grown since is copied to its real end, as without it.
// A source left non-blocking is read as a blocking one would be: its
// O_NONBLOCK is cleared when a read or the kernel copy answers EAGAIN.
// False after reporting "error reading %s", "error writing %s" or "cannot
// lseek %s".
bool sparse_copy(int src_fd, int dest_fd, io_buffer *buf, bool make_holes,
                 const char *src_name, const char *dst_name, uintmax_t read_limit,
                 off_t *total_n_read, bool *last_write_made_hole, off_t known_size = -1);
// True when the N bytes at BUF are all zero; needs a nonzero byte at BUF[N].
bool is_nul(const void *buf, size_t n);
// A regular file with fewer allocated blocks than its size needs.
bool is_probably_sparse(const struct stat *st);
// Writes N zero bytes at FD's position; false with errno.  Run state: the
// block of zeros it writes from is allocated at the first call and kept for
// the process.
bool write_zeros(int fd, off_t n);
// Copies only the source's extents, each through sparse_copy with BUF (so in
// the kernel unless SPARSE_MODE is SPARSE_ALWAYS), and gives the copy the
// length SRC_TOTAL_SIZE, the source's size by its status, holes at its end
// included; a read that meets the source's end sooner ends the copy there,
// with what was read.  False with
// *REQUIRE_NORMAL_COPY set when the file system cannot list them (nothing
// reported); false otherwise after reporting the error.
bool extent_copy(int src_fd, int dest_fd, io_buffer *buf, off_t src_total_size,
                 int sparse_mode, const char *src_name, const char *dst_name,
                 bool *require_normal_copy);
// 0 when DEST_FD now shares SRC_FD's data (FICLONE), -1 with errno.
int clone_file(int dest_fd, int src_fd);

// The preferred transfer size of a file: at least 64 KiB.
size_t io_blksize(const struct stat *st);
// A size suiting both A and B, never above LIMIT.
size_t buffer_lcm(size_t a, size_t b, size_t limit);
// Greatest common divisor and least common multiple (no overflow check).
size_t gcd(size_t u, size_t v);
size_t lcm(size_t u, size_t v);
// The first address at or above PTR that is a multiple of ALIGNMENT.
void *ptr_align(const void *ptr, size_t alignment);

}  // namespace fieldkit
