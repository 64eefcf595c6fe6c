/*
 * Checks that an extent scan finds the data regions of sparse files. The files get blocks of data
 * between holes, and scan_all drains the scanner in batches: init once, then read, copy and free
 * until reached_last_extent is set. The regions are then compared with the offsets that were
 * written, while a pipe covers the failing read.
 */
#include "extent-scan.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::prerequisite;
using testing_support::scratch_dir;

// Holds start and length by value, since the scan's own array is released after each batch.
struct region { off_t start; uint64_t length; };

// Every extent of FD, in order, over as many reads as the scanner needs.
std::vector<region> scan_all(int fd, int *reads)
{
    extent_scan scan;
    extent_scan_init(fd, &scan);
    std::vector<region> found;
    *reads = 0;
    while (!scan.reached_last_extent) {
        bool ok = extent_scan_read(&scan);
        ++*reads;
        EXPECT_TRUE(ok || scan.reached_last_extent);
        if (!ok)
            break;
        for (uint32_t i = 0; i < scan.extent_count; i++)
            found.push_back({scan.extents[i].logical_start, scan.extents[i].length});
        extent_scan_free(&scan);
        EXPECT_EQ(scan.extents, nullptr);
        EXPECT_EQ(scan.extent_count, 0u);
    }
    // After a normal end the last batch is already freed, so extent_scan_free has to accept a scan
    // whose extents are null. After the break it cleans up the failed read.
    extent_scan_free(&scan);
    return found;
}

// A file of SIZE bytes with one 4 KiB block of data at each offset of AT.
int make_file(const std::string &name, off_t size, const std::vector<off_t> &at)
{
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // Setting the size without writing leaves a hole wherever no block is written below.
    EXPECT_EQ(ftruncate(fd, size), 0);
    std::string block(4096, 'd');
    for (off_t offset : at)
        EXPECT_EQ(pwrite(fd, block.data(), block.size(), offset), ssize_t(block.size()));
    return fd;
}

TEST(extent_scan, init_prepares_a_fresh_scan)
{
    extent_scan scan;
    // A non-null start value gives the null check below its meaning, as the stack could hold zero
    // by chance.
    scan.extents = reinterpret_cast<extent_entry *>(1);
    extent_scan_init(7, &scan);
    EXPECT_EQ(scan.fd, 7);
    EXPECT_EQ(scan.next_offset, 0);
    EXPECT_EQ(scan.scan_flags, 1u);
    EXPECT_EQ(scan.extent_count, 0u);
    EXPECT_FALSE(scan.first_scan_failed);
    EXPECT_FALSE(scan.reached_last_extent);
    EXPECT_EQ(scan.extents, nullptr);
    EXPECT_TRUE(extent_need_sync());
}

TEST(extent_scan, delivers_the_data_regions_and_keeps_the_offset)
{
    SKIP_UNLESS(prerequisite::holes);
    scratch_dir dir;
    const off_t mib = 1 << 20;
    struct row { off_t size; std::vector<off_t> data; };
    const row rows[] = {
        {8 * mib, {0, 3 * mib, 8 * mib - 4096}},
        {8 * mib, {mib}},
        {8 * mib, {}},
        {0, {}},
    };
    for (const row &r : rows) {
        int fd = make_file(dir / "f", r.size, r.data);
        // File systems may delay allocation, so the data is flushed before st_blocks and the
        // extents are examined.
        ASSERT_EQ(fsync(fd), 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        if (r.size) {
            ASSERT_LT(st.st_blocks * 512, r.size) << "no holes in a file of " << r.size;
        }
        ASSERT_EQ(lseek(fd, 123, SEEK_SET), 123);
        int reads = 0;
        std::vector<region> found = scan_all(fd, &reads);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 123);
        // Each block of data lies in one extent of its own, in order.
        ASSERT_EQ(found.size(), r.data.size()) << r.size;
        for (size_t i = 0; i < found.size(); i++) {
            // Rounding by the file system can make an extent larger than its block, so it only has
            // to cover it: the block at 3145728 needs an extent that ends at 3149824 or later.
            EXPECT_LE(found[i].start, r.data[i]);
            EXPECT_GE(found[i].start + off_t(found[i].length), r.data[i] + 4096);
            if (i > 0) {
                EXPECT_LT(found[i - 1].start + off_t(found[i - 1].length), found[i].start);
            }
        }
        close(fd);
    }
}

TEST(extent_scan, a_file_with_many_extents_takes_several_reads)
{
    SKIP_UNLESS(prerequisite::holes);
    scratch_dir dir;
    std::vector<off_t> data;
    // Each step of 128 KiB holds 4 KiB of data and then a hole, which gives 150 separate extents.
    for (int i = 0; i < 150; i++)
        data.push_back(off_t(i) * 131072);
    int fd = make_file(dir / "f", 150 * 131072, data);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    ASSERT_LT(st.st_blocks * 512, st.st_size) << "no holes in the file";
    int reads = 0;
    std::vector<region> found = scan_all(fd, &reads);
    EXPECT_EQ(found.size(), 150u);
    EXPECT_GT(reads, 1);
    close(fd);
}

TEST(extent_scan, a_descriptor_without_extents_fails_the_first_read)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    extent_scan scan;
    extent_scan_init(fds[0], &scan);
    errno = 0;
    EXPECT_FALSE(extent_scan_read(&scan));
    EXPECT_TRUE(scan.first_scan_failed);
    // A failure leaves this flag unset, so a loop on the flag alone would not end. That is why
    // scan_all also stops on a false return.
    EXPECT_FALSE(scan.reached_last_extent);
    EXPECT_EQ(errno, ENOTSUP);
    extent_scan_free(&scan);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
}  // namespace fieldkit
