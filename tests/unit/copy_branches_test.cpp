// The engine's branches for option values the program itself never sets:
// moving, hard and symbolic links, recursion, recreated special files,
// update mode, prompting and the duplicate-source warning.  Their failures
// are real ones (another user, an unwritable directory, what the kernel
// reports for anonymous and dead-process files), each checked for its
// message, its result and what is left on disk.
#include "copy_test_support.h"

#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

namespace engine_test {
namespace {

using CopyBranchesTest = EngineTest;

// The record for a move. With remove_dest_first off, the rename itself replaces an existing
// destination, which is why MoveRenamesOnOneDevice expects no "removed 'b'" line. Recursion is on
// because directories are moved too.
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
    // The rename has already taken the source away, so a caller has nothing left to remove.
    EXPECT_TRUE(r.disposed);
    EXPECT_EQ(r.out, "'a' -> 'b'\n");
    EXPECT_FALSE(exists("a"));
    EXPECT_EQ(read_file("b"), "moved");
}

TEST_F(CopyBranchesTest, MoveIntoOwnSubdirectoryIsRefused)
{
    make_dir("a");
    outcome r = run_copy("a", "a/b", move_options());
    // This refusal still returns true. A caller learns of it only through into_itself and the
    // message, and must not take the result alone to mean that the source has moved.
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.into_itself);
    EXPECT_FALSE(r.disposed);
    EXPECT_EQ(r.err, "deploy: cannot move 'a' to a subdirectory of itself, 'a/b'\n");
    EXPECT_TRUE(exists("a"));
}

TEST_F(CopyBranchesTest, MoveAcrossDevicesCopies)
{
    SKIP_UNLESS(prerequisite::mount);
    make_dir("mnt");
    // A tmpfs has a device number of its own, so a rename into it fails with EXDEV and the engine
    // has to copy instead.
    tmpfs_mount mnt(current_dir() + "/mnt", "4m");
    ASSERT_TRUE(mnt.mounted);
    // Mode 0640 differs from the 0600 that the program's own record gives a copy, so the check
    // below shows that a move carries the source's mode across.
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
    // The target is removed before any copying starts, so a failure here leaves both trees as they
    // were.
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
    // Equal inode numbers on one file system mean two names for one file, which equal content
    // would not prove.
    EXPECT_EQ(lstat_of("g").st_ino, lstat_of("f").st_ino);

    // Linking again onto the existing link is already done.
    r = run_copy("f", "g", x);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.err, "");

    // A missing parent directory cannot be cured by removing the destination, so the error from
    // the link call is reported with both names.
    r = run_copy("f", "nodir/g", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "deploy: cannot create hard link 'nodir/g' to 'f': No such file or directory\n");

    // "h" is a file of its own, so a plain link call would fail with EEXIST. With replace set the
    // old name gives way, and verbose reports the removal.
    write_file("h", "other");
    testing::internal::CaptureStdout();
    bool ok = create_hard_link("f", "h", {.replace = true, .verbose = true});
    // The capture works on the descriptor, so text still in stdio's buffer would be missed.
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

    // A relative link is resolved from the directory that holds it: "f" stored in sub/l would mean
    // sub/f, which does not exist. The engine refuses rather than make a dangling link.
    r = run_copy("f", "sub/l", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err,
              "deploy: 'sub/l': can make relative symbolic links only in current directory\n");
    EXPECT_FALSE(exists("sub/l"));

    // An absolute name means the same file from any directory, so the same destination is now
    // accepted.
    std::string absolute = dir.path + "/f";
    r = run_copy(absolute, "sub/l", x);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("sub/l"), "pointed at");
}

// The record for copying a tree. With force_mode off the copies take their modes from the sources:
// src/a keeps 0640 instead of getting the program's 0600.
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
    // Done after src/sub/b is written, since an ordinary user cannot create files in a 0555
    // directory. The engine meets the same problem in dst/sub: it needs write permission there
    // while it copies b, and may set 0555 only afterwards.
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
    // The destination would lie inside the tree being read, so the recursion could meet its own
    // output. Unlike the move into a subdirectory, this returns false as well as setting
    // into_itself.
    outcome r = run_copy("a", "a/b", recursive_options());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.into_itself);
    EXPECT_EQ(r.err, "deploy: cannot copy a directory, 'a', into itself, 'a/b'\n");
}

