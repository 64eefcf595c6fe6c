#include "utimecmp.h"

#include "test_support.h"
#include "utimens.h"

#include <gtest/gtest.h>

namespace fieldkit {
namespace {

using testing_support::lstat_of;
using testing_support::scratch_dir;
using testing_support::write_file;

TEST(utimecmp, compares_modification_times)
{
    struct row { struct timespec dst, src; int options, sign; };
    const row rows[] = {
        {{10, 5}, {10, 5}, 0, 0},
        {{9, 999999999}, {10, 0}, 0, -1},
        {{11, 0}, {10, 999999999}, 0, 1},
        {{10, 500}, {10, 501}, 0, -1},
        {{10, 500}, {10, 501}, UTIMECMP_TRUNCATE_SOURCE, -1},
    };
    for (const row &r : rows) {
        struct stat dst = {}, src = {};
        dst.st_dev = 0xdead;
        dst.st_mtim = r.dst;
        dst.st_atim = dst.st_ctim = {1, 1};
        src.st_mtim = r.src;
        int got = utimecmp("dst", &dst, &src, r.options);
        EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.dst.tv_sec << "." << r.dst.tv_nsec;
    }
}

TEST(utimecmp, truncates_the_source_to_the_destination_resolution)
{
    // A device whose times all come in whole seconds holds only whole seconds.
    struct stat dst = {}, src = {};
    dst.st_dev = 0xbeef;
    dst.st_atim = {100, 0};
    dst.st_ctim = {100, 0};
    dst.st_mtim = {10, 0};
    src.st_mtim = {10, 123456789};
    EXPECT_LT(utimecmp("dst", &dst, &src, 0), 0);
    EXPECT_EQ(utimecmp("dst", &dst, &src, UTIMECMP_TRUNCATE_SOURCE), 0);

    // A real file on a nanosecond file system keeps the source's nanoseconds.
    scratch_dir dir;
    const std::string file = dir / "f";
    write_file(file, "x");
    const struct timespec pair[2] = {{10, 123456789}, {10, 123456789}};
    ASSERT_EQ(utimens(file.c_str(), pair), 0);
    struct stat real = lstat_of(file);
    if (real.st_ctim.tv_nsec % 10 == 0)
        GTEST_SKIP() << "needs a file system with nanosecond status-change times";
    src.st_mtim = {10, 123456790};
    EXPECT_LT(utimecmp(file.c_str(), &real, &src, UTIMECMP_TRUNCATE_SOURCE), 0);
    src.st_mtim = {10, 123456789};
    EXPECT_EQ(utimecmp(file.c_str(), &real, &src, UTIMECMP_TRUNCATE_SOURCE), 0);
}

}  // namespace
}  // namespace fieldkit
