// The engine's reachable path with the program's options record: content,
// creation mode, verbose reports, same-file rules, links in the way, special
// sources, refusals, just-created destinations, times and backup recovery.
#include "copy_test_support.h"

#include "backupfile.h"
#include "selinux.h"

#include <random>
#include <sys/time.h>

namespace engine_test {
namespace {

// Gives N bytes that look random but are the same on every run, because the length is the seed. A
// failing size can therefore be repeated exactly.
std::string random_bytes(size_t n)
{
    std::mt19937 gen(static_cast<unsigned>(n));
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

using CopyTest = EngineTest;

TEST_F(CopyTest, ContentIsCopiedExactly)
{
    // An empty file, a short one, a power of two and one byte more, and 5243003 bytes, which needs
    // many reads and ends in a partial block.
    const size_t sizes[] = {0, 5, 65536, 65537, 5 * 1024 * 1024 + 123};
    cp_options x = program_options();
    for (size_t size : sizes) {
        std::string content = random_bytes(size);
        write_file("src", content, 0644);
        // Each round starts without a destination, so the mode checked below is always the
        // creation mode.
        unlink("dst");
        outcome r = run_copy("src", "dst", x);
        EXPECT_TRUE(r.ok) << size << ": " << r.err;
        EXPECT_EQ(r.err, "");
        // Compared as a bool so that a mismatch does not print megabytes of data.
        EXPECT_EQ(read_file("dst") == content, true) << "size " << size;
        // The source's 0644 is not taken over: a copy under the program's record is private to its
        // owner.
        EXPECT_EQ(mode_of("dst"), 0600u) << size;
    }
}

TEST_F(CopyTest, SparseSourceReadsBackIdentical)
{
    int fd = open("src", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The file has data at offsets 0 and 3145728, with holes between and after. A copy that skips
    // zeros would end at 3145732 unless it also sets the final size of 8388608.
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, 3 * 1024 * 1024), 4);
    ASSERT_EQ(ftruncate(fd, 8 * 1024 * 1024), 0);  // ends in a hole
    close(fd);
    cp_options x = program_options();
    outcome r = run_copy("src", "dst", x);
    ASSERT_TRUE(r.ok) << r.err;
    // Holes read as zeros, so the contents match whether or not the copy kept them as holes.
    EXPECT_EQ(read_file("dst") == read_file("src"), true);
    EXPECT_EQ(lstat_of("dst").st_size, 8 * 1024 * 1024);
}

TEST_F(CopyTest, VerboseReportsInOrder)
{
    struct row {
        const char *name;
        bool dest_exists;
        backup_type backup;
        const char *out;
    };
    // The second row removes the old file and says so. In the third it is renamed to "d~", so
    // nothing is removed and the backup is named on the copy's own line.
    const row rows[] = {
        {"new destination", false, BACKUP_NONE, "'s' -> 'd'\n"},
        {"replaced destination", true, BACKUP_NONE, "removed 'd'\n's' -> 'd'\n"},
        {"backed-up destination", true, BACKUP_SIMPLE, "'s' -> 'd' (backup: 'd~')\n"},
    };
    for (const row &c : rows) {
        // A leftover "d" or "d~" from the row before would change which lines are reported.
        unlink("d");
        unlink("d~");
        write_file("s", "new");
        if (c.dest_exists)
            write_file("d", "old");
        cp_options x = program_options();
        x.verbose = true;
        x.backup_type = c.backup;
        outcome r = run_copy("s", "d", x);
        EXPECT_TRUE(r.ok) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(read_file("d"), "new") << c.name;
        if (c.backup != BACKUP_NONE) {
            EXPECT_EQ(read_file("d~"), "old") << c.name;
        }
    }
}

// The same-file rules as the program's options make them, with and without
// a backup method.
TEST_F(CopyTest, SameFileTable)
{
    enum setup { DIFFERENT, SAME_NAME, SAME_NAME_DOT, HARD_LINKS, SRC_LINK_TO_DST, DST_LINK_TO_SRC };
    struct row {
        const char *name;
        setup kind;
        const char *src;
        const char *dst;
        bool proceeds;
    };
    // Whether a pair proceeds depends on what removing the destination would destroy. Removing a
    // second hard link, or a link that points to the source, leaves the data in place. Removing
    // "f" when the source is a link to it would lose the only copy.
    const row rows[] = {
        {"different files", DIFFERENT, "f", "g", true},
        {"the same name", SAME_NAME, "f", "f", false},
        {"the same name written differently", SAME_NAME_DOT, "f", "./f", false},
        {"two hard links of one file", HARD_LINKS, "f", "g", true},
        {"source is a link to the destination", SRC_LINK_TO_DST, "l", "f", false},
        {"destination is a link to the source", DST_LINK_TO_SRC, "f", "l", true},
    };
    for (backup_type backup : {BACKUP_NONE, BACKUP_SIMPLE}) {
        for (const row &c : rows) {
            // Clears the backup names as well, since both backup methods run through the same
            // directory.
            for (const char *n : {"f", "g", "l", "f~", "g~", "l~"})
                unlink(n);
            write_file("f", "source");
            switch (c.kind) {
            case DIFFERENT:
                write_file("g", "other");
                break;
            case HARD_LINKS:
                ASSERT_EQ(link("f", "g"), 0);
                break;
            case SRC_LINK_TO_DST:
            case DST_LINK_TO_SRC:
                ASSERT_EQ(symlink("f", "l"), 0);
                break;
            default:
                break;
            }
            cp_options x = program_options();
            x.backup_type = backup;
            outcome r = run_copy(c.src, c.dst, x);
            std::string label = std::string(c.name) + (backup ? " (backup)" : "");
            EXPECT_EQ(r.ok, c.proceeds) << label << ": " << r.err;
            if (!c.proceeds) {
                EXPECT_EQ(r.err, std::string("deploy: '") + c.src + "' and '" + c.dst
                                     + "' are the same file\n")
                    << label;
                EXPECT_EQ(read_file("f"), "source") << label;
                continue;
            }
            EXPECT_EQ(read_file(c.dst), "source") << label;
            EXPECT_EQ(read_file("f"), "source") << label;
            // lstat looks at the destination name itself, so a symbolic link left in place would
            // show as a link although its content reads the same.
            struct stat d = lstat_of(c.dst);
            EXPECT_TRUE(S_ISREG(d.st_mode)) << label;
            if (c.kind == HARD_LINKS) {
                // The copy has to be a new file; the same inode would mean that the old link was
                // kept or written to.
                EXPECT_NE(d.st_ino, lstat_of("f").st_ino) << label;
            }
        }
    }
}

TEST_F(CopyTest, SymlinkSourceIsFollowed)
{
    write_file("target", "through the link");
    ASSERT_EQ(symlink("target", "link"), 0);
    outcome r = run_copy("link", "dst", program_options());
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
    EXPECT_EQ(read_file("dst"), "through the link");
}

TEST_F(CopyTest, SymlinkDestinationIsReplacedNotWrittenThrough)
{
    struct row {
        const char *name;
        bool target_exists;
    };
    // Writing through the link would overwrite "target" in the first row and create it in the
    // second.
    const row rows[] = {{"link to a file", true}, {"dangling link", false}};
    for (const row &c : rows) {
        unlink("dst");
        unlink("target");
        write_file("src", "new content");
        if (c.target_exists)
            write_file("target", "must stay");
        ASSERT_EQ(symlink("target", "dst"), 0);
        outcome r = run_copy("src", "dst", program_options());
        ASSERT_TRUE(r.ok) << c.name << ": " << r.err;
        EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode)) << c.name;
        EXPECT_EQ(read_file("dst"), "new content") << c.name;
        if (c.target_exists) {
            EXPECT_EQ(read_file("target"), "must stay") << c.name;
        } else {
            EXPECT_FALSE(exists("target")) << c.name;
        }
    }
}