TEST_F(CopyBranchesTest, CyclicSymlinkIsRefused)
{
    make_dir("a");
    // The link leads back to "a" itself. Followed without a check it would give a/loop/loop and so
    // on without end.
    ASSERT_EQ(symlink(".", "a/loop"), 0);
    outcome r = run_copy("a", "b", recursive_options());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: cannot copy cyclic symbolic link 'a/loop'\n");
}

TEST_F(CopyBranchesTest, SameDeviceOnlyStopsAtMountPoints)
{
    make_dir("src");
    write_file("src/plain", "here");
    SKIP_UNLESS(prerequisite::mount);
    make_dir("src/mnt");
    tmpfs_mount mnt(current_dir() + "/src/mnt", "4m");
    ASSERT_TRUE(mnt.mounted);
    write_file("src/mnt/far", "there");
    cp_options x = recursive_options();
    x.same_device_only = true;
    outcome r = run_copy("src", "dst", x);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("dst/plain"), "here");
    // The mount point belongs to the parent tree as a name, so an empty directory is made for it.
    // The file "far" is on the other device and stays out.
    EXPECT_TRUE(S_ISDIR(lstat_of("dst/mnt").st_mode));
    EXPECT_EQ(list_dir("dst/mnt").size(), 0u);
}

// The record for copying special files as what they are. FOLLOW_NEVER makes a symbolic link itself
// the source, not its target, and with specials_as_regular off a fifo is made anew instead of
// being opened and read.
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
    // The mask drops the file type bits, which st_mode holds together with the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyBranchesTest, DeviceNodeIsRecreated)
{
    SKIP_UNLESS(prerequisite::device_nodes);
    // Major 1, minor 3 is the Linux null device. The test compares only type and number and never
    // opens either node.
    ASSERT_EQ(mknod("null", S_IFCHR | 0666, makedev(1, 3)), 0) << strerror(errno);
    outcome r = run_copy("null", "copy", recreate_options());
    ASSERT_TRUE(r.ok) << r.err;
    struct stat st = lstat_of("copy");
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
}

TEST_F(CopyBranchesTest, SymlinkIsRecreatedWithTimesAndOwner)
{
    ASSERT_EQ(symlink("some/target", "link"), 0);
    // Access time first, then modification time. The values differ in seconds and nanoseconds, so
    // a swapped or rounded time would show.
    struct timespec times[2] = {{1100000000, 5}, {1300000000, 700}};
    // Without AT_SYMLINK_NOFOLLOW the call would go to the target, which does not exist.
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
    // "some/target" has 11 bytes. readlink adds no terminator, so the zeroed buffer and the byte
    // held back end the string.
    ASSERT_EQ(readlink("copy", buf, sizeof buf - 1), 11);
    EXPECT_STREQ(buf, "some/target");
    // Only the modification time is compared, because reading a link may change its access time.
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
    // The source's time is 1500000000. An equal time counts as up to date, so just the third row
    // copies. A skipped copy is still a success.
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
    SKIP_UNLESS(prerequisite::unprivileged);
    struct row {
        const char *name;
        Interactive prompt;
        bool move;
        mode_t dst_mode;
        const char *answer;
        const char *err;
        const char *result;
    };
    // The rows with PROMPT_SKIP give no answer and expect no question. Where the destination is
    // not writable, the question shows its mode in octal and in letters. A declined or skipped
    // overwrite is not a failure: every row expects status 0.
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
                // in_child turns the result into an exit status: true gives 0 and false gives 1.
                return copy("s", "d", false, &x, &into_itself, nullptr);
            },
            c.answer, true);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(read_file("d"), c.result) << c.name;
        // Holds for the moves as well, since both of them are declined and must leave the source
        // in place.
        EXPECT_TRUE(exists("s")) << c.name;
        // The next row needs a new file with its own mode; a leftover one of mode 0444 could not
        // be rewritten by an ordinary user.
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
    // The destination name is new, so only the record of "f" in seen_sources can stop this copy.
    // The engine warns, skips it and returns true.
    outcome r = run_copy("f", "d2", x);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.err, "deploy: warning: source file 'f' specified more than once\n");
    EXPECT_FALSE(exists("d2"));
}

