#include "same.h"

#include "error.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::make_dir;
using testing_support::scratch_dir;

TEST(same_name, compares_base_names_and_directory_identity)
{
    scratch_dir dir;
    make_dir(dir / "a");
    make_dir(dir / "c");
    ASSERT_EQ(symlink("a", (dir / "b").c_str()), 0);
    struct row { const char *source, *dest; bool same; };
    const row rows[] = {
        {"a/f", "a/f", true},
        {"a/f", "a/./f", true},
        {"a/f", "a//f", true},
        {"a/f/", "a/f", true},
        {"a/f", "b/f", true},  // b leads to a
        {"a/f", "c/f", false},
        {"a/f", "a/g", false},
        {"a/f", "a/ff", false},
        {"a/f", "a", false},
    };
    for (const row &r : rows) {
        std::string source = dir / r.source;
        std::string dest = dir / r.dest;
        EXPECT_EQ(same_name(source.c_str(), dest.c_str()), r.same) << r.source << " " << r.dest;
    }
}

TEST(same_name, long_names_agree_when_the_directory_limit_cuts_them_alike)
{
    scratch_dir dir;
    make_dir(dir / "a");
    make_dir(dir / "c");
    long name_max = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    if (name_max != 255)
        GTEST_SKIP() << "needs a file system whose name limit is 255";

    // The names need not exist: only their directories are examined.
    const std::string stem(300, 'n');
    const std::string near(254, 'n');
    const std::string early_diff = std::string(100, 'n') + "x" + std::string(199, 'n');
    struct row { std::string source, dest; bool same; };
    const row rows[] = {
        {"a/" + stem + "x", "a/" + stem + "y", true},
        {"a/" + stem.substr(0, 255), "a/" + stem, true},
        {"a/" + stem + "x", "c/" + stem + "y", false},
        {"a/" + near + "x", "a/" + near + "y", false},
        {"a/" + near, "a/" + stem, false},
        {"a/" + stem, "a/" + early_diff, false},
    };
    for (const row &r : rows) {
        std::string source = dir / r.source;
        std::string dest = dir / r.dest;
        EXPECT_EQ(same_name(source.c_str(), dest.c_str()), r.same)
            << r.source.size() << " " << r.dest.size();
    }
}

TEST(same_name_death, missing_directory_ends_the_process)
{
    scratch_dir dir;
    set_program_name("same_test");
    std::string missing = dir / "missing";
    std::string name = missing + "/f";
    EXPECT_EXIT(same_name(name.c_str(), name.c_str()), testing::ExitedWithCode(1),
                "^same_test: " + missing + ": No such file or directory\n$");
}

}  // namespace
}  // namespace fieldkit