// A FIFO source is read like a file.  The writer also looks at the copy while
// it is being written: nobody but the owner may read it at that point.
TEST_F(CopyTest, FifoSourceIsCopiedByContentAndCreatedPrivate)
{
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    // Carries the mode the writer saw back to the parent, as the two processes share no memory
    // after the fork.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::string content = random_bytes(200000);
    std::fflush(stdout);
    pid_t writer = fork();
    if (writer == 0) {
        close(report[0]);
        // Opening a FIFO for writing blocks until a reader opens it, so the writer waits here
        // until the copy has started.
        int fd = open("fifo", O_WRONLY);
        if (fd < 0)
            _exit(2);
        // The copy makes the destination once the source has something to
        // read, and reads the rest from it while this writer looks.
        const size_t first = 4096;
        if (write(fd, content.data(), first) != static_cast<ssize_t>(first))
            _exit(4);
        struct stat st;
        int tries = 0;
        // Waits at most 20000 times 500 microseconds, about ten seconds. If the file never
        // appears, the last failed test still raises tries to 20001, so seen becomes 07777 and the
        // privacy check fails instead of reading an unset st.
        while (lstat("dst", &st) != 0 && tries++ < 20000)
            usleep(500);
        mode_t seen = tries > 20000 ? 07777 : (st.st_mode & 07777);
        if (write(report[1], &seen, sizeof seen) != sizeof seen)
            _exit(3);
        size_t done = first;
        // The remaining 195904 bytes exceed a pipe's usual capacity, so a write can block until
        // the copy reads on, and a short write has to be continued.
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                _exit(4);
            done += static_cast<size_t>(n);
        }
        close(fd);
        _exit(0);
    }
    // With this end open here, the read below would hang if the writer died before reporting;
    // closed, it returns 0.
    close(report[1]);
    // Runs before waitpid because the writer cannot finish until the copy has read everything.
    outcome r = run_copy("fifo", "dst", program_options());
    int wstatus = 0;
    waitpid(writer, &wstatus, 0);
    mode_t seen = 0;
    ASSERT_EQ(read(report[0], &seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(report[0]);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    ASSERT_TRUE(r.ok) << r.err;
    // 077 covers the bits for group and others. Only those must be clear at that moment; the
    // owner's may be anything.
    EXPECT_EQ(seen & 077, 0u) << std::oct << seen;
    EXPECT_TRUE(S_ISREG(lstat_of("dst").st_mode));
    EXPECT_EQ(read_file("dst") == content, true);
}

TEST_F(CopyTest, RefusalsBeforeAnythingChanges)
{
    make_dir("dir");
    write_file("file", "x");
    write_file("src", "y");
    struct row {
        const char *name;
        const char *src;
        const char *dst;
        backup_type backup;
        const char *err;
    };
    // In the last row the simple backup name of "d" is "d~", which is the source itself, so making
    // the backup would overwrite what is to be copied.
    const row rows[] = {
        {"directory source", "dir", "out", BACKUP_NONE, "deploy: omitting directory 'dir'\n"},
        {"directory destination", "src", "dir", BACKUP_NONE,
         "deploy: cannot overwrite directory 'dir' with non-directory\n"},
        {"directory destination with backup", "src", "dir", BACKUP_NUMBERED,
         "deploy: cannot overwrite directory 'dir' with non-directory\n"},
        {"missing source", "nothing", "out", BACKUP_NONE,
         "deploy: cannot stat 'nothing': No such file or directory\n"},
        {"destination through a file", "src", "file/out", BACKUP_NONE,
         "deploy: cannot stat 'file/out': Not a directory\n"},
        {"backup would be the source", "d~", "d", BACKUP_SIMPLE,
         "deploy: backing up 'd' would destroy source;  'd~' not copied\n"},
    };
    write_file("d", "dest");
    write_file("d~", "source");
    // The rows share one set of files: each refusal must leave everything as it was, and the
    // checks after the loop would show damage done by any row.
    for (const row &c : rows) {
        cp_options x = program_options();
        x.backup_type = c.backup;
        outcome r = run_copy(c.src, c.dst, x);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(r.into_itself) << c.name;
    }
    EXPECT_FALSE(exists("out"));
    EXPECT_EQ(read_file("d"), "dest");
    EXPECT_EQ(read_file("d~"), "source");
    EXPECT_EQ(list_dir("dir").size(), 0u);
}

TEST_F(CopyTest, JustCreatedDestinationIsNotOverwritten)
{
    make_dir("a");
    make_dir("b");
    make_dir("t");
    write_file("a/f", "first");
    write_file("b/f", "second");

    cp_options x = program_options();
    dest_info_init(&x);
    own(x.created_dests);
    ASSERT_NE(x.created_dests, nullptr);
    EXPECT_TRUE(run_copy("a/f", "t/f", x).ok);
    // Two sources with the same last name meet in one directory. The old file here is this run's
    // own output, so replacing it would silently lose the first source's copy.
    outcome r = run_copy("b/f", "t/f", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: will not overwrite just-created 't/f' with 'b/f'\n");
    EXPECT_EQ(read_file("t/f"), "first");

    // A numbered backup keeps the first copy, so the second may replace it.
    cp_options numbered = program_options();
    numbered.backup_type = BACKUP_NUMBERED;
    dest_info_init(&numbered);
    own(numbered.created_dests);
    // Starts over with no destination, so that the first copy makes no backup and the second is
    // the one to create number 1.
    remove_tree("t");
    make_dir("t");
    EXPECT_TRUE(run_copy("a/f", "t/f", numbered).ok);
    r = run_copy("b/f", "t/f", numbered);
    EXPECT_TRUE(r.ok) << r.err;
    EXPECT_EQ(read_file("t/f"), "second");
    EXPECT_EQ(read_file("t/f.~1~"), "first");
}

TEST_F(CopyTest, JustCreatedSymlinkIsNotCopiedThrough)
{
    // The first operand made t/l a symbolic link (a recreated special file).
    // A second operand whose destination is examined through links would
    // otherwise write into whatever the link names.
    write_file("f", "data");
    // The target is never created, so the link dangles and any write through it would leave a
    // visible file.
    ASSERT_EQ(symlink("elsewhere", "l"), 0);
    make_dir("t");
    cp_options x = program_options();
    x.follow_mode = FOLLOW_NEVER;
    x.specials_as_regular = false;
    dest_info_init(&x);
    own(x.created_dests);
    ASSERT_TRUE(run_copy("l", "t/l", x).ok);

    cp_options through = program_options();
    through.remove_dest_first = false;
    // Shares the registry of the first run; with a table of its own this copy would not know that
    // t/l is new.
    through.created_dests = x.created_dests;
    outcome r = run_copy("f", "t/l", through);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: will not copy 'f' through just-created symlink 't/l'\n");
    EXPECT_FALSE(exists("t/elsewhere"));

    // Examined without following, the link itself is what was just created.
    r = run_copy("f", "t/l", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "deploy: will not overwrite just-created 't/l' with 'f'\n");
}

TEST_F(CopyTest, PreservedTimesToTheNanosecond)
{
    write_file("src", "timed");
    // The access time is the older of the two, so many systems update it as soon as the file is
    // read. The copy has to use the times noted before it read the source.
    struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, "src", times, 0), 0);
    cp_options x = program_options();
    x.preserve_timestamps = true;
    outcome r = run_copy("src", "dst", x);
    ASSERT_TRUE(r.ok) << r.err;
    // Taken before anything reads the copy, since reading could move its access time.
    struct stat st = lstat_of("dst");
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
}

