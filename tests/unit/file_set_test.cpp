/*
 * Checks the set that remembers files by name, inode and device. The hash and comparison functions
 * are tested first on hand-made triples, then through record_file and seen_file on real files. The
 * choice of hasher and comparator decides whether two spellings of one path count as the same
 * entry.
 */
#include "file-set.h"

#include "copy-internal.h"
#include "hash-triple.h"
#include "test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace fieldkit {
namespace {

using testing_support::lstat_of;
using testing_support::make_dir;
using testing_support::scratch_dir;
using testing_support::write_file;

// Owns the table for one test. Copying is disabled because two holders would free the same table,
// and triple_free lets hash_free release the recorded entries too.
struct set_holder {
    hash_table *set;
    explicit set_holder(Hash_hasher hasher = triple_hash, Hash_comparator comparator = triple_compare)
        : set(hash_initialize(61, nullptr, hasher, comparator, triple_free))
    {
    }
    ~set_holder()
    {
        if (set)
            hash_free(set);
    }
    set_holder(const set_holder &) = delete;
    set_holder &operator=(const set_holder &) = delete;
};

// The last case expects 615 because 2^64 - 1 is 18446744073709551615; with unsigned bytes the
// result would be 255.
TEST(hash_pjw, rotates_by_nine_and_adds_signed_bytes)
{
    EXPECT_EQ(hash_pjw("", 1000), 0u);
    EXPECT_EQ(hash_pjw("ab", 1000003), 49762u);  // (97 << 9) + 98
    // 0xff counts as -1: the value wraps to 2^64 - 1.
    EXPECT_EQ(hash_pjw("\xff", 1000), 615u);
}

TEST(triple, hashes_and_comparisons)
{
    scratch_dir dir;
    make_dir(dir / "d");
    std::string plain = dir / "d/f";
    std::string dotted = dir / "d/./f";
    // The triples borrow the strings' buffers, so the strings must outlive them. Only directory d
    // exists on disk; the inode 1234 and the devices 7 and 8 are made up.
    F_triple a = {plain.data(), 1234, 7};
    F_triple b = {dotted.data(), 1234, 7};
    F_triple other_dev = {plain.data(), 1234, 8};

    // The XOR can exceed the table size, so a second modulo brings the result back into range.
    EXPECT_EQ(triple_hash(&a, 131), (hash_pjw(plain.c_str(), 131) ^ 1234) % 131);
    EXPECT_EQ(triple_hash_no_name(&a, 131), 1234u % 131);
    EXPECT_TRUE(triple_compare(&a, &b));
    EXPECT_FALSE(triple_compare(&a, &other_dev));
    // Here the names are compared as text, so d/f and d/./f differ although the inodes match.
    EXPECT_FALSE(triple_compare_ino_str(&a, &b));
    EXPECT_TRUE(triple_compare_ino_str(&a, &a));
}

TEST(record_file, seen_while_the_file_stays_the_same)
{
    scratch_dir dir;
    make_dir(dir / "d");
    std::string file = dir / "d/f";
    write_file(file, "one");
    struct stat st = lstat_of(file);

    set_holder h;
    ASSERT_NE(h.set, nullptr);
    EXPECT_FALSE(seen_file(h.set, file.c_str(), &st));
    record_file(h.set, file.c_str(), &st);
    EXPECT_TRUE(seen_file(h.set, file.c_str(), &st));

    // The set keeps its own copy of the name.
    std::string copy = file;
    record_file(h.set, copy.c_str(), &st);
    // Overwrites the characters in place, so an entry that had kept the caller's pointer would now
    // hold only x's.
    copy.assign(copy.size(), 'x');
    EXPECT_EQ(hash_get_n_entries(h.set), 1u);
    EXPECT_TRUE(seen_file(h.set, file.c_str(), &st));

    // Replace the file while the old one still exists, so the inode differs.
    write_file(dir / "d/f.new", "two");
    ASSERT_EQ(rename((dir / "d/f.new").c_str(), file.c_str()), 0);
    struct stat replaced = lstat_of(file);
    ASSERT_NE(replaced.st_ino, st.st_ino);
    // The name is unchanged, but the new inode makes it a different file.
    EXPECT_FALSE(seen_file(h.set, file.c_str(), &replaced));
}

TEST(record_file, name_text_selects_the_bucket)
{
    scratch_dir dir;
    make_dir(dir / "d");
    std::string file = dir / "d/f";
    std::string doubled = dir / "d//f";
    write_file(file, "x");
    struct stat st = lstat_of(file);

    // Hashed by name, only the recorded text is sure to be found; hashed by
    // inode alone, the comparison shows that both texts name one entry.
    set_holder by_name;
    set_holder by_inode(triple_hash_no_name);
    set_holder by_text(triple_hash_no_name, triple_compare_ino_str);
    for (hash_table *set : {by_name.set, by_inode.set, by_text.set}) {
        ASSERT_NE(set, nullptr);
        record_file(set, file.c_str(), &st);
        EXPECT_TRUE(seen_file(set, file.c_str(), &st));
    }
    // Both spellings hash to the inode's bucket, where triple_compare treats them as one name.
    EXPECT_TRUE(seen_file(by_inode.set, doubled.c_str(), &st));
    EXPECT_FALSE(seen_file(by_text.set, doubled.c_str(), &st));
}

TEST(record_file, null_set_switches_the_checks_off)
{
    scratch_dir dir;
    std::string file = dir / "f";
    write_file(file, "x");
    struct stat st = lstat_of(file);
    // The file and its stat record are valid, so the false result below comes from the null set
    // alone.
    record_file(nullptr, file.c_str(), &st);
    EXPECT_FALSE(seen_file(nullptr, file.c_str(), &st));
}

}  // namespace
}  // namespace fieldkit