// A child's copy of SRC to DST under X, as nobody when the test runs as root
// (who may write anywhere), else as the user running the test.
child_result copy_in_child(const std::string &src, const std::string &dst, const cp_options &x)
{
    return in_child(
        [&] {
            bool into_itself = false;
            return copy(src.c_str(), dst.c_str(), false, &x, &into_itself, nullptr);
        },
        "", true);
}

// Leaves a socket file called NAME in the file system. bind creates the file, and closing the
// descriptor does not remove it, so no listener is needed. NAME must fit sun_path; snprintf would
// cut a longer one short.
bool make_socket(const std::string &name)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
    bool made = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return made;
}

TEST_F(CopyBranchesTest, RecreatingInAnUnwritableDirectoryOrWithoutPrivilege)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    // The child may be nobody: it works in the scratch directory, where the
    // sources are, and may not write "ro".
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    // Mode 0555 lets the child enter and list the directory but not create anything in it.
    make_dir("ro", 0555);
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    ASSERT_TRUE(make_socket("sock"));
    ASSERT_EQ(symlink("some/target", "link"), 0);
    write_file("f", "linked to");
    // Must outlive the rows, one of which keeps a pointer into this string.
    const std::string absolute_f = dir.path + "/f";

    cp_options as_link = program_options();
    as_link.symbolic_link = true;
    struct row {
        const char *src;
        const char *dst;
        cp_options x;
        std::string err;
    };
    const row rows[] = {
        {"fifo", "ro/copy", recreate_options(),
         "deploy: cannot create fifo 'ro/copy': Permission denied\n"},
        {"sock", "ro/copy", recreate_options(),
         "deploy: cannot create special file 'ro/copy': Permission denied\n"},
        // Only a privileged process makes a device node, wherever it is.
        {"/dev/null", "copy", recreate_options(),
         "deploy: cannot create special file 'copy': Operation not permitted\n"},
        {"link", "ro/copy", recreate_options(),
         "deploy: cannot create symbolic link 'ro/copy': Permission denied\n"},
        {absolute_f.c_str(), "ro/copy", as_link,
         "deploy: cannot create symbolic link 'ro/copy' to '" + absolute_f
             + "': Permission denied\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        child_result res = copy_in_child(r.src, r.dst, r.x);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
        EXPECT_FALSE(exists(r.dst));
    }
    // Both listings are exact, so a half-made destination or a leftover temporary name would show
    // too.
    EXPECT_EQ(list_dir("ro"), std::vector<std::string>{});
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"f", "fifo", "link", "ro", "sock"}));
}

TEST_F(CopyBranchesTest, NoHardLinkToADirectoryCopiedBefore)
{
    SKIP_UNLESS(prerequisite::directory_links);
    // The same directory twice, as in an archive copy naming it twice: the
    // second cannot be a link to the first.
    make_dir("d");
    write_file("d/f", "once");
    cp_options x = program_options();
    x.recurse_directories = true;
    // With this set, meeting an inode again makes the engine link to the earlier copy. The first
    // run records that "d" became "a", so the second tries to link "b" to "a", which is not
    // allowed for a directory.
    x.preserve_hard_links = true;
    x.follow_mode = FOLLOW_NEVER;
    x.force_mode = false;
    outcome first = run_copy("d", "a", x);
    ASSERT_TRUE(first.ok) << first.err;
    // On many file systems a directory's own "." entry counts as a link, so even one without
    // subdirectories reaches 2.
    ASSERT_GE(lstat_of("d").st_nlink, 2u);

    outcome r = run_copy("d", "b", x);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.into_itself);
    EXPECT_EQ(r.err, "deploy: will not create hard link 'b' to directory 'a'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("b"));
    EXPECT_EQ(read_file("a/f"), "once");
    EXPECT_EQ(list_dir("."), (std::vector<std::string>{"a", "d"}));
}

