/*
 * Tests the registry that ties a source file's inode and device to the first destination name
 * recorded for it. Names go in through remember_copied, are read back with src_to_dest_lookup and
 * dropped singly by forget_created. The registry is global state, so the fixture sets it up before
 * each test and empties it afterwards, letting tests reuse inode numbers.
 */
#include "cp-hash.h"

#include <gtest/gtest.h>
#include <string>

namespace fieldkit {
namespace {

struct registry : testing::Test {
    void SetUp() override { hash_init(); }
    void TearDown() override { forget_all(); }
};

TEST_F(registry, keeps_the_first_name_of_a_file)
{
    // Null means the pair was new; a repeat returns the name already held and does not replace it.
    EXPECT_EQ(remember_copied("first", 5, 7), nullptr);
    char *earlier = remember_copied("second", 5, 7);
    ASSERT_NE(earlier, nullptr);
    EXPECT_STREQ(earlier, "first");
    ASSERT_NE(src_to_dest_lookup(5, 7), nullptr);
    EXPECT_STREQ(src_to_dest_lookup(5, 7), "first");
}

TEST_F(registry, identity_is_inode_and_device)
{
    EXPECT_EQ(remember_copied("on-7", 5, 7), nullptr);
    EXPECT_EQ(remember_copied("on-8", 5, 8), nullptr);
    EXPECT_EQ(remember_copied("ino-136", 5 + 131, 7), nullptr);  // same bucket
    EXPECT_STREQ(src_to_dest_lookup(5, 7), "on-7");
    EXPECT_STREQ(src_to_dest_lookup(5, 8), "on-8");
    EXPECT_STREQ(src_to_dest_lookup(136, 7), "ino-136");
    EXPECT_EQ(src_to_dest_lookup(6, 7), nullptr);
}

TEST_F(registry, forget_created_removes_only_that_file)
{
    forget_created(99, 1);  // never recorded: nothing happens
    EXPECT_EQ(remember_copied("a", 1, 1), nullptr);
    EXPECT_EQ(remember_copied("b", 2, 1), nullptr);
    // With entries present, an unknown pair must leave them alone.
    forget_created(99, 1);
    EXPECT_STREQ(src_to_dest_lookup(1, 1), "a");

    forget_created(1, 1);
    EXPECT_EQ(src_to_dest_lookup(1, 1), nullptr);
    EXPECT_STREQ(src_to_dest_lookup(2, 1), "b");
    EXPECT_EQ(remember_copied("again", 1, 1), nullptr);
    EXPECT_STREQ(src_to_dest_lookup(1, 1), "again");
}

TEST_F(registry, holds_many_files)
{
    for (ino_t ino = 1; ino <= 1000; ++ino) {
        // This string dies with each pass, so the second loop depends on the registry keeping its
        // own copy.
        std::string name = "dest" + std::to_string(ino);
        ASSERT_EQ(remember_copied(name.c_str(), ino, 3), nullptr);
    }
    for (ino_t ino = 1; ino <= 1000; ++ino)
        ASSERT_STREQ(src_to_dest_lookup(ino, 3), ("dest" + std::to_string(ino)).c_str());
}

}  // namespace
}  // namespace fieldkit
