// The engine's branches for option values the program itself never sets:
// moving, hard and symbolic links, recursion, recreated special files,
// update mode, prompting and the duplicate-source warning.
#include "copy_test_support.h"

#include <sys/mount.h>
#include <sys/sysmacros.h>

namespace engine_test {
namespace {

using CopyBranchesTest = EngineTest;

// A small tmpfs at NAME inside the scratch directory, unmounted at the end.
struct tmpfs_mount {
    std::string path;
    bool mounted = false;
    explicit tmpfs_mount(const std::string &name)
    {
        if (!running_as_root())
            return;
        make_dir(name);
        char buf[4096];
        if (getcwd(buf, sizeof buf) == nullptr)
            return;
        path = std::string(buf) + "/" + name;
        mounted = mount("engine-test", path.c_str(), "tmpfs", 0, "size=4m") == 0;
    }
    ~tmpfs_mount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

cp_options move_options()
{
    cp_options x = program_options();
    x.move_mode = true;
    x.remove_dest_first = false;
    x.force_mode = false;
    x.recurse_directories = true;
    return x;
}

TEST_F(CopyBranchesTest, MoveRenamesOnOneDevice)
{
    write_file("a", "moved");
    write_file("b", "replaced");
    cp_options x = move_options();
    x.verbose = true;
    outcome r = run_copy("a", "b", x);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(r.disposed);
    EXPECT_EQ(r.out, "'a' -> 'b'\n");
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(read_file("b"), "moved");
}

TEST_F(CopyBranchesTest, MoveIntoOwnSubdirectoryIsRefused)
{
    make_dir("a");
    outcome r = run_copy("a", "a/b", move_options());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.into_itself);
    EXPECT_FALSE(r.disposed);
    EXPECT_EQ(r.err, "deploy: cannot move 'a' to a subdirectory of itself, 'a/b'\n");
    EXPECT_TRUE(exists("a"));
}

TEST_F(CopyBranchesTest, MoveAcrossDevicesCopies)
{
    tmpfs_mount mnt("mnt");
    if (!mnt.mounted)
        GTEST_SKIP() << "needs root and a tmpfs mount";
    write_file("f", "travelling", 0640);
    write_file("mnt/f", "old");
    outcome r = run_copy("f", "mnt/f", move_options());
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_FALSE(r.disposed);  // the caller removes the source
    EXPECT_EQ(read_file("mnt/f"), "travelling");
    EXPECT_EQ(mode_of("mnt/f"), 0640u);

    // The old destination must go first; a full directory cannot.
    make_dir("d");
    make_dir("mnt/d");
    write_file("mnt/d/x", "in the way");
    r = run_copy("d", "mnt/d", move_options());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "deploy: inter-device move failed: 'd' to 'mnt/d'; unable to remove target: "
              "Directory not empty\n");
    EXPECT_EQ(read_file("mnt/d/x"), "in the way");
}

TEST_F(CopyBranchesTest, HardLinks)
{
    write_file("f", "shared");
    cp_options x = program_options();
    x.hard_link = true;
    outcome r = run_copy("f", "g", x);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(lstat_of("g").st_ino, lstat_of("f").st_ino);

    // Linking again onto the existing link is already done.
    r = run_copy("f", "g", x);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");

    r = run_copy("f", "nodir/g", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "deploy: cannot create hard link 'nodir/g' to 'f': No such file or directory\n");

    write_file("h", "other");
    testing::internal::CaptureStdout();
    bool ok = create_hard_link("f", "h", true, true, false);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "removed 'h'\n");
    EXPECT_TRUE(ok);
    EXPECT_EQ(lstat_of("h").st_ino, lstat_of("f").st_ino);
}

