// Placing files end to end: contents, modes, the same-file rules, special
// sources, the target-directory mode, sparse files and failures.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Runs deploy on small files in the test's directory and compares its exit status, its messages
// and the files left behind with exact expectations. Each test starts from the file "a" and names
// its operands relative to that directory. Where permissions must count, as_unprivileged() comes
// before the runs, because it changes the in_dir settings they start with. The test process itself
// keeps its own user, so as root it has to hand over whatever nobody must be able to write.
struct place : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "content of a\n");
    }
    // Runs as the unprivileged user nobody when root, so that permissions count.
    void as_unprivileged()
    {
        if (!running_as_root())
            return;
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
        ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
    }
};

// The generator is seeded by the caller, so the same N and SEED give the same bytes on each run
// and a failure can be repeated. N of 0 gives an empty string.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

TEST_F(place, contents_arrive_exactly)
{
    // Includes the empty file, both sides of 64 KiB (65536 and 65537) and sizes such as 128 * 1024
    // + 7 = 131079 that leave a partial last block.
    const size_t sizes[] = {0, 1, 13, 4096, 65536, 65537, 128 * 1024 + 7, 5 * 1024 * 1024 + 3};
    for (size_t size : sizes) {
        std::string data = random_bytes(size, static_cast<unsigned>(size));
        write_file(dir / "src", data);
        // From the second size on, "dst" still holds the previous copy, so these runs also cover
        // replacing a file.
        run_result res = deploy({"src", "dst"});
        ASSERT_EQ(res.status, 0) << size << res.err;
        EXPECT_EQ(read_file(dir / "dst"), data) << size;
        // Without -m the copy gets 0755; the source's own mode is not carried over.
        EXPECT_EQ(mode_of(dir / "dst"), 0755u);
    }
}

TEST_F(place, the_copy_is_private_until_its_final_mode)
{
    // The strip step sees the copy between its creation and its final mode.
    write_file(dir / "peek.sh", "#!/bin/sh\nstat -c %a \"$1\" > \"$(dirname \"$0\")/seen\"\n", 0755);
    // The script notes the mode of the file it is given in "seen", next to itself. The mode asked
    // for is 644, so a copy that had its final mode too early would be noted as 644.
    run_result res = deploy({"-s", "--strip-program=./peek.sh", "-m", "644", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "seen"), "600\n");
    EXPECT_EQ(mode_of(dir / "b"), 0644u);
}

TEST_F(place, verbose_reports_removal_copy_and_backup)
{
    run_result res = deploy({"-v", "a", "b"});
    EXPECT_EQ(res.out, "'a' -> 'b'\n");
    // Now "b" exists, so its removal is reported ahead of the copy.
    res = deploy({"-v", "a", "b"});
    EXPECT_EQ(res.out, "removed 'b'\n'a' -> 'b'\n");
    // With -b the old "b" is renamed instead of removed, so the removal line gives way to the
    // backup note.
    res = deploy({"-v", "-b", "a", "b"});
    EXPECT_EQ(res.out, "'a' -> 'b' (backup: 'b~')\n");
    EXPECT_EQ(read_file(dir / "b~"), "content of a\n");
}

