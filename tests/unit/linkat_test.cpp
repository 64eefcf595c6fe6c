/*
 * Runs rpl_linkat and linkat_follow on real files and checks the return value, errno and what is
 * left on disk. The tests build their names under a fresh scratch_dir and pass AT_FDCWD for both
 * directories. same_file decides whether a new name is a hard link to the expected file, and
 * make_chain lays out the symbolic links that the limit test follows.
 */
#include "file-id.h"
#include "linkat.h"
#include "test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::lstat_of;
using testing_support::make_dir;
using testing_support::scratch_dir;
using testing_support::write_file;

// Compares what lstat reports, so a symbolic link and the file it points to count as different
// files. That is what lets a test tell a link to the symlink from a link to its target.
bool same_file(const std::string &a, const std::string &b)
{
    return file_id_of(lstat_of(a)) == file_id_of(lstat_of(b));
}

TEST(rpl_linkat, refuses_unknown_flags_without_touching_files)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    errno = 0;
    EXPECT_EQ(rpl_linkat(AT_FDCWD, (dir / "f").c_str(), AT_FDCWD, (dir / "g").c_str(), 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(exists(dir / "g"));
}

TEST(rpl_linkat, links_the_symlink_or_what_it_points_to)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);

    ASSERT_EQ(rpl_linkat(AT_FDCWD, (dir / "l").c_str(), AT_FDCWD, (dir / "plain").c_str(), 0), 0);
    EXPECT_TRUE(same_file(dir / "plain", dir / "l"));

    ASSERT_EQ(rpl_linkat(AT_FDCWD, (dir / "l").c_str(), AT_FDCWD, (dir / "followed").c_str(),
                         AT_SYMLINK_FOLLOW), 0);
    EXPECT_TRUE(same_file(dir / "followed", dir / "f"));
}

TEST(rpl_linkat, a_name_ending_in_a_slash_must_be_a_directory)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    make_dir(dir / "d");
    struct row { std::string from, to; int flag, error; };
    const row rows[] = {
        {dir / "f", dir / "g/", 0, ENOTDIR},
        {dir / "f/", dir / "g", 0, ENOTDIR},
        {dir / "f", dir / "g/", AT_SYMLINK_FOLLOW, ENOTDIR},
        {dir / "missing", dir / "g/", 0, ENOENT},
        {dir / "d/", dir / "g", 0, EPERM},  // the kernel's answer for directories
    };
    for (const row &r : rows) {
        errno = 0;
        EXPECT_EQ(rpl_linkat(AT_FDCWD, r.from.c_str(), AT_FDCWD, r.to.c_str(), r.flag), -1)
            << r.from << " " << r.to;
        EXPECT_EQ(errno, r.error) << r.from << " " << r.to;
        // Rows share one scratch directory, so a "g" left by one row would also spoil the rows
        // after it.
        EXPECT_FALSE(exists(dir / "g"));
    }
}

// Makes a chain of LINKS symbolic links ending at "file" and returns its head.
// The links alternate between two directories and absolute and relative targets.
std::string make_chain(const scratch_dir &dir, int links)
{
    make_dir(dir / "a");
    make_dir(dir / "b");
    write_file(dir / "file", "end");
    std::string next = "../file";
    // Built from the far end, since each link needs the name of the next one. With 3 links, a/l3
    // points to ../file, b/l2 to the absolute name of a/l3, and a/l1 to ../b/l2. The "../" targets
    // work from either directory because a and b both sit directly in the scratch directory.
    for (int i = links; i >= 1; i--) {
        std::string sub = i % 2 ? "a" : "b";
        std::string name = sub + "/l" + std::to_string(i);
        EXPECT_EQ(symlink(next.c_str(), (dir / name).c_str()), 0);
        next = i % 3 ? "../" + name : dir / name;
    }
    return dir / "a/l1";
}

TEST(linkat_follow, follows_19_links_and_refuses_20)
{
    struct row { int links; int result, error; };
    const row rows[] = {{0, 0, 0}, {1, 0, 0}, {19, 0, 0}, {20, -1, ELOOP}, {25, -1, ELOOP}};
    for (const row &r : rows) {
        scratch_dir dir;
        // make_chain returns a/l1, which exists only with at least one link, so the row with 0
        // links writes the file itself and uses it as the head.
        std::string head = r.links ? make_chain(dir, r.links) : (write_file(dir / "file", "end"), dir / "file");
        errno = 0;
        EXPECT_EQ(linkat_follow(AT_FDCWD, head.c_str(), AT_FDCWD, (dir / "new").c_str()), r.result)
            << r.links;
        if (r.result == 0) {
            EXPECT_TRUE(same_file(dir / "new", dir / "file")) << r.links;
        } else {
            EXPECT_EQ(errno, r.error) << r.links;
        }
    }
}

TEST(linkat_follow, a_dangling_link_fails_at_the_final_step)
{
    scratch_dir dir;
    ASSERT_EQ(symlink("nowhere", (dir / "l").c_str()), 0);
    errno = 0;
    EXPECT_EQ(linkat_follow(AT_FDCWD, (dir / "l").c_str(), AT_FDCWD, (dir / "new").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace fieldkit
