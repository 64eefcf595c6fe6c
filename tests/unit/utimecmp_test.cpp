/*
 * Feeds hand-built stat structures to utimecmp and checks how the destination's modification time
 * orders against the source's, with and without truncating the source. Each test gives its
 * destinations a made-up st_dev, so the cases describe different devices.
 */
#include "utimecmp.h"

#include <gtest/gtest.h>

namespace fieldkit {
namespace {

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
        // A lone nanosecond here shows that the device keeps single nanoseconds, so the truncating
        // row must still find 500 older than 501.
        dst.st_atim = dst.st_ctim = {1, 1};
        src.st_mtim = r.src;
        int got = utimecmp("dst", &dst, &src, r.options);
        // Folds the result to -1, 0 or 1, since only its sign is compared.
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
    // Cut to whole seconds, 10.123456789 becomes 10 and equals the destination.
    EXPECT_EQ(utimecmp("dst", &dst, &src, UTIMECMP_TRUNCATE_SOURCE), 0);

    // A device whose status-change times carry single nanoseconds keeps the
    // source's nanoseconds.
    struct stat fine = {};
    fine.st_dev = 0xcafe;
    fine.st_atim = {100, 0};
    fine.st_ctim = {100, 987654321};
    fine.st_mtim = {10, 123456789};
    src.st_mtim = {10, 123456790};
    EXPECT_LT(utimecmp("fine", &fine, &src, UTIMECMP_TRUNCATE_SOURCE), 0);
    src.st_mtim = {10, 123456789};
    EXPECT_EQ(utimecmp("fine", &fine, &src, UTIMECMP_TRUNCATE_SOURCE), 0);
}

}  // namespace
}  // namespace fieldkit
