/*
 * Tests the copying functions on real files, pipes and devices, checking content, byte counts,
 * holes and messages. Two C library functions are replaced for the whole executable:
 * copy_file_range obeys the global kernel_plan, which can stop the kernel copy early, and malloc
 * counts large blocks where no sanitizer is in use. The sparse-copy tests open their files with
 * open_pair and go through run_sparse_copy, which gathers the outcome in a copy_result.
 * kernel_plan outlives a test and is used up by a copy, so it is set before each limited copy and
 * cleared after it.
 */
#include "copy-internal.h"
#include "error.h"
#include "test_support.h"
#include "transfer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// This executable's copy_file_range stands in front of the C library's, so
// that a test can make the kernel copy answer like a file system that cannot
// copy some data.
namespace {
// A positive budget shrinks as data moves and then acts like 0. With {70000, EXDEV, 0}, calls
// succeed until 70000 bytes have moved, and the next one fails with EXDEV.
struct kernel_copy_plan {
    long budget = -1;        // bytes the kernel copy moves before it gives up; -1 no limit
    int give_up_errno = 0;   // then fail with this, or answer 0 when it is 0
    // Counts the calls answered here without the kernel as well.
    int calls = 0;
};
kernel_copy_plan kernel_plan;
}  // namespace

// The code under test reaches this definition through the ordinary name, so it needs no hook of
// its own.
extern "C" ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out,
                                   size_t len, unsigned int flags)
{
    kernel_plan.calls++;
    if (kernel_plan.budget >= 0) {
        // A spent budget answers without entering the kernel, so both file offsets stay where the
        // last real copy left them.
        if (kernel_plan.budget == 0) {
            errno = kernel_plan.give_up_errno;
            return kernel_plan.give_up_errno ? -1 : 0;
        }
        // The kernel can then move no more than the budget, which is why the subtraction below
        // cannot take it under 0 and turn it into "no limit".
        len = std::min(len, static_cast<size_t>(kernel_plan.budget));
    }
    // The system call is made directly, since calling copy_file_range by name would come back to
    // this function.
    ssize_t n = syscall(SYS_copy_file_range, fd_in, off_in, fd_out, off_out, len, flags);
    // An unlimited budget of -1 is left alone, and so is the budget after an error or at the end
    // of the file.
    if (n > 0 && kernel_plan.budget > 0)
        kernel_plan.budget -= n;
    return n;
}

// And its malloc counts the blocks of transfer-buffer size, so that a test
// can see whether a copy allocated one.  The sanitizers bring their own
// allocator, which must not be bypassed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRANSFER_TEST_COUNTS_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test stands in an #if of its own because a compiler without __has_feature could not
// parse its use in the #elif above.
#define TRANSFER_TEST_COUNTS_MALLOC 0
#endif
#endif
#ifndef TRANSFER_TEST_COUNTS_MALLOC
#define TRANSFER_TEST_COUNTS_MALLOC 1
#endif

namespace {
// Initialized statically, so it can be counted in even when malloc is called before any
// constructor has run. A test sets it to 0 right before the call it measures.
int big_blocks = 0;
}  // namespace

#if TRANSFER_TEST_COUNTS_MALLOC
extern "C" void *__libc_malloc(size_t size);
// glibc's allocator is reached by its internal name, as a call to malloc here would recurse.
// Smaller requests, such as those for names and messages, are passed on uncounted.
extern "C" void *malloc(size_t size)
{
    if (size >= 65536)
        big_blocks++;
    return __libc_malloc(size);
}
#endif

