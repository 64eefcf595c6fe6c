/*
 * Runs rpl_rename over a table of names with and without trailing slashes and compares both the
 * result and errno. Each row gets its own scratch directory, so a rename that succeeds in one row
 * cannot change what the next one finds.
 */
#include "rename.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::make_dir;
using testing_support::scratch_dir;
using testing_support::write_file;

TEST(rpl_rename, trailing_slashes_demand_directories)
{
    // Each row starts from a file f and empty directories d and e.
    struct row { const char *from, *to; int result, error; };
    const row rows[] = {
        {"f", "missing/", -1, ENOENT},
        {"f", "d/", -1, EISDIR},
        {"f/", "g", -1, ENOTDIR},
        {"d/", "f", -1, ENOTDIR},
        {"d", "f/", -1, ENOTDIR},
        {"missing/", "x", -1, ENOENT},
        {"d/", "x/", 0, 0},
        {"d/", "e/", 0, 0},
        {"f", "g", 0, 0},
        {"", "g", -1, ENOENT},
    };
    for (const row &r : rows) {
        scratch_dir dir;
        write_file(dir / "f", "x");
        make_dir(dir / "d");
        make_dir(dir / "e");
        errno = 0;
        // An empty source goes in bare: joined to dir it would no longer be empty, and the row
        // that wants ENOENT would test another name.
        EXPECT_EQ(rpl_rename(*r.from ? (dir / r.from).c_str() : "", (dir / r.to).c_str()), r.result)
            << r.from << " -> " << r.to;
        if (r.result == 0) {
            EXPECT_TRUE(exists(dir / r.to));
            continue;
        }
        EXPECT_EQ(errno, r.error) << r.from << " -> " << r.to;
        // A refused rename leaves both files where they were.
        EXPECT_TRUE(exists(dir / "f"));
        EXPECT_TRUE(exists(dir / "d"));
    }
}

}  // namespace
}  // namespace fieldkit
