// --compare: an identical destination is left alone; any difference copies.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

struct compare : program_test {
    // An identical, already placed destination with an old modification time.
    void placed(const std::string &content, mode_t m = 0644)
    {
        write_file(dir / "src", content);
        write_file(dir / "dst", content, m);
        // Set after the write, which would give the file a new time itself. A fixed second far in
        // the past shows later whether the file was rewritten.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, (dir / "dst").c_str(), old, 0);
    }
};

TEST_F(compare, an_identical_destination_keeps_its_inode_and_times)
{
    placed(std::string(3 * 4096 + 5, 'z'));
    ino_t ino = lstat_of(dir / "dst").st_ino;
    // -m 644 is needed for a match, since the mode without -m is 0755 and dst has 0644. -b is
    // there to show that no backup is made when nothing is copied; the directory list below would
    // reveal one.
    run_result res = deploy({"-C", "-v", "-b", "-m", "644", "src", "dst"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    struct stat st = lstat_of(dir / "dst");
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(compare, a_destination_left_alone_gets_no_attribute_call)
{
    const std::string uid = std::to_string(getuid());
    const std::string gid = std::to_string(getgid());
    const std::vector<std::string> cases[] = {
        {"-C", "-m", "644", "src", "dst"},
        {"-C", "-m", "644", "-o", uid, "-g", gid, "src", "dst"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        placed("same\n");
        // Must be read after placed(), which itself changes the times.
        struct stat before = lstat_of(dir / "dst");
        // The shim records every change of mode or owner made on the name.
        run_options o = in_dir;
        o.preload = {FAULT_SHIM};
        o.env = {{"FAULT_OP", "log"}, {"FAULT_PATH", "*dst"}, {"FAULT_LOG", dir / "calls"}};
        run_result res = run(args, o);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_FALSE(exists(dir / "calls")) << read_file(dir / "calls");
        struct stat after = lstat_of(dir / "dst");
        EXPECT_EQ(after.st_ino, before.st_ino);
        // A chmod or chown that sets the values already there still updates the change time, so
        // equal nanoseconds back up the missing log.
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
        unlink((dir / "calls").c_str());
    }
}

TEST_F(compare, a_destination_left_alone_may_be_on_a_read_only_mount)
{
    SKIP_UNLESS(prerequisite::mount);
    const std::string ro = dir / "ro";
    make_dir(ro);
    tmpfs_mount mounted(ro, "64k");
    ASSERT_TRUE(mounted.mounted) << strerror(errno);
    write_file(dir / "src", "same\n");
    // Has to be written while the mount still accepts writes; the remount below then makes it
    // read-only.
    write_file(ro + "/existing", "same\n");
    ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);
    run_result res = deploy({"-C", "-v", "-m", "644", "src", "ro/existing"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "");
    // A destination that does need the copy still meets the read-only mount.
    res = deploy({"-C", "-m", "600", "src", "ro/existing"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot remove 'ro/existing': Read-only file system\n");
}

TEST_F(compare, two_empty_files_need_no_copy)
{
    // With no bytes to compare, equal size must be enough; the unchanged inode shows that no new
    // file was put in place.
    placed("");
    ino_t ino = lstat_of(dir / "dst").st_ino;
    EXPECT_EQ(deploy({"-C", "-m", "644", "src", "dst"}).status, 0);
    EXPECT_EQ(lstat_of(dir / "dst").st_ino, ino);
}

TEST_F(compare, any_difference_makes_the_copy)
{
    // Two blocks of 4096 bytes, so offsets 4096 and 8191 lie in the second. A comparison that
    // stopped after the first would miss both changes. The truncated file is 100 bytes of the same
    // letter, a true prefix, so just its size gives it away.
    const std::string content(2 * 4096, 'q');
    struct row {
        const char *what;
        void (*change)(const std::string &dir);
    };
    const row rows[] = {
        {"missing destination", [](const std::string &d) { unlink((d + "/dst").c_str()); }},
        {"size", [](const std::string &d) { truncate((d + "/dst").c_str(), 100); }},
        {"mode", [](const std::string &d) { chmod((d + "/dst").c_str(), 0600); }},
        {"set-group-ID bit", [](const std::string &d) { chmod((d + "/dst").c_str(), 02644); }},
        {"last byte", [](const std::string &d) {
             int fd = open((d + "/dst").c_str(), O_WRONLY);
             pwrite(fd, "r", 1, 2 * 4096 - 1);
             close(fd);
         }},
        {"second block", [](const std::string &d) {
             int fd = open((d + "/dst").c_str(), O_WRONLY);
             pwrite(fd, "r", 1, 4096);
             close(fd);
         }},
        {"destination is a symlink", [](const std::string &d) {
             rename((d + "/dst").c_str(), (d + "/real").c_str());
             symlink("real", (d + "/dst").c_str());
         }},
        {"source is a symlink", [](const std::string &d) {
             rename((d + "/src").c_str(), (d + "/realsrc").c_str());
             symlink("realsrc", (d + "/src").c_str());
         }},
    };
    for (const row &r : rows) {
        // Rows leave links and renamed files behind, and placed() would otherwise write through a
        // link from the row before. The order matters: clear, place, then change.
        for (const std::string &n : list_dir(dir.path))
            unlink((dir / n).c_str());
        placed(content);
        r.change(dir.path);
        run_result res = deploy({"-C", "-v", "-m", "644", "src", "dst"});
        EXPECT_EQ(res.status, 0) << r.what << res.err;
        // Searches for the line and does not compare the whole output, because a missing
        // destination has nothing to remove first.
        EXPECT_NE(res.out.find("'src' -> 'dst'"), std::string::npos) << r.what;
        EXPECT_EQ(read_file(dir / "dst"), content) << r.what;
        EXPECT_EQ(mode_of(dir / "dst"), 0644u) << r.what;
    }
}

TEST_F(compare, another_owner_or_group_makes_the_copy)
{
    SKIP_UNLESS(prerequisite::root);
    for (bool group : {false, true}) {
        placed("same\n");
        // An id of -1 leaves that id as it is, so the first pass changes the owner alone and the
        // second the group alone.
        ASSERT_EQ(lchown((dir / "dst").c_str(), group ? -1 : nobody_uid, group ? nobody_gid : -1), 0);
        run_result res = deploy({"-C", "-v", "-m", "644", "src", "dst"});
        EXPECT_EQ(res.out, "removed 'dst'\n'src' -> 'dst'\n") << group;
        EXPECT_EQ(lstat_of(dir / "dst").st_uid, 0u);
        // With -o/-g naming the destination's owner there is nothing to do.
        ino_t ino = lstat_of(dir / "dst").st_ino;
        // lchown keeps the inode number recorded above, so a different number after the run would
        // mean a copy.
        ASSERT_EQ(lchown((dir / "dst").c_str(), nobody_uid, nobody_gid), 0);
        res = deploy({"-C", "-v", "-m", "644", "-o", "nobody", "-g", "65534", "src", "dst"});
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(lstat_of(dir / "dst").st_ino, ino);
    }
}

// An explicit -o or -g is what the destination's owner and group are compared
// with, whoever runs the program.
TEST_F(compare, an_explicit_owner_or_group_is_what_the_destination_must_have)
{
    SKIP_UNLESS(prerequisite::root);
    struct row {
        uid_t owner;  // the destination's, before and after
        gid_t group;
        std::vector<std::string> ids;
        bool replaced;
        uid_t owner_after;
        gid_t group_after;
    };
    const uid_t nobody = nobody_uid;
    // An id the row does not name is expected to be that of the running root, 0. So a file of
    // nobody with group 0 matches -o nobody and stays, while in the last row the owner fits and
    // the group alone forces the copy.
    const row rows[] = {
        {0, 0, {"-o", "nobody"}, true, nobody, 0},
        {nobody, 0, {"-o", "nobody"}, false, nobody, 0},
        {nobody, 0, {"-o", "0"}, true, 0, 0},
        {0, 0, {"-o", "root"}, false, 0, 0},
        {0, 0, {"-g", "65534"}, true, 0, nobody_gid},
        {0, nobody_gid, {"-g", "65534"}, false, 0, nobody_gid},
        {nobody, nobody_gid, {"-o", "nobody", "-g", "0"}, true, nobody, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.ids) + " on " + std::to_string(r.owner) + ":"
                     + std::to_string(r.group));
        placed("same\n");
        ASSERT_EQ(lchown((dir / "dst").c_str(), r.owner, r.group), 0);
        // Held open, the old file keeps its inode number from a new file.
        const int old_fd = open((dir / "dst").c_str(), O_RDONLY);
        ASSERT_GE(old_fd, 0);
        const ino_t ino = lstat_of(dir / "dst").st_ino;
        std::vector<std::string> args = {"-C", "-v", "-m", "644"};
        args.insert(args.end(), r.ids.begin(), r.ids.end());
        args.insert(args.end(), {"src", "dst"});
        run_result res = deploy(args);
        close(old_fd);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        struct stat st = lstat_of(dir / "dst");
        if (r.replaced) {
            EXPECT_EQ(res.out, "removed 'dst'\n'src' -> 'dst'\n");
            EXPECT_NE(st.st_ino, ino);
        } else {
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(st.st_ino, ino);
        }
        EXPECT_EQ(st.st_uid, r.owner_after);
        EXPECT_EQ(st.st_gid, r.group_after);
        EXPECT_EQ(read_file(dir / "dst"), "same\n");
    }
}

TEST_F(compare, a_mode_with_special_bits_warns_once_and_always_copies)
{
    placed("same\n", 04755);
    // The second round meets the result of the first, again equal to the source in content and
    // mode, and still replaces it: with a special bit in the mode, a match does not prevent the
    // copy.
    for (int round = 0; round < 2; round++) {
        run_result res = deploy({"-C", "-v", "-m", "4755", "src", "dst"});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "deploy: the --compare (-C) option is ignored when you specify a mode "
                           "with non-permission bits\n");
        EXPECT_EQ(res.out, "removed 'dst'\n'src' -> 'dst'\n");
        EXPECT_EQ(mode_of(dir / "dst"), 04755u);
    }
}

TEST_F(compare, an_unreadable_destination_is_copied_over)
{
    // Root can read a file whatever its mode, so the program has to run as another user for mode
    // 0200 to matter. That user must own the directory to remove and create files in it.
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
        ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
    }
    placed("same\n", 0200);
    if (running_as_root()) {
        // placed() made these files as root. dst must belong to the user that runs the program, or
        // the owner mismatch alone would force the copy and the test would prove nothing about
        // reading.
        chown((dir / "src").c_str(), nobody_uid, nobody_gid);
        chown((dir / "dst").c_str(), nobody_uid, nobody_gid);
    }
    // Content, mode 0200 and owner all match, so the failed read is the sole reason left to copy.
    run_result res = deploy({"-C", "-v", "-m", "200", "src", "dst"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "removed 'dst'\n'src' -> 'dst'\n");
}

}  // namespace