namespace fieldkit {
namespace {

using testing_support::prerequisite;
using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::write_file;

// Equal to the size from which malloc counts a block, and to the smallest size io_blksize gives.
constexpr size_t chunk = 65536;

// A transfer buffer as the regular-file copier sizes it, page aligned.
struct transfer_buffer {
    io_buffer iob;
    // Sets the size and alignment only. The block is allocated at the first io_buffer_get, so a
    // null block afterwards means that the copy never asked for it.
    explicit transfer_buffer(size_t size) { iob.size = size; iob.alignment = 4096; }
    ~transfer_buffer() { io_buffer_free(&iob); }
};

struct copy_result {
    bool ok;
    off_t bytes_read;
    bool ended_in_hole;
    std::string err;
    bool buffer_allocated;
};

// The destination is truncated at each opening, so rounds of a loop that share one name all start
// from an empty file. Both descriptors are closed when the pair goes out of scope.
struct open_pair {
    int src, dst;
    open_pair(const std::string &src_name, const std::string &dst_name, int dst_flags = 0)
        : src(open(src_name.c_str(), O_RDONLY)),
          dst(open(dst_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | dst_flags, 0600))
    {
        // EXPECT and not ASSERT, because a constructor cannot contain the return that ASSERT
        // makes.
        EXPECT_GE(src, 0);
        EXPECT_GE(dst, 0);
    }
    ~open_pair()
    {
        close(src);
        close(dst);
    }
};

// By default the copy has no read limit, and a known_size of -1 says that the size is not known.
// "src" and "dst" are just the names to appear in messages, whatever the descriptors refer to.
copy_result run_sparse_copy(int src, int dst, size_t buf_size, bool make_holes,
                            uintmax_t read_limit = UINTMAX_MAX, off_t known_size = -1)
{
    transfer_buffer tb(buf_size);
    copy_result r{};
    testing::internal::CaptureStderr();
    r.ok = sparse_copy(src, dst, &tb.iob, make_holes, "src", "dst", read_limit, &r.bytes_read,
                       &r.ended_in_hole, known_size);
    r.err = testing::internal::GetCapturedStderr();
    // Looked at before tb is destroyed, which frees the block.
    r.buffer_allocated = tb.iob.block != nullptr;
    return r;
}

std::string zeros(size_t n)
{
    return std::string(n, '\0');
}

// Contains no zero byte, so none of it can be taken for a hole. The period of 23 does not divide
// the chunk size: byte 0 is 'a' but byte 65536 is 'j', so a chunk repeated or put in the wrong
// place shows.
std::string pattern(size_t n)
{
    std::string s(n, 'x');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 23);
    return s;
}

// The first hole at or after OFFSET, as the file system reports it.
off_t hole_at(const std::string &name, off_t offset)
{
    int fd = open(name.c_str(), O_RDONLY);
    // Every file has an implied hole at its end, so for a file without holes the answer is its
    // size.
    off_t hole = lseek(fd, offset, SEEK_HOLE);
    close(fd);
    return hole;
}

class transfer : public testing::Test {
protected:
    void SetUp() override { set_program_name("deploy"); }
    scratch_dir dir;
    std::string src = dir / "src", dst = dir / "dst";
};

TEST_F(transfer, sparse_copy_of_an_empty_source)
{
    write_file(src, "");
    // Both ways of copying must treat an empty source alike: success, nothing read, and no
    // trailing hole for the caller to extend.
    for (bool make_holes : {false, true}) {
        open_pair fds(src, dst);
        copy_result r = run_sparse_copy(fds.src, fds.dst, chunk, make_holes);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytes_read, 0);
        EXPECT_FALSE(r.ended_in_hole);
        EXPECT_EQ(read_file(dst), "");
    }
}

TEST_F(transfer, sparse_copy_skips_only_all_zero_chunks)
{
    std::string almost_zero = zeros(chunk);
    almost_zero.back() = 'z';
    struct row {
        const char *what;
        std::string content;
        bool ended_in_hole;
        off_t first_hole;   // in the destination, before any truncation
    };
    // With chunks of 65536 bytes, "zero middle" has its hole at 65536. In "zero end" the last
    // chunk is skipped without a write, so the file still ends at 131072 and reports that as its
    // first hole. One nonzero byte is enough to have a chunk written whole.
    const row rows[] = {
        {"zero middle", pattern(chunk) + zeros(chunk) + pattern(chunk), false, off_t(chunk)},
        {"zero end", pattern(chunk) + pattern(chunk) + zeros(chunk), true, off_t(2 * chunk)},
        {"last byte set", pattern(chunk) + almost_zero, false, off_t(2 * chunk)},
        {"one short chunk", std::string("\0\0\0z", 4), false, 4},
    };
    for (const row &r : rows) {
        write_file(src, r.content);
        open_pair fds(src, dst);
        copy_result res = run_sparse_copy(fds.src, fds.dst, chunk, true);
        EXPECT_TRUE(res.ok) << r.what;
        EXPECT_EQ(res.bytes_read, off_t(r.content.size())) << r.what;
        EXPECT_EQ(res.ended_in_hole, r.ended_in_hole) << r.what;
        EXPECT_EQ(hole_at(dst, 0), r.first_hole) << r.what;
        // The caller's truncation gives a skipped tail its length back.
        ASSERT_EQ(ftruncate(fds.dst, res.bytes_read), 0);
        EXPECT_EQ(read_file(dst), r.content) << r.what;
    }
}