TEST_F(place, same_file_rules)
{
    write_file(dir / "f", "f\n");
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
    // The link's text is relative and is resolved from the directory that holds the link.
    ASSERT_EQ(symlink("f", (dir / "to_f").c_str()), 0);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The message quotes the operands as typed, which is why './f' stays './f'. Neither kind of
    // backup lifts the refusal, and neither does reaching the file through a link given as the
    // source.
    const row rows[] = {
        {{"f", "f"}, 1, "deploy: 'f' and 'f' are the same file\n"},
        {{"f", "./f"}, 1, "deploy: 'f' and './f' are the same file\n"},
        {{"-b", "f", "f"}, 1, "deploy: 'f' and 'f' are the same file\n"},
        {{"to_f", "f"}, 1, "deploy: 'to_f' and 'f' are the same file\n"},
        {{"--backup=numbered", "to_f", "f"}, 1, "deploy: 'to_f' and 'f' are the same file\n"},
    };
    for (const row &r : rows) {
        run_result res = deploy(r.args);
        EXPECT_EQ(res.status, r.status) << ::testing::PrintToString(r.args);
        EXPECT_EQ(res.err, r.err);
        // The rows share "f", so each refused run must leave it whole for the next one.
        EXPECT_EQ(read_file(dir / "f"), "f\n");
    }
    // Another hard link of the source becomes an independent copy.
    run_result res = deploy({"f", "hard"});
    EXPECT_EQ(res.status, 0) << res.err;
    // Both names had one inode before the run; different numbers show that "hard" was replaced
    // rather than written through.
    EXPECT_NE(lstat_of(dir / "f").st_ino, lstat_of(dir / "hard").st_ino);
    EXPECT_EQ(read_file(dir / "hard"), "f\n");
    // A destination that links to the source is replaced, the source untouched.
    res = deploy({"f", "to_f"});
    EXPECT_EQ(res.status, 0) << res.err;
    // lstat does not follow links, so a regular file here means the link itself is gone.
    EXPECT_TRUE(S_ISREG(lstat_of(dir / "to_f").st_mode));
    EXPECT_EQ(read_file(dir / "f"), "f\n");
    // Had the run gone through the link, "f" would now have the default 0755.
    EXPECT_EQ(mode_of(dir / "f"), 0644u);
}