TEST_F(CopyBranchesTest, SymbolicLinks)
{
    write_file("f", "pointed at");
    make_dir("sub");
    cp_options x = program_options();
    x.symbolic_link = true;
    outcome r = run_copy("f", "l", x);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(S_ISLNK(lstat_of("l").st_mode));
    EXPECT_EQ(read_file("l"), "pointed at");

    r = run_copy("f", "sub/l", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "deploy: 'sub/l': can make relative symbolic links only in current directory\n");
    EXPECT_FALSE(exists("sub/l"));

    std::string absolute = dir.path + "/f";
    r = run_copy(absolute, "sub/l", x);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("sub/l"), "pointed at");
}

cp_options recursive_options()
{
    cp_options x = program_options();
    x.recurse_directories = true;
    x.force_mode = false;
    return x;
}

TEST_F(CopyBranchesTest, RecursiveCopyRestoresDirectoryModes)
{
    make_dir("src");
    write_file("src/a", "A", 0640);
    make_dir("src/sub");
    write_file("src/sub/b", "B", 0644);
    ASSERT_EQ(chmod("src/sub", 0555), 0);
    make_dir("src/empty", 0750);
    outcome r = run_copy("src", "dst", recursive_options());
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(list_dir("dst"), (std::vector<std::string>{"a", "empty", "sub"}));
    EXPECT_EQ(read_file("dst/a"), "A");
    EXPECT_EQ(mode_of("dst/a"), 0640u);
    EXPECT_EQ(read_file("dst/sub/b"), "B");
    EXPECT_EQ(mode_of("dst/sub"), 0555u);
    EXPECT_EQ(mode_of("dst/empty"), 0750u);
    EXPECT_EQ(mode_of("dst"), 0755u);
}

TEST_F(CopyBranchesTest, DirectoryIntoItself)
{
    make_dir("a");
    write_file("a/f", "x");
    outcome r = run_copy("a", "a/b", recursive_options());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.into_itself);
    EXPECT_EQ(r.err, "deploy: cannot copy a directory, 'a', into itself, 'a/b'\n");
}

TEST_F(CopyBranchesTest, CyclicSymlinkIsRefused)
{
    make_dir("a");
    ASSERT_EQ(symlink(".", "a/loop"), 0);
    outcome r = run_copy("a", "b", recursive_options());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: cannot copy cyclic symbolic link 'a/loop'\n");
}

TEST_F(CopyBranchesTest, SameDeviceOnlyStopsAtMountPoints)
{
    make_dir("src");
    write_file("src/plain", "here");
    tmpfs_mount mnt("src/mnt");
    if (!mnt.mounted)
        GTEST_SKIP() << "needs root and a tmpfs mount";
    write_file("src/mnt/far", "there");
    cp_options x = recursive_options();
    x.same_device_only = true;
    outcome r = run_copy("src", "dst", x);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("dst/plain"), "here");
    EXPECT_TRUE(S_ISDIR(lstat_of("dst/mnt").st_mode));
    EXPECT_EQ(list_dir("dst/mnt").size(), 0u);
}

cp_options recreate_options()
{
    cp_options x = program_options();
    x.specials_as_regular = false;
    x.follow_mode = FOLLOW_NEVER;
    x.force_mode = false;
    return x;
}