TEST_F(CopyBranchesTest, UnknownFileType)
{
    SKIP_UNLESS(prerequisite::untyped_anonymous_files);
    // An anonymous file (here an event counter) has no file type in its
    // mode, and its descriptor's entry under /proc leads to it.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string src = "/proc/self/fd/" + std::to_string(fd);
    cp_options x = recreate_options();
    // The entry under /proc is a symbolic link. With FOLLOW_NEVER the engine would recreate that
    // link and never see the file behind it.
    x.follow_mode = FOLLOW_ALWAYS;
    outcome r = run_copy(src, "copy", x);
    close(fd);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: '" + src + "' has unknown file type\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir("."), std::vector<std::string>{});
}

TEST_F(CopyBranchesTest, SymbolicLinkThatCannotBeRead)
{
    SKIP_UNLESS(prerequisite::proc);
    // The executable link of a process that has exited but not been waited
    // for is still there, yet no longer leads anywhere.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    siginfo_t info = {};
    // WNOWAIT waits for the exit but leaves the zombie in place, which keeps its /proc entry alive
    // for the copy.
    ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    std::string src = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st;
    bool is_link = lstat(src.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    outcome r;
    if (is_link)
        r = run_copy(src, "copy", recreate_options());
    // Reaps the child before the assertions, because a failing ASSERT leaves the test at once and
    // would leave a zombie behind.
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(is_link) << src;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: cannot read symbolic link '" + src
                         + "': No such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir("."), std::vector<std::string>{});
}

// A file of TYPE owned by another user than the one the child copies as.
std::string foreign_source(mode_t type)
{
    if (running_as_root()) {
        // Made by root; the child copies as nobody.
        if (type == S_IFLNK)
            return symlink("some/target", "theirs") == 0 ? "theirs" : "";
        write_file("theirs", "not mine");
        return "theirs";
    }
    // An ordinary user cannot give files away, so a file already on the system has to serve. An
    // empty result means failure, which the caller asserts against.
    return system_file_of_another_user(type);
}

TEST_F(CopyBranchesTest, OwnershipCannotBePreserved)
{
    SKIP_UNLESS(prerequisite::others_files);
    SKIP_UNLESS(prerequisite::unprivileged);
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    struct row {
        mode_t type;
        bool strict;
        bool result;
        const char *err;  // before the error text
    };
    // For a regular file the strict flag decides the result: the message is the same, but the
    // status is 0 without it and 1 with it. The recreated link fails even with the flag off.
    const row rows[] = {
        {S_IFREG, false, true, "deploy: failed to preserve ownership for 'copy': "},
        {S_IFREG, true, false, "deploy: failed to preserve ownership for 'copy': "},
        // A recreated link is named unquoted.
        {S_IFLNK, false, false, "deploy: failed to preserve ownership for copy: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.type) + (r.strict ? " strict" : ""));
        // "theirs" is a regular file in some rows and a link in another, and symlink fails on a
        // name that exists.
        unlink("theirs");
        unlink("copy");
        std::string src = foreign_source(r.type);
        ASSERT_FALSE(src.empty());
        struct stat src_sb = lstat_of(src);
        cp_options x = r.type == S_IFLNK ? recreate_options() : program_options();
        x.preserve_owner = true;
        x.strict_preserve = r.strict;
        // As a run that had the privilege to change owners fills it: a refusal
        // is then a failure, not the ordinary lack of privilege.
        x.chown_privilege = true;
        child_result res = copy_in_child(src, "copy", x);
        EXPECT_EQ(res.status, r.result ? 0 : 1);
        EXPECT_EQ(res.err, r.err + std::string(strerror(EPERM)) + "\n");
        EXPECT_EQ(res.out, "");
        // A failed regular copy is taken back; otherwise the copy stays, owned
        // by the one who made it.
        if (r.type == S_IFREG && !r.result) {
            EXPECT_FALSE(exists("copy"));
            continue;
        }
        struct stat st = lstat_of("copy");
        EXPECT_EQ(st.st_mode & S_IFMT, r.type);
        // The refused change leaves the child's user as the owner, not the source's.
        EXPECT_NE(st.st_uid, src_sb.st_uid);
        if (r.type == S_IFREG) {
            EXPECT_EQ(read_file("copy"), read_file(src));
        }
    }
}

}  // namespace
}  // namespace engine_test