TEST_F(place, symbolic_links_are_followed_as_sources_and_replaced_as_destinations)
{
    ASSERT_EQ(symlink("a", (dir / "la").c_str()), 0);
    write_file(dir / "target", "untouched\n");
    ASSERT_EQ(symlink("target", (dir / "lt").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

    run_result res = deploy({"la", "lt"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(S_ISREG(lstat_of(dir / "lt").st_mode));
    EXPECT_EQ(read_file(dir / "lt"), "content of a\n");
    EXPECT_EQ(read_file(dir / "target"), "untouched\n");

    res = deploy({"a", "dangling"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(S_ISREG(lstat_of(dir / "dangling").st_mode));
    // Creating the file through the dangling link would have made "nowhere".
    EXPECT_FALSE(exists(dir / "nowhere"));
}

TEST_F(place, special_sources_are_copied_by_content_and_directories_refused)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer has to be a process
    // of its own beside the run.
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open((dir / "fifo").c_str(), O_WRONLY);
        ssize_t ignored = write(fd, "through the pipe\n", 17);
        (void)ignored;
        // _exit skips the exit handlers and destructors the child inherited, so it neither goes on
        // with the tests nor cleans up the parent's files.
        _exit(0);
    }
    run_result res = deploy({"fifo", "from_fifo"});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "from_fifo"), "through the pipe\n");

    res = deploy({"/dev/null", "from_null"});
    EXPECT_EQ(res.status, 0) << res.err;
    // The copy is an empty regular file, not another device node.
    EXPECT_TRUE(S_ISREG(lstat_of(dir / "from_null").st_mode));
    EXPECT_EQ(lstat_of(dir / "from_null").st_size, 0);

    make_dir(dir / "sub");
    make_dir(dir / "d");
    res = deploy({"sub", "x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: omitting directory 'sub'\n");
    // The directory makes the status 1, yet "a" is still placed in "d".
    res = deploy({"a", "sub", "d"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: omitting directory 'sub'\n");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"a"});
}

// Forks a writer that, after DELAY_MS, writes TEXT into FIFO as soon as a
// reader has it open (giving up after 3 s without one).
pid_t write_fifo_later(const std::string &fifo, int delay_ms, const std::string &text)
{
    // The parent gets the child's pid and has to reap it with waitpid.
    pid_t writer = fork();
    if (writer == 0) {
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        int fd = -1;
        for (int tries = 0; fd < 0 && tries < 300; tries++) {
            // Without a reader, a non-blocking open for writing fails at once instead of hanging,
            // so the loop can give up after 300 tries 10 ms apart.
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                usleep(10000);
        }
        if (fd < 0)
            _exit(1);
        ssize_t ignored = write(fd, text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    return writer;
}

// A FIFO source is read once its writer has come, however late; one whose
// destination is refused is not waited for at all.
TEST_F(place, a_fifo_source_waits_for_a_late_writer_and_a_refused_one_does_not)
{
    ASSERT_EQ(mkfifo((dir / "late").c_str(), 0644), 0);
    // The 300 ms give deploy time to reach the FIFO while it still has no writer.
    pid_t writer = write_fifo_later(dir / "late", 300, "came late\n");
    run_result res = deploy({"late", "from_late"});
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "from_late"), "came late\n");

    make_dir(dir / "sub");
    make_dir(dir / "d");
    // Its last component is "a" as well, so both sources would become 'd/a'.
    ASSERT_EQ(mkfifo((dir / "sub/a").c_str(), 0644), 0);
    // Should the run wait after all, this writer ends the wait, too late.
    writer = write_fifo_later(dir / "sub/a", 10000, "too late\n");
    auto start = std::chrono::steady_clock::now();
    res = deploy({"-t", "d", "a", "sub/a"});
    auto waited = std::chrono::steady_clock::now() - start;
    // In the expected case the writer is still asleep; killing it spares the test the rest of its
    // 10 s.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: will not overwrite just-created 'd/a' with 'sub/a'\n");
    // The limit of 5 s lies well below the writer's 10 s delay, so a run that waited for it cannot
    // pass.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");
}

// Files the kernel cannot copy (a /proc file, whose size says 0) are read
// and written, into a target directory as into a file.
TEST_F(place, sources_the_kernel_cannot_copy_are_read_and_written)
{
    SKIP_UNLESS(prerequisite::proc);
    const std::string version = read_file("/proc/version");
    make_dir(dir / "d");
    // An ordinary file follows the /proc one, so the same run must also place a source of the
    // usual kind.
    run_result res = deploy({"-t", "d", "/proc/version", "a"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "d/version"), version);
    EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");
    EXPECT_EQ(mode_of(dir / "d/version"), 0755u);
    res = deploy({"/proc/version", "copy"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "copy"), version);
}

// A sysfs file says it is 4096 bytes long and has no blocks, which makes it
// look sparse; its reads end at what it holds, and so does the copy.
TEST_F(place, a_source_that_ends_before_its_size_is_copied_as_read)
{
    SKIP_UNLESS(prerequisite::sysfs);
    const char *sources[] = {"/sys/class/net/lo/address",
                             "/sys/kernel/mm/transparent_hugepage/enabled"};
    for (const char *source : sources) {
        if (access(source, R_OK) != 0)
            continue;  // the second is not on every kernel
        const std::string content = read_file(source);
        run_result res = deploy({source, "copy"});
        EXPECT_EQ(res.status, 0) << source << res.err;
        const std::string copy = read_file(dir / "copy");
        // A copy padded with zeros up to the claimed 4096 bytes would show up here as a wrong
        // size.
        EXPECT_EQ(copy.size(), content.size()) << source;
        EXPECT_TRUE(copy == content) << source;
    }
}

// A trace pipe is a regular file that honours O_NONBLOCK: once its events
// are read, a read without blocking answers EAGAIN, where a blocking one
// sees the end (tracing is off) or waits for more.
TEST_F(place, a_regular_source_is_read_as_a_blocking_read_would)
{
    SKIP_UNLESS(prerequisite::tracefs);
    make_dir(dir / "tracing");
    auto traced_run = [&] {
        tracing_instance tracing(dir / "tracing");
        ASSERT_TRUE(tracing.made);
        // The order matters: the marker is recorded only while tracing is on, and tracing must be
        // off again before the copy or a blocking read would wait for more events.
        ASSERT_TRUE(tracing.write("tracing_on", "1"));
        ASSERT_TRUE(tracing.write("trace_marker", "marked for the copy"));
        ASSERT_TRUE(tracing.write("tracing_on", "0"));
        run_result res = deploy({tracing.path + "/trace_pipe", "events"});
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        const std::string events = read_file(dir / "events");
        EXPECT_NE(events.find("tracing_mark_write: marked for the copy\n"), std::string::npos)
            << events;
    };
    EXPECT_EQ(run_in_child(traced_run), 0);
}

TEST_F(place, a_second_source_with_the_same_name_is_refused_unless_numbered)
{
    make_dir(dir / "sub");
    make_dir(dir / "d");
    write_file(dir / "sub/a", "content of sub/a\n");
    // All three operands map to 'd/a'. Only the first is placed, and naming the very same source
    // again is refused too.
    run_result res = deploy({"-t", "d", "a", "sub/a", "a"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: will not overwrite just-created 'd/a' with 'sub/a'\n"
                       "deploy: will not overwrite just-created 'd/a' with 'a'\n");
    EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");

    // The second part needs an empty target, so that the only file to back up is the one its own
    // run has just made.
    remove_tree(dir / "d");
    make_dir(dir / "d");
    res = deploy({"--backup=numbered", "-t", "d", "a", "sub/a"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "d/a"), "content of sub/a\n");
    EXPECT_EQ(read_file(dir / "d/a.~1~"), "content of a\n");
}

TEST_F(place, sparse_sources_keep_their_holes)
{
    SKIP_UNLESS(prerequisite::holes);
    const off_t size = 8LL << 30;
    int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    std::string chunk = random_bytes(1 << 20, 7);
    // The chunks start at i * 2 GiB + 4096, that is at 4096, 2147487744, 4294971392 and
    // 6442455040, so there is a hole before each of them.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), (off_t(i) << 31) + 4096), ssize_t(chunk.size()));
    ASSERT_EQ(ftruncate(fd, size), 0);  // ends in a hole
    close(fd);
    struct stat src = lstat_of(dir / "sparse");
    // st_blocks counts units of 512 bytes. Only 4 MiB were written, so staying under 64 MiB proves
    // the source is sparse, without which the comparison below would mean nothing.
    ASSERT_LE(src.st_blocks * 512, 64 << 20);

    run_result res = deploy({"sparse", "copy"});
    ASSERT_EQ(res.status, 0) << res.err;
    struct stat dst = lstat_of(dir / "copy");
    EXPECT_EQ(dst.st_size, size);
    // A copy without holes would need 8 GiB, or 16777216 blocks; the factor of two leaves room for
    // different allocation.
    EXPECT_LE(dst.st_blocks, 2 * src.st_blocks);
    int a = open((dir / "sparse").c_str(), O_RDONLY), b = open((dir / "copy").c_str(), O_RDONLY);
    std::string x(chunk.size(), '\0'), y(chunk.size(), '\0');
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(pread(a, x.data(), x.size(), (off_t(i) << 31) + 4096), ssize_t(x.size()));
        ASSERT_EQ(pread(b, y.data(), y.size(), (off_t(i) << 31) + 4096), ssize_t(y.size()));
        EXPECT_EQ(x, y);
    }
    close(a);
    close(b);
}

TEST_F(place, preserve_timestamps_to_the_nanosecond)
{
    // utimensat takes the access time first, then the modification time; distinct values reveal a
    // swap.
    struct timespec times[2] = {{1000000000, 111111111}, {1200000000, 222222222}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
    run_result res = deploy({"-p", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    // Taken before anything reads "b", since a read may move its access time.
    struct stat st = lstat_of(dir / "b");
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 111111111);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222222222);
    res = deploy({"-p", "missing", "b"});
    EXPECT_EQ(res.err, "deploy: cannot stat 'missing': No such file or directory\n");
}

TEST_F(place, a_failed_copy_puts_the_backup_back)
{
    // Reading a process's memory at offset 0, which nothing maps, fails.
    SKIP_UNLESS(prerequisite::proc);
    write_file(dir / "b", "old b\n");
    // This file opens without trouble and fails only when read, so the backup has already been
    // made when the error comes.
    run_result res = deploy({"-v", "-b", "/proc/self/mem", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "'/proc/self/mem' -> 'b' (backup: 'b~')\n'b~' -> 'b' (unbackup)\n");
    EXPECT_EQ(res.err, "deploy: error reading '/proc/self/mem': Input/output error\n");
    EXPECT_EQ(read_file(dir / "b"), "old b\n");
    // The backup was renamed back, not copied, so its name is free again.
    EXPECT_FALSE(exists(dir / "b~"));
}

TEST_F(place, an_unreadable_source_leaves_the_destination_as_it_was)
{
    as_unprivileged();
    // Mode 0 denies reading even to the owner, so this also holds when the tests run as an
    // ordinary user.
    write_file(dir / "secret", "secret\n", 0);
    const std::vector<std::string> cases[] = {
        {"secret", "dst"},
        {"-v", "secret", "dst"},
        {"-b", "secret", "dst"},
        {"--backup=numbered", "secret", "dst"},
        {"-C", "-m", "644", "secret", "dst"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        write_file(dir / "dst", "precious\n");
        if (running_as_root()) {
            // As root, the test writes "dst" as root's file; it is given to nobody so that the
            // source is the only obstacle.
            ASSERT_EQ(chown((dir / "dst").c_str(), nobody_uid, nobody_gid), 0);
        }
        ino_t ino = lstat_of(dir / "dst").st_ino;
        run_result res = deploy(args);
        EXPECT_EQ(res.status, 1);
        // Even with -v nothing is printed: the source is opened before any removal or backup is
        // reported.
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "deploy: cannot open 'secret' for reading: Permission denied\n");
        EXPECT_EQ(read_file(dir / "dst"), "precious\n");
        // The same inode shows that the old file was kept, not replaced by an equal one.
        EXPECT_EQ(lstat_of(dir / "dst").st_ino, ino);
        // Neither a backup nor a temporary file may be left over.
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a", "dst", "secret"}));
    }
}

TEST_F(place, failures_are_reported_and_later_operands_still_run)
{
    as_unprivileged();
    // No one has write permission here, so creating 'locked/a' fails for its owner as well.
    make_dir(dir / "locked", 0555);
    make_dir(dir / "d");
    if (running_as_root()) {
        // "d" must be writable for the run, or "a" could not be placed after "secret" fails.
        ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);
    }
    write_file(dir / "secret", "secret\n", 0);
    run_result res = deploy({"a", "locked/a"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot create regular file 'locked/a': Permission denied\n");
    res = deploy({"-t", "d", "secret", "a"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot open 'secret' for reading: Permission denied\n");
    EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");
}

TEST_F(place, a_full_file_system_is_an_error_writing)
{
    SKIP_UNLESS(prerequisite::mount);
    make_dir(dir / "mnt");
    // 64 KiB cannot hold the 1 MiB source, so the copy starts and then runs out of space partway.
    tmpfs_mount mnt(dir / "mnt", "64k");
    ASSERT_TRUE(mnt.mounted);
    write_file(dir / "big", random_bytes(1 << 20, 3));
    // Written after the mount, so that it lies on the small file system.
    write_file(dir / "mnt/old", "old\n");
    run_result res = deploy({"big", "mnt/new"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: error writing 'mnt/new': No space left on device\n");
    res = deploy({"-b", "big", "mnt/old"});
    EXPECT_EQ(res.status, 1);
    // The failed copy had already moved "old" aside, so its content here shows that the backup was
    // put back.
    EXPECT_EQ(read_file(dir / "mnt/old"), "old\n");
}

}  // namespace