TEST_F(CopyBranchesTest, FifoIsRecreated)
{
    ASSERT_EQ(mkfifo("fifo", 0640), 0);
    outcome r = run_copy("fifo", "copy", recreate_options());
    ASSERT_TRUE(r.ok) << r.err;
    struct stat st = lstat_of("copy");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyBranchesTest, DeviceNodeIsRecreated)
{
    if (!running_as_root() || mknod("null", S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "needs root and device nodes";
    outcome r = run_copy("null", "copy", recreate_options());
    ASSERT_TRUE(r.ok) << r.err;
    struct stat st = lstat_of("copy");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(CopyBranchesTest, SymlinkIsRecreatedWithTimesAndOwner)
{
    ASSERT_EQ(symlink("some/target", "link"), 0);
    struct timespec times[2] = {{1100000000, 5}, {1300000000, 700}};
    ASSERT_EQ(utimensat(AT_FDCWD, "link", times, AT_SYMLINK_NOFOLLOW), 0);
    if (running_as_root()) {
        ASSERT_EQ(lchown("link", nobody_uid, nobody_gid), 0);
    }
    cp_options x = recreate_options();
    x.preserve_timestamps = true;
    x.preserve_owner = true;
    outcome r = run_copy("link", "copy", x);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st = lstat_of("copy");
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char buf[64] = {};
    ASSERT_EQ(readlink("copy", buf, sizeof buf - 1), 11);
    EXPECT_STREQ(buf, "some/target");
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 700);
    if (running_as_root()) {
        EXPECT_EQ(st.st_uid, nobody_uid);
    }
}

TEST_F(CopyBranchesTest, UpdateModeSkipsNewerDestinations)
{
    struct row {
        const char *name;
        time_t dst_mtime;
        const char *result;
    };
    const row rows[] = {
        {"destination newer", 2000000000, "old"},
        {"destination as new", 1500000000, "old"},
        {"destination older", 1000000000, "new"},
    };
    for (const row &c : rows) {
        // Each row is a run of its own: the registry starts empty.
        forget_all();
        hash_init();
        write_file("s", "new");
        write_file("d", "old");
        struct timespec src_times[2] = {{1500000000, 0}, {1500000000, 0}};
        struct timespec dst_times[2] = {{c.dst_mtime, 0}, {c.dst_mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "s", src_times, 0), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, "d", dst_times, 0), 0);
        cp_options x = program_options();
        x.only_if_newer = true;
        outcome r = run_copy("s", "d", x);
        EXPECT_TRUE(r.ok) << c.name << ": " << r.err;
        EXPECT_EQ(read_file("d"), c.result) << c.name;
    }
}

TEST_F(CopyBranchesTest, Prompting)
{
    struct row {
        const char *name;
        Interactive prompt;
        bool move;
        mode_t dst_mode;
        const char *answer;
        const char *err;
        const char *result;
    };
    const row rows[] = {
        {"ask, no", PROMPT_ASK, false, 0666, "n\n", "deploy: overwrite 'd'? ", "old"},
        {"ask, yes", PROMPT_ASK, false, 0666, "yes\n", "deploy: overwrite 'd'? ", "new"},
        {"ask, not writable", PROMPT_ASK, false, 0444, "n\n",
         "deploy: try to overwrite 'd', overriding mode 0444 (r--r--r--)? ", "old"},
        {"skip", PROMPT_SKIP, false, 0666, "", "", "old"},
        {"move, ask, no", PROMPT_ASK, true, 0666, "n\n", "deploy: overwrite 'd'? ", "old"},
        {"move, skip", PROMPT_SKIP, true, 0666, "", "", "old"},
    };
    // As root the child runs as nobody, who may write only a mode-0666 file.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    for (const row &c : rows) {
        write_file("s", "new", 0666);
        write_file("d", "old", c.dst_mode);
        child_result r = in_child(
            [&c] {
                cp_options x = c.move ? move_options() : program_options();
                x.prompt_mode = c.prompt;
                bool into_itself = false;
                return copy("s", "d", false, &x, &into_itself, nullptr);
            },
            c.answer, true);
        if (r.status == 99)
            GTEST_SKIP() << "needs to switch to the nobody user";
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(read_file("d"), c.result) << c.name;
        EXPECT_TRUE(exists("s")) << c.name;
        unlink("d");
    }
}

TEST_F(CopyBranchesTest, DuplicateSourceWarning)
{
    write_file("f", "once");
    cp_options x = program_options();
    src_info_init(&x);
    own(x.seen_sources);
    ASSERT_NE(x.seen_sources, nullptr);
    EXPECT_TRUE(run_copy("f", "d1", x).ok);
    outcome r = run_copy("f", "d2", x);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "deploy: warning: source file 'f' specified more than once\n");
    EXPECT_FALSE(exists("d2"));
}

}  // namespace
}  // namespace engine_test