TEST_F(transfer, sparse_copy_stops_at_the_read_limit)
{
    write_file(src, pattern(1000));
    for (bool make_holes : {false, true}) {
        open_pair fds(src, dst);
        copy_result r = run_sparse_copy(fds.src, fds.dst, chunk, make_holes, 10);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.bytes_read, 10);
        // The source offset has to stop at 10 as well: the limit bounds what is read, not just
        // what is written, though the buffer could hold all 1000 bytes.
        EXPECT_EQ(lseek(fds.src, 0, SEEK_CUR), 10);
        EXPECT_EQ(read_file(dst), pattern(10));
    }
}

TEST_F(transfer, kernel_copy_gives_what_the_loop_gives)
{
    // Nothing, less than a chunk, exactly one, one byte more, and several MiB that do not end on a
    // chunk boundary.
    const size_t sizes[] = {0, 5, chunk, chunk + 1, 5 * 1024 * 1024 + 3};
    // Full kernel copy; a kernel that answers 0 at once, or after a part,
    // or fails after a part: the loop takes over from the current offsets.
    const kernel_copy_plan plans[] = {{-1, 0, 0}, {0, 0, 0}, {1000, 0, 0}, {70000, EXDEV, 0},
                                      {0, EINVAL, 0}};
    for (size_t size : sizes) {
        write_file(src, pattern(size));
        for (const kernel_copy_plan &plan : plans) {
            for (bool via_loop : {true, false}) {
                // Set again for every copy, as the one before has used up its budget.
                kernel_plan = plan;
                // O_APPEND keeps the kernel copy out entirely.
                open_pair fds(src, dst, via_loop ? O_APPEND : 0);
                copy_result r = run_sparse_copy(fds.src, fds.dst, chunk, false);
                kernel_plan = {};
                EXPECT_TRUE(r.ok) << size;
                // Bytes moved by the kernel and by the loop have to add up. With a budget of 70000
                // and 5242883 bytes, the loop has to continue at offset 70000 and copy the other
                // 5172883.
                EXPECT_EQ(r.bytes_read, off_t(size)) << size;
                EXPECT_FALSE(r.ended_in_hole);
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(read_file(dst), pattern(size)) << size << " budget " << plan.budget;
            }
        }
    }
}

TEST_F(transfer, a_known_size_copied_whole_ends_the_kernel_copy)
{
    struct row {
        const char *what;
        size_t size;
        off_t known_size;
        kernel_copy_plan plan;
        int calls;  // of the kernel copy
    };
    // Without a known size, a second call is needed to learn from an answer of 0 that the end was
    // reached. With it, 5000 bytes moved out of 5000 known end the copy after one call. In "grown"
    // the total differs from the 3000 known, so the end has to be asked for again.
    const row rows[] = {
        {"size known", 5000, 5000, {}, 1},
        {"size unknown", 5000, -1, {}, 2},
        // Grown since its status was taken: on to the real end.
        {"grown", 5000, 3000, {}, 2},
        // A kernel that moves a part and answers 0 lets the loop finish.
        {"kernel gives up", 5000, 5000, {1000, 0, 0}, 2},
        {"empty", 0, 0, {}, 1},
        {"beyond one call", 5 * 1024 * 1024 + 3, 5 * 1024 * 1024 + 3, {}, 1},
    };
    for (const row &r : rows) {
        write_file(src, pattern(r.size));
        kernel_plan = r.plan;
        open_pair fds(src, dst);
        copy_result res = run_sparse_copy(fds.src, fds.dst, chunk, false, UINTMAX_MAX,
                                          r.known_size);
        // Read before the plan is cleared, which sets the count back to 0.
        EXPECT_EQ(kernel_plan.calls, r.calls) << r.what;
        kernel_plan = {};
        EXPECT_TRUE(res.ok) << r.what;
        EXPECT_EQ(res.bytes_read, off_t(r.size)) << r.what;
        EXPECT_EQ(read_file(dst), pattern(r.size)) << r.what;
    }
}