// A source that cannot be opened is found before the destination is moved
// or removed: the destination stays as it was, and no backup is made.  Run
// as another user when root, since root reads a file of mode 000.
TEST_F(CopyTest, UnreadableSourceLeavesTheDestination)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    write_file("src", "secret", 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    for (backup_type backup : {BACKUP_NONE, BACKUP_SIMPLE, BACKUP_NUMBERED}) {
        SCOPED_TRACE(backup);
        write_file("d", "old");
        // Write permission for everyone makes the source the only obstacle, whichever user the
        // child runs as.
        ASSERT_EQ(chmod("d", 0666), 0);
        // An unchanged inode number shows that the file was neither removed and remade nor
        // replaced.
        ino_t ino = lstat_of("d").st_ino;
        child_result r = in_child(
            [backup] {
                cp_options x = program_options();
                x.backup_type = backup;
                x.verbose = true;
                bool into_itself = false;
                return copy("src", "d", false, &x, &into_itself, nullptr);
            },
            "", true);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "deploy: cannot open 'src' for reading: Permission denied\n");
        EXPECT_EQ(read_file("d"), "old");
        EXPECT_EQ(lstat_of("d").st_ino, ino);
        // The exact listing also rules out a backup such as "d~" or "d.~1~".
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"d", "src"}));
    }
}

