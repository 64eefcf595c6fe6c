/*
 * Checks two related questions about file names: whether a source and a destination are the same
 * directory entry, and whether two names in a list end alike, so that they could be. same_name
 * answers 1 or 0, or -1 when a directory cannot be examined, and then hands back that directory's
 * name. same_name_or_die turns the last case into a message and exit status 1. The tables cover
 * spelling, symbolic links and names longer than a directory entry can hold.
 */
#include "same.h"

#include "copy-internal.h"
#include "error.h"
#include "test_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::make_dir;
using testing_support::prerequisite;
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
        std::string unexamined;
        // There are three possible answers, so -1 for a directory that could not be examined fails
        // here instead of passing for "different".
        EXPECT_EQ(same_name(source.c_str(), dest.c_str(), &unexamined), r.same ? 1 : 0)
            << r.source << " " << r.dest;
    }
}

// Every pair same_name could find alike is caught, and no other: the names
// of a run whose sources all end differently need no record of made files.
TEST(last_components_may_coincide, finds_every_pair_same_name_could_match)
{
    // Both long names are 256 bytes, so the letter that tells them apart is the byte that a cut to
    // 255 drops. just_short plus a letter is exactly 255 bytes: nothing is cut and the difference
    // stays.
    const std::string long_a = std::string(255, 'x') + "a";
    const std::string long_b = std::string(255, 'x') + "b";
    const std::string just_short = std::string(254, 'x');
    struct row {
        std::vector<std::string> names;
        bool may_coincide;
    };
    const std::vector<row> rows = {
        {{}, false},
        {{"a/f"}, false},
        {{"a/f", "b/g", "h"}, false},
        {{"a/f", "b/f"}, true},
        {{"f", "c/d/f"}, true},
        {{"a/f/", "b/f"}, true},  // a trailing slash is not part of the name
        {{"a/f", "b/ff", "c/f.c"}, false},
        {{long_a, "d/" + long_b}, true},  // cut to 255 bytes, they agree
        {{just_short + "a", just_short + "b"}, false},
        {{just_short, std::string(255, 'x')}, false},
    };
    for (const row &r : rows) {
        std::vector<const char *> names;
        for (const std::string &n : r.names)
            names.push_back(n.c_str());
        EXPECT_EQ(last_components_may_coincide(names.data(), names.size()), r.may_coincide)
            << testing::PrintToString(r.names);
    }
    // Many distinct names, then one that repeats the first.
    std::vector<std::string> many;
    for (int i = 0; i < 3000; i++)
        many.push_back("src/f" + std::to_string(i));
    // The pointers are taken once many is complete, since growing it could move its strings and
    // leave earlier pointers dangling.
    std::vector<const char *> names;
    for (const std::string &n : many)
        names.push_back(n.c_str());
    EXPECT_FALSE(last_components_may_coincide(names.data(), names.size()));
    // Ends like src/f0, the very first entry, so the match must be found across the whole list and
    // in a different directory.
    names.push_back("other/f0");
    EXPECT_TRUE(last_components_may_coincide(names.data(), names.size()));
}

TEST(same_name, long_names_agree_when_the_directory_limit_cuts_them_alike)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    scratch_dir dir;
    make_dir(dir / "a");
    make_dir(dir / "c");

    // The names need not exist: only their directories are examined.
    const std::string stem(300, 'n');
    // With one letter added this makes 255 bytes, which fit, so x and y still differ. stem plus a
    // letter is 301 bytes and is cut to 255 n's, losing the letter. early_diff has its x at byte
    // 101, well inside what is kept.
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
        std::string unexamined;
        EXPECT_EQ(same_name(source.c_str(), dest.c_str(), &unexamined), r.same ? 1 : 0)
            << r.source.size() << " " << r.dest.size();
    }
}

// The library only says which directory it could not examine; the engine's
// form of the question ends the run with that name.
TEST(same_name, names_the_directory_it_cannot_examine)
{
    scratch_dir dir;
    make_dir(dir / "a");
    std::string missing = dir / "missing";
    struct row {
        std::string source, dest;
    };
    // The missing directory stands on either side in turn, so both lookups must report it.
    const row rows[] = {
        {missing + "/f", dir / "a/f"},
        {dir / "a/f", missing + "/f"},
    };
    for (const row &r : rows) {
        std::string unexamined;
        errno = 0;
        EXPECT_EQ(same_name(r.source.c_str(), r.dest.c_str(), &unexamined), -1) << r.source;
        EXPECT_EQ(errno, ENOENT) << r.source;
        EXPECT_EQ(unexamined, missing) << r.source;
    }
}

TEST(same_name_death, missing_directory_ends_the_process)
{
    scratch_dir dir;
    set_program_name("same_test");
    std::string missing = dir / "missing";
    std::string name = missing + "/f";
    // The two names are identical text, yet that does not settle the answer: the directory is
    // still examined, and its absence ends the process. The pattern is anchored at both ends, so
    // nothing else may be printed.
    EXPECT_EXIT(same_name_or_die(name.c_str(), name.c_str()), testing::ExitedWithCode(1),
                "^same_test: " + missing + ": No such file or directory\n$");
}

}  // namespace
}  // namespace fieldkit