TEST_F(transfer, kernel_copy_is_tried_only_without_holes)
{
    write_file(src, pattern(100));
    // Finding zeros to skip means looking at the data, which a copy inside the kernel does not
    // show to the program.
    for (bool make_holes : {false, true}) {
        kernel_plan = {};
        open_pair fds(src, dst);
        run_sparse_copy(fds.src, fds.dst, chunk, make_holes);
        EXPECT_EQ(kernel_plan.calls > 0, !make_holes);
    }
}

TEST_F(transfer, buffer_is_allocated_only_for_the_loop)
{
    struct row {
        const char *what;
        size_t size;
        kernel_copy_plan plan;
        int dst_flags;
        bool make_holes;
        bool allocated;
    };
    // A block is expected as soon as any data has to pass through the program. In "after a part"
    // the kernel moves 1000 of 196608 bytes and the loop needs the buffer for the other 195608.
    const row rows[] = {
        {"kernel copies all", 3 * chunk + 5, {}, 0, false, false},
        {"empty, kernel", 0, {}, 0, false, false},
        {"kernel gives up at once", 3 * chunk, {0, EXDEV, 0}, 0, false, true},
        {"kernel gives up after a part", 3 * chunk, {1000, 0, 0}, 0, false, true},
        {"appending destination", 100, {}, O_APPEND, false, true},
        {"making holes", 100, {}, 0, true, true},
    };
    for (const row &r : rows) {
        write_file(src, pattern(r.size));
        kernel_plan = r.plan;
        open_pair fds(src, dst, r.dst_flags);
        copy_result res = run_sparse_copy(fds.src, fds.dst, chunk, r.make_holes);
        kernel_plan = {};
        EXPECT_TRUE(res.ok) << r.what;
        EXPECT_EQ(res.buffer_allocated, r.allocated) << r.what;
        EXPECT_EQ(read_file(dst), pattern(r.size)) << r.what;
    }
}

TEST_F(transfer, io_buffer_is_aligned_with_room_for_the_sentinel)
{
    io_buffer b;
    b.size = 1000;
    b.alignment = 4096;
    char *buf = io_buffer_get(&b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 4096, 0u);
    EXPECT_EQ(io_buffer_get(&b), buf);   // allocated once
    // Eight bytes past the stated size must be writable, room for a word-sized sentinel. The first
    // and the last of them are touched.
    buf[b.size] = 1;
    buf[b.size + 7] = 1;
    io_buffer_free(&b);
    EXPECT_EQ(b.block, nullptr);
    // Freeing again is allowed, since the first call left block null.
    io_buffer_free(&b);
}