// A source that fails while it is read, after the destination went to its
// backup name: the backup comes back.  Reading a process's memory at offset
// 0, which nothing maps, fails with EIO.
TEST_F(CopyTest, FailedCopyRestoresTheBackup)
{
    SKIP_UNLESS(prerequisite::proc);
    write_file("d", "old");
    child_result r = in_child([] {
        cp_options x = program_options();
        x.backup_type = BACKUP_SIMPLE;
        x.verbose = true;
        bool into_itself = false;
        return copy("/proc/self/mem", "d", false, &x, &into_itself, nullptr);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    // The first line is printed before any data is read, so it appears although the copy fails.
    // The second reports the rename that undoes the backup.
    EXPECT_EQ(r.out, "'/proc/self/mem' -> 'd' (backup: 'd~')\n'd~' -> 'd' (unbackup)\n");
    EXPECT_EQ(r.err, "deploy: error reading '/proc/self/mem': Input/output error\n");
    EXPECT_EQ(read_file("d"), "old");
    EXPECT_FALSE(exists("d~"));
}

// An empty suffix names the destination as its own backup: the exclusive
// creation then meets the old file, and the rename back changes nothing.
TEST_F(CopyTest, EmptyBackupSuffixFailsCreation)
{
    write_file("s", "new");
    write_file("d", "old");
    cp_options x = program_options();
    x.backup_type = BACKUP_SIMPLE;
    x.backup_suffix = "";
    x.verbose = true;
    outcome r = run_copy("s", "d", x);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.out, "'s' -> 'd' (backup: 'd')\n'd' -> 'd' (unbackup)\n");
    EXPECT_EQ(r.err, "deploy: cannot create regular file 'd': File exists\n");
    EXPECT_EQ(read_file("d"), "old");
}

// copy_reg's own refusals, called as copy_internal calls it.
TEST_F(CopyTest, RegularCopyRefusals)
{
    write_file("src", "data");
    make_dir("dir");
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    struct stat src_sb = lstat_of("src");
    // One inode number higher stands for a source that was exchanged between the caller's stat and
    // the open. copy_reg has to notice that the opened file is not the one described.
    struct stat replaced = src_sb;
    replaced.st_ino += 1;
    struct row {
        const char *name;
        const char *dst;
        const struct stat *sb;
        const char *err;
    };
    const row rows[] = {
        {"source replaced", "out", &replaced,
         "deploy: skipping file 'src', as it was replaced while being copied\n"},
        {"directory named with a slash", "dir/", &src_sb,
         "deploy: cannot create regular file 'dir/': Not a directory\n"},
        {"dangling link in the way", "dangling", &src_sb,
         "deploy: not writing through dangling symlink 'dangling'\n"},
    };
    cp_options x = program_options();
    for (const row &c : rows) {
        // Says that the caller found no destination, which makes copy_reg create the file. It is
        // reset for each row because the call gets a pointer and may change it.
        bool new_dst = true;
        testing::internal::CaptureStderr();
        bool ok = copy_reg("src", c.dst, &x, 0600, 0, &new_dst, c.sb);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
    EXPECT_FALSE(exists("out"));
    EXPECT_FALSE(exists("nowhere"));

    // Allowed to, the copy goes through the dangling link to its target.
    x.write_through_dangling_symlink = true;
    // The flag is the only difference from the third row, where the same link was refused.
    bool new_dst = true;
    EXPECT_TRUE(copy_reg("src", "dangling", &x, 0600, 0, &new_dst, &src_sb));
    EXPECT_EQ(read_file("nowhere"), "data");
}

TEST_F(CopyTest, ExistingDestinationKeepsItsPermissions)
{
    write_file("src", "new", 0600);
    // Longer than the new content, so a missing truncation would leave old text at the end.
    write_file("dst", "older and longer", 0640);
    cp_options x = program_options();
    x.force_mode = false;
    bool new_dst = false;
    struct stat src_sb = lstat_of("src");
    ASSERT_TRUE(copy_reg("src", "dst", &x, 0600, 077, &new_dst, &src_sb));
    // Still false: the existing file was opened and rewritten, not removed and created again,
    // which is how it keeps its 0640.
    EXPECT_FALSE(new_dst);
    EXPECT_EQ(read_file("dst"), "new");
    EXPECT_EQ(mode_of("dst"), 0640u);
}

TEST_F(CopyTest, SetOwnerNarrowsAnExistingDestinationFirst)
{
    write_file("d", "x", 0777);
    struct stat dst_sb = lstat_of("d");
    struct stat src_sb = dst_sb;
    // Picks an owner that differs from the file's, so that a change is really attempted whoever
    // runs the test.
    src_sb.st_uid = running_as_root() ? nobody_uid : 0;
    src_sb.st_gid = running_as_root() ? nobody_gid : 0;
    cp_options x = program_options();
    testing::internal::CaptureStderr();
    // The -1 takes the place of a descriptor, so the change goes by name.
    int result = set_owner(&x, "d", -1, &src_sb, false, &dst_sb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The mode is narrowed before the owner changes. Otherwise the old group and other bits would
    // for a moment apply under the new owner and group.
    EXPECT_EQ(mode_of("d"), 0600u);  // 0777 & 0600 & 0700
    if (running_as_root()) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(lstat_of("d").st_uid, nobody_uid);
    } else {
        EXPECT_EQ(result, 0);  // no privilege: allowed, not reported
    }
}

TEST(CopyOptionsTest, OwnershipFailureTolerance)
{
    struct row {
        int err;
        bool privilege;
        bool tolerated;
    };
    // Without the privilege EPERM and EINVAL are expected and tolerated. EACCES is a different
    // kind of failure and is reported even then, and with the privilege neither of the first two
    // is excused.
    const row rows[] = {
        {EPERM, false, true},  {EINVAL, false, true}, {EACCES, false, false},
        {EPERM, true, false},  {EINVAL, true, false},
    };
    for (const row &c : rows) {
        cp_options x = program_options();
        x.chown_privilege = c.privilege;
        x.owner_privilege = c.privilege;
        errno = c.err;
        EXPECT_EQ(chown_failure_ok(&x), c.tolerated) << c.err << " " << c.privilege;
        // Set again because errno is the input of both functions and the call or the assertion
        // before may have changed it.
        errno = c.err;
        EXPECT_EQ(owner_failure_ok(&x), c.tolerated) << c.err << " " << c.privilege;
    }
}

TEST(CopyOptionsTest, UmaskIsReadOnce)
{
    const mode_t first = cached_umask();
    // Another umask than the one read, whatever this process inherited.
    const mode_t other = first == 0077 ? 0022 : 0077;
    const mode_t old = umask(other);
    EXPECT_EQ(cached_umask(), first);
    // Reading it left the process's umask alone.
    EXPECT_EQ(umask(old), other);
}

// The effective capability bits as the kernel reports them.
unsigned long long effective_capabilities()
{
    // The mask is hexadecimal text after a tab: seven characters past the start of "CapEff:",
    // stoull skips the blank and stops at the line's end. Without such a line the result is 0, no
    // capabilities.
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("CapEff:");
    if (at == std::string::npos)
        return 0;
    return std::stoull(status.substr(at + 7), nullptr, 16);
}

TEST(CopyOptionsTest, PrivilegeProbeMatchesTheProcess)
{
    // These are bit numbers in the mask. A mask of 8 has just bit 3 set, so owner_privilege would
    // be expected true and chown_privilege false.
    constexpr int cap_chown = 0;
    constexpr int cap_fowner = 3;
    unsigned long long caps = effective_capabilities();
    cp_options x = program_options();
    EXPECT_EQ(x.chown_privilege, ((caps >> cap_chown) & 1) != 0);
    EXPECT_EQ(x.owner_privilege, ((caps >> cap_fowner) & 1) != 0);
    EXPECT_TRUE(valid_options(&x));
}

TEST(CopyOptionsTest, InvalidRecordsAbort)
{
    // This style runs the test program afresh for each death test instead of continuing in a plain
    // fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cp_options defaults_only;
    cp_options_default(&defaults_only);
    // The plain defaults are not a complete record: sparse_mode has to be set before valid_options
    // accepts it.
    EXPECT_DEATH(valid_options(&defaults_only), "sparse_mode");

    struct row {
        const char *name;
        // Breaks one rule in a record that was valid before, so the assertion text can come only
        // from that rule.
        void (*spoil)(cp_options *);
        const char *assertion;
    };
    const row rows[] = {
        {"backup type", [](cp_options *x) { x->backup_type = static_cast<backup_type>(4); },
         "backup_type"},
        {"negative backup type",
         [](cp_options *x) { x->backup_type = static_cast<backup_type>(-1); }, "backup_type"},
        {"reflink mode", [](cp_options *x) { x->reflink_mode = static_cast<Reflink_type>(3); },
         "reflink_mode"},
        {"both link kinds", [](cp_options *x) { x->hard_link = x->symbolic_link = true; },
         "symbolic_link"},
        {"clone without auto sparseness",
         [](cp_options *x) {
             x->reflink_mode = REFLINK_ALWAYS;
             x->sparse_mode = SPARSE_NEVER;
         },
         "REFLINK_ALWAYS"},
    };
    for (const row &c : rows) {
        cp_options x = program_options();
        c.spoil(&x);
        EXPECT_DEATH(valid_options(&x), c.assertion) << c.name;
        bool into = false;
        // copy checks its options by itself. The failure has to name the broken rule, which shows
        // that the check comes before "a" is looked up.
        EXPECT_DEATH((void) copy("a", "b", false, &x, &into, nullptr), c.assertion) << c.name;
    }
}

TEST(CopyAttrTest, UnsupportedErrors)
{
    // ENOTSUP means that the file system has no such attributes and ENODATA that this file has
    // none. Either way nothing is lost, while EPERM and EACCES are real failures.
    EXPECT_TRUE(errno_unsupported(ENOTSUP));
    EXPECT_TRUE(errno_unsupported(ENODATA));
    EXPECT_FALSE(errno_unsupported(EPERM));
    EXPECT_FALSE(errno_unsupported(0));
    EXPECT_TRUE(ignorable_ctx_err(ENOTSUP));
    EXPECT_TRUE(ignorable_ctx_err(ENODATA));
    EXPECT_FALSE(ignorable_ctx_err(EACCES));
}

TEST(SecurityContextTest, LayerReportsNotSupported)
{
    security_context_t con = nullptr;
    EXPECT_FALSE(is_selinux_enabled());
    // Cleared before each call so that ENOTSUP must come from that call and not from the one
    // before.
    errno = 0;
    EXPECT_EQ(getfilecon("/", &con), -1);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_EQ(lsetfilecon("/", "x"), -1);
    EXPECT_EQ(errno, ENOTSUP);
    errno = 0;
    EXPECT_FALSE(restorecon("/", false, false));
    EXPECT_EQ(errno, ENOTSUP);
    // The failed lookup stored nothing, so there is no context to free.
    EXPECT_EQ(con, nullptr);

    // The engine's users of the layer stay silent with the program's record.
    cp_options x = program_options();
    testing::internal::CaptureStderr();
    setdefaultfilecon("/");
    // Returns true although the layer supports nothing, so a copy goes on without security
    // contexts.
    EXPECT_TRUE(set_process_security_ctx("a", "b", 0600, true, &x));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace engine_test
