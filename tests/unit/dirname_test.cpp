/*
 * Checks the functions that split a file name into its directory and its last component. The
 * tables concentrate on empty names, names made only of slashes, and repeated or trailing slashes,
 * where a plain split at the last slash would give a different answer.
 */
#include "dirname.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace fieldkit {
namespace {

TEST(dirname, splits_names_at_slashes)
{
    struct row {
        const char *name;
        const char *last;   // last_component
        size_t dir_length;  // dir_len
        const char *dir;    // mdir_name
        // Trailing slashes are not counted: "/a/b//" has 6 bytes and gives 4, while "///" still
        // gives 1 for the root.
        size_t base_length; // base_len of the whole name
    };
    const row rows[] = {
        {"", "", 0, ".", 0},
        {"/", "", 1, "/", 1},
        {"///", "", 1, "/", 1},
        {"a", "a", 0, ".", 1},
        {"a/", "a/", 0, ".", 1},
        {"a///", "a///", 0, ".", 1},
        {"/a", "a", 1, "/", 2},
        {"//a", "a", 1, "/", 3},
        {"a/b", "b", 1, "a", 3},
        {"a//b", "b", 1, "a", 4},
        {"a/b/", "b/", 1, "a", 3},
        {"/a/b//", "b//", 2, "/a", 4},
        {"a//", "a//", 0, ".", 1},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(last_component(r.name), r.last) << r.name;
        // The result must point into the name itself, so adding its length lands on the name's own
        // terminating null; a copy would fail here.
        EXPECT_EQ(last_component(r.name) + strlen(last_component(r.name)), r.name + strlen(r.name))
            << r.name;
        EXPECT_EQ(dir_len(r.name), r.dir_length) << r.name;
        // The result is allocated and freed by the caller, even for the "." given when dir_len is
        // 0.
        char *dir = mdir_name(r.name);
        EXPECT_STREQ(dir, r.dir) << r.name;
        free(dir);
        EXPECT_EQ(base_len(r.name), r.base_length) << r.name;
    }
}

TEST(dirname, dir_name_and_relative_suffix)
{
    char *dir = dir_name("x/y/z");
    EXPECT_STREQ(dir, "x/y");
    free(dir);
    EXPECT_STREQ(longest_relative_suffix("///a/b"), "a/b");
    EXPECT_STREQ(longest_relative_suffix("a/b"), "a/b");
    EXPECT_STREQ(longest_relative_suffix("//"), "");
}

TEST(dirname, ends_in_slash_looks_at_the_last_byte_only)
{
    struct row { const char *name; bool expected; };
    const row rows[] = {{"", false}, {"/", true}, {"a/", true}, {"a//", true},
                        {"a", false}, {"/a", false}, {"a/.", false}};
    for (const row &r : rows)
        EXPECT_EQ(ends_in_slash(r.name), r.expected) << '"' << r.name << '"';
}

}  // namespace
}  // namespace fieldkit