TEST_F(transfer, sparse_copy_reports_read_and_write_errors)
{
    write_file(src, "data");
    struct row { const char *src_name, *dst_name; const char *message; };
    // Writes to /dev/full fail with ENOSPC, and a directory can be opened for reading but not
    // read. The source text has no zeros, so it has to be written even when holes are made, and
    // both modes meet the same error.
    const row rows[] = {
        {"src", "/dev/full", "deploy: error writing 'dst': No space left on device\n"},
        {".", "dst", "deploy: error reading 'src': Is a directory\n"},
    };
    for (const row &r : rows) {
        for (bool make_holes : {false, true}) {
            int s = open(std::string(r.src_name) == "." ? dir.path.c_str() : src.c_str(), O_RDONLY);
            int d = open(std::string(r.dst_name) == "dst" ? dst.c_str() : r.dst_name, O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(s, 0);
            ASSERT_GE(d, 0);
            copy_result res = run_sparse_copy(s, d, chunk, make_holes);
            EXPECT_FALSE(res.ok);
            EXPECT_EQ(res.err, r.message);
            close(s);
            close(d);
        }
    }
}

// A source left without blocking is read as a blocking one: a pipe here,
// emptied by the first read while its writer, another process, has more to
// come once it sees the pipe empty.
TEST_F(transfer, sparse_copy_waits_on_a_source_left_without_blocking)
{
    for (bool make_holes : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Only the read end is made nonblocking. A read from the empty pipe then fails with EAGAIN
        // instead of waiting, and the copy must not take that for an error or for the end.
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(write(fds[1], "first ", 6), 6);
        pid_t writer = fork();
        if (writer == 0) {
            int unread = 1;
            // Waits until the reader has taken the first bytes, for at most 10000 sleeps of a
            // millisecond, about ten seconds, so that a stuck reader cannot hang the child.
            for (int tries = 0; unread != 0 && tries < 10000; tries++) {
                usleep(1000);
                if (ioctl(fds[0], FIONREAD, &unread) != 0)
                    _exit(1);
            }
            // _exit leaves without running exit handlers or flushing the stdio buffers inherited
            // from the test process.
            _exit(write(fds[1], "then more\n", 10) == 10 ? 0 : 1);
        }
        // The reader sees the end of the pipe only when no write end is open, so the parent gives
        // up its own before copying.
        close(fds[1]);
        int d = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        copy_result res = run_sparse_copy(fds[0], d, chunk, make_holes);
        int status = -1;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(res.ok) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(dst), "first then more\n") << make_holes;
        close(fds[0]);
        close(d);
    }
}

TEST(is_nul, needs_every_byte_zero)
{
    // Aligned for reading a word at a time, with eight bytes beyond the longest row for the
    // sentinel.
    alignas(8) char buf[64 + 8];
    struct row { size_t n; long nonzero_at; bool all_zero; };
    // Lengths on both sides of a word and of the whole buffer. In {9, 8} the nonzero byte is the
    // single one after the first full word, and a length of 0 counts as all zero.
    const row rows[] = {
        {0, -1, true}, {1, -1, true}, {7, -1, true}, {8, -1, true}, {63, -1, true}, {64, -1, true},
        {1, 0, false}, {9, 8, false}, {64, 63, false}, {64, 0, false}, {17, 16, false},
    };
    for (const row &r : rows) {
        memset(buf, 0, sizeof buf);
        if (r.nonzero_at >= 0)
            buf[r.nonzero_at] = 1;
        // A nonzero byte right after the range, where a scan can stop. It must not make an
        // all-zero range look otherwise.
        buf[r.n] = 1;
        EXPECT_EQ(is_nul(buf, r.n), r.all_zero) << r.n << " " << r.nonzero_at;
    }
}

TEST_F(transfer, is_probably_sparse_compares_blocks_with_size)
{
    write_file(src, pattern(1024 * 1024));
    int fd = open(dst.c_str(), O_WRONLY | O_CREAT, 0600);
    // Extending by truncation gives the file its length without allocating data blocks, while the
    // source has 1 MiB really written.
    ASSERT_EQ(ftruncate(fd, 1024 * 1024), 0);
    close(fd);
    struct stat full, empty, directory;
    ASSERT_EQ(stat(src.c_str(), &full), 0);
    ASSERT_EQ(stat(dst.c_str(), &empty), 0);
    ASSERT_EQ(stat(dir.path.c_str(), &directory), 0);
    EXPECT_FALSE(is_probably_sparse(&full));
    EXPECT_TRUE(is_probably_sparse(&empty));
    // These values, no blocks for 1 MiB, would look sparse for a regular file. The type has to be
    // checked too.
    directory.st_blocks = 0;
    directory.st_size = 1 << 20;
    EXPECT_FALSE(is_probably_sparse(&directory));
}

TEST_F(transfer, write_zeros_writes_runs_of_zeros)
{
    // Zero, one, 64 KiB, one byte more, and 200000, which is three times 65536 plus 3392.
    const off_t counts[] = {0, 1, 65536, 65537, 200000};
    for (off_t n : counts) {
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(write_zeros(fd, n));
        close(fd);
        EXPECT_EQ(read_file(dst), zeros(n)) << n;
    }
    int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
        errno = 0;
        EXPECT_FALSE(write_zeros(full, 10));
        EXPECT_EQ(errno, ENOSPC);
        // A count of 0 has nothing to write, so it succeeds even on a device that refuses every
        // write.
        EXPECT_TRUE(write_zeros(full, 0));
        close(full);
    }
}

// Makes a 10 MiB file with data at its start, in its middle and, when
// DATA_AT_END, in its last bytes; the rest is holes.
std::string make_sparse(const std::string &name, bool data_at_end)
{
    const off_t size = 10 << 20;
    std::string content = zeros(size);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The length is set before any data is written, so without data at the end the file finishes
    // in a hole.
    EXPECT_EQ(ftruncate(fd, size), 0);
    struct piece { off_t at; size_t len; };
    std::vector<piece> pieces = {{0, 5000}, {3 << 20, 100000}, {7 << 20, 1}};
    if (data_at_end)
        pieces.push_back({size - 10, 10});
    for (const piece &p : pieces) {
        std::string data = pattern(p.len);
        EXPECT_EQ(pwrite(fd, data.data(), p.len, p.at), ssize_t(p.len));
        // The same bytes go into the returned string, which the tests compare with the copy.
        content.replace(p.at, p.len, data);
    }
    close(fd);
    return content;
}

TEST_F(transfer, extent_copy_keeps_holes_and_content)
{
    SKIP_UNLESS(prerequisite::holes);
    struct row { bool data_at_end; int sparse_mode; bool holes_kept; };
    const row rows[] = {
        {true, SPARSE_AUTO, true},   {false, SPARSE_AUTO, true},  {true, SPARSE_ALWAYS, true},
        {false, SPARSE_ALWAYS, true}, {true, SPARSE_NEVER, false}, {false, SPARSE_NEVER, false},
    };
    for (const row &r : rows) {
        std::string content = make_sparse(src, r.data_at_end);
        struct stat src_st;
        ASSERT_EQ(stat(src.c_str(), &src_st), 0);
        ASSERT_TRUE(is_probably_sparse(&src_st));

        open_pair fds(src, dst);
        transfer_buffer tb(chunk);
        // Starts as true so that the check below proves extent_copy cleared it.
        bool normal_copy = true;
        testing::internal::CaptureStderr();
        bool ok = extent_copy(fds.src, fds.dst, &tb.iob, src_st.st_size, r.sparse_mode,
                              "src", "dst", &normal_copy);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(ok) << r.sparse_mode;
        EXPECT_FALSE(normal_copy);
        // A file system may allocate blocks only when data is written out, so st_blocks is not
        // settled before this.
        ASSERT_EQ(fsync(fds.dst), 0);

        // Compared inside EXPECT_TRUE so that a failure does not print two 10 MiB strings.
        EXPECT_TRUE(read_file(dst) == content) << r.sparse_mode << " " << r.data_at_end;
        struct stat dst_st;
        ASSERT_EQ(stat(dst.c_str(), &dst_st), 0);
        EXPECT_EQ(dst_st.st_size, src_st.st_size);
        // The 64 blocks of 512 bytes, 32 KiB, allow for a different layout of the same data. With
        // SPARSE_NEVER the 10 MiB must be allocated in full, at least 20480 blocks.
        if (r.holes_kept)
            EXPECT_LE(dst_st.st_blocks, src_st.st_blocks + 64) << r.sparse_mode;
        else
            EXPECT_GE(dst_st.st_blocks * 512, dst_st.st_size);
    }
}

TEST_F(transfer, extent_copy_of_files_without_data)
{
    struct row { off_t size; };
    // Length 0 has no hole either; the other two are a single hole. The test does no truncation of
    // its own, so extent_copy has to give the destination its full length in both modes.
    const row rows[] = {{0}, {1}, {1 << 20}};
    for (const row &r : rows) {
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(ftruncate(fd, r.size), 0);
        close(fd);
        for (int mode : {SPARSE_AUTO, SPARSE_NEVER}) {
            open_pair fds(src, dst);
            transfer_buffer tb(chunk);
            bool normal_copy = true;
            ASSERT_TRUE(extent_copy(fds.src, fds.dst, &tb.iob, r.size, mode, "src", "dst",
                                    &normal_copy));
            EXPECT_EQ(read_file(dst), zeros(r.size)) << r.size << " " << mode;
        }
    }
}

// A sysfs file's status says 4096 bytes and no blocks, and its one region
// of data as well; its reads end sooner, and so does the copy, in every mode.
TEST_F(transfer, extent_copy_ends_where_the_reads_of_the_source_end)
{
    SKIP_UNLESS(testing_support::prerequisite::sysfs);
    const char *source = "/sys/class/net/lo/address";
    // The expected content comes from reading to the end, not from the size in the status, which
    // is larger.
    const std::string content = read_file(source);
    for (int mode : {SPARSE_AUTO, SPARSE_ALWAYS, SPARSE_NEVER}) {
        open_pair fds(source, dst);
        struct stat st;
        ASSERT_EQ(fstat(fds.src, &st), 0);
        transfer_buffer tb(chunk);
        bool normal_copy = true;
        ASSERT_TRUE(extent_copy(fds.src, fds.dst, &tb.iob, st.st_size, mode, "src", "dst",
                                &normal_copy))
            << mode;
        EXPECT_FALSE(normal_copy);
        const std::string copy = read_file(dst);
        EXPECT_EQ(copy.size(), content.size()) << mode;
        EXPECT_TRUE(copy == content) << mode;
    }
}

TEST_F(transfer, extent_copy_asks_for_a_normal_copy_of_a_pipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int d = open(dst.c_str(), O_WRONLY | O_CREAT, 0600);
    transfer_buffer tb(chunk);
    // Starts as false, the opposite of what is expected. A pipe cannot be searched for extents, so
    // failure here, with the flag set and no message, tells the caller to copy by reading.
    bool normal_copy = false;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(extent_copy(fds[0], d, &tb.iob, 0, SPARSE_AUTO, "src", "dst", &normal_copy));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(normal_copy);
    close(fds[0]);
    close(fds[1]);
    close(d);
}

TEST_F(transfer, clone_file_shares_data_or_says_why_not)
{
    write_file(src, pattern(10000));
    open_pair fds(src, dst);
    // Cleared so that an error left by an earlier call cannot satisfy the check in the failing
    // case.
    errno = 0;
    if (clone_file(fds.dst, fds.src) == 0) {
        EXPECT_EQ(read_file(dst), pattern(10000));
    } else {
        EXPECT_TRUE(errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL) << errno;
        // Either outcome passes, depending on the file system, but a refused clone must leave the
        // destination empty for an ordinary copy to follow.
        EXPECT_EQ(read_file(dst), "");
    }
}

// The regular-file copier as the program runs it: a copy the kernel does
// whole, extents included, never allocates the transfer buffer.
TEST_F(transfer, copy_reg_allocates_the_buffer_only_for_the_loop)
{
    SKIP_UNLESS(prerequisite::unsanitized);
    write_file(dir / "plain", pattern(1 << 20));
    std::string sparse = dir / "sparse";
    make_sparse(sparse, true);
    struct stat sparse_st;
    ASSERT_EQ(stat(sparse.c_str(), &sparse_st), 0);
    // Where the file system stores no holes, the rows that need them are skipped below.
    bool have_holes = is_probably_sparse(&sparse_st);

    struct row {
        const char *what;
        const char *src;
        Sparse_type sparse_mode;
        kernel_copy_plan plan;
        int big_blocks;
    };
    // Blocks of at least 64 KiB allocated during one copy. SPARSE_ALWAYS has to look for zeros
    // inside the extents, so it needs the buffer even with a willing kernel, but one block serves
    // all extents.
    const row rows[] = {
        {"kernel copy", "plain", SPARSE_AUTO, {}, 0},
        {"kernel refuses", "plain", SPARSE_AUTO, {0, EXDEV, 0}, 1},
        {"extents by the kernel", "sparse", SPARSE_AUTO, {}, 0},
        {"holes in every extent", "sparse", SPARSE_ALWAYS, {}, 1},
    };
    for (const row &r : rows) {
        if (std::string(r.src) == "sparse" && !have_holes)
            continue;
        cp_options x;
        cp_options_default(&x);
        x.sparse_mode = r.sparse_mode;
        x.copy_contents = true;
        x.force_mode = true;
        x.forced_mode = 0600;
        std::string s = dir / r.src;
        // The destination must not exist, as new_dst below says it is new.
        unlink(dst.c_str());
        struct stat src_st;
        ASSERT_EQ(stat(s.c_str(), &src_st), 0);
        bool new_dst = true;
        kernel_plan = r.plan;
        big_blocks = 0;
        bool ok = copy_reg(s.c_str(), dst.c_str(), &x, 0600, 0, &new_dst, &src_st);
        // Saved at once, because reading the files back below makes large allocations of its own.
        int counted = big_blocks;
        kernel_plan = {};
        EXPECT_TRUE(ok) << r.what;
        EXPECT_EQ(counted, r.big_blocks) << r.what;
        EXPECT_TRUE(read_file(dst) == read_file(s)) << r.what;
    }
}

TEST(buffer_lcm, suits_both_sizes_under_the_limit)
{
    struct row { size_t a, b, limit, result; };
    // Two zeros give the default of 8192, and a single zero gives the other size. 4096 is 2^12 and
    // 6144 is 3 * 2^11, so their smallest common multiple is 3 * 2^12 = 12288.
    const row rows[] = {
        {0, 0, SIZE_MAX, 8192},
        {0, 4096, SIZE_MAX, 4096},
        {4096, 0, SIZE_MAX, 4096},
        {0, 0, 100, 100},
        {65536, 65536, SIZE_MAX, 65536},
        {65536, 131072, SIZE_MAX, 131072},
        {4096, 6144, SIZE_MAX, 12288},
        {4096, 6144, 10000, 4096},   // the multiple is too large: A
        {4096, 6144, 2000, 2000},    // and never above the limit
        {SIZE_MAX / 2 + 1, 3, SIZE_MAX, SIZE_MAX / 2 + 1},  // overflow: A
    };
    for (const row &r : rows)
        EXPECT_EQ(buffer_lcm(r.a, r.b, r.limit), r.result) << r.a << " " << r.b << " " << r.limit;
}

TEST(io_blksize, at_least_64k_and_512_for_odd_block_sizes)
{
    struct row { blksize_t blksize; size_t result; };
    // A usable block size is kept when it is large enough, and 4096 is raised to 65536. Zero, a
    // negative size and one just above 2^61 are not used as they stand and also end at 65536.
    const row rows[] = {
        {4096, 65536}, {65536, 65536}, {1 << 20, 1 << 20}, {0, 65536}, {-1, 65536},
        {blksize_t{1} << 61, size_t{1} << 61}, {(blksize_t{1} << 61) + 1, 65536},
    };
    for (const row &r : rows) {
        struct stat st {};
        st.st_blksize = r.blksize;
        EXPECT_EQ(io_blksize(&st), r.result) << r.blksize;
    }
}

TEST(ptr_align, rounds_up_to_the_alignment)
{
    // An address for arithmetic only, never read or written. It is a multiple of 4096, so rounding
    // the pointer up is the same as rounding the offset: 4097 to a multiple of 8 gives 4104.
    char *base = reinterpret_cast<char *>(0x10000);
    struct row { size_t offset, alignment, aligned; };
    const row rows[] = {{0, 4096, 0}, {1, 4096, 4096}, {4095, 4096, 4096}, {4097, 8, 4104}};
    for (const row &r : rows)
        EXPECT_EQ(ptr_align(base + r.offset, r.alignment), base + r.aligned);
    EXPECT_EQ(lcm(4096, 8), 4096u);
    EXPECT_EQ(lcm(6, 4), 12u);
    EXPECT_EQ(gcd(12, 18), 6u);
}

}  // namespace
}  // namespace fieldkit
