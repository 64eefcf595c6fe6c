// Crash-safe placement: with --atomic the destination name holds the complete
// old file or the complete new one at every instant, through a kill, a full
// file system, any failure and a reader that opens it meanwhile; with --sync
// each placement is flushed (file, then the directory that names it) before
// it is reported done, and a failed flush fails the operand.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

using clock_type = std::chrono::steady_clock;

// A file of SIZE bytes of data (no holes), written in 1 MiB blocks.
bool make_data_file(const std::string &name, off_t size)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 53);
    bool ok = true;
    for (off_t done = 0; ok && done < size; done += off_t(block.size()))
        ok = write(fd, block.data(), block.size()) == ssize_t(block.size());
    return close(fd) == 0 && ok;
}

// Starts the program with ARGS in CWD, its output discarded, and returns at
// once; the caller waits for it.
pid_t start_program(const std::vector<std::string> &args, const std::string &cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0
            || chdir(cwd.c_str()) != 0)
            _exit(125);
        std::string program = deploy_program();
        std::vector<char *> argv{const_cast<char *>("deploy")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        char path_env[] = "PATH=/usr/bin:/bin";
        char locale_env[] = "LC_ALL=C";
        char *envp[] = {path_env, locale_env, nullptr};
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    return pid;
}

off_t size_or_zero(const std::string &name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0 ? st.st_size : 0;
}

std::string real_path(const std::string &name)
{
    char buf[PATH_MAX];
    return realpath(name.c_str(), buf) ? std::string(buf) : name;
}

struct atomic : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "new content\n");
        write_file(dir / "b", "old content\n", 0640);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b").c_str(), times, 0), 0);
    }
};

// ---------------------------------------------------------------------------
// A killed run

TEST_F(atomic, a_run_killed_midway_leaves_the_old_file_and_at_most_one_temporary)
{
    SKIP_UNLESS(prerequisite::big_scratch);
    const off_t size = off_t(1) << 30;
    ASSERT_TRUE(make_data_file(dir / "big", size));

    struct row {
        std::vector<std::string> options;
        int percent;
    };
    const row rows[] = {
        {{"--atomic"}, 10},
        {{"--atomic"}, 50},
        {{"--atomic"}, 90},
        {{"--atomic", "--backup=numbered"}, 10},
        {{"--atomic", "--backup=numbered"}, 50},
        {{"--atomic", "--backup=numbered"}, 90},
    };
    int killed_midway = 0;
    for (const row &r : rows) {
        std::string what = r.options.back() + " at " + std::to_string(r.percent) + "%";
        SCOPED_TRACE(what);
        for (const std::string &n : list_dir(dir.path))
            if (n != "a" && n != "big")
                unlink((dir / n).c_str());
        write_file(dir / "b", "old content\n", 0640);
        write_file(dir / "b.~1~", "first backup\n", 0600);
        const std::vector<entry_state> before = state_of(dir.path);
        const ino_t old_ino = lstat_of(dir / "b").st_ino;

        std::vector<std::string> args = r.options;
        args.insert(args.end(), {"big", "b"});
        pid_t pid = start_program(args, dir.path);
        ASSERT_GT(pid, 0);
        // The copy's progress: the temporary file's size, or that of a new
        // file under the destination's name.
        const off_t mark = size / 100 * r.percent;
        const auto deadline = clock_type::now() + std::chrono::seconds(60);
        int status = 0;
        bool finished = false, killed = false;
        while (!finished && !killed) {
            off_t progress = 0;
            for (const std::string &n : temporaries_in(dir.path))
                progress = std::max(progress, size_or_zero(dir / n));
            struct stat st;
            if (lstat((dir / "b").c_str(), &st) == 0 && st.st_ino != old_ino)
                progress = std::max(progress, st.st_size);
            if (progress >= mark && progress < size) {
                kill(pid, SIGKILL);
                killed = true;
            } else if (waitpid(pid, &status, WNOHANG) == pid) {
                finished = true;
            } else if (clock_type::now() > deadline) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "the copy did not reach " << r.percent << "% within a minute";
                killed = true;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        if (killed) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }

        if (finished) {
            // Too quick to be caught: the run must then have succeeded.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(size_or_zero(dir / "b"), size);
            continue;
        }
        ++killed_midway;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed: " << status;
        EXPECT_TRUE(exists(dir / "b")) << "the destination is missing";
        EXPECT_EQ(lstat_of(dir / "b").st_ino, old_ino) << "the destination is not the old file";
        EXPECT_EQ(size_or_zero(dir / "b"), 12) << "the destination is not the old file";
        if (size_or_zero(dir / "b") == 12) {
            EXPECT_EQ(read_file(dir / "b"), "old content\n");
        }
        std::vector<std::string> left = temporaries_in(dir.path);
        EXPECT_LE(left.size(), 1u);
        std::vector<entry_state> after = state_of(dir.path, left);
        EXPECT_EQ(after, before) << "the destination or its backups changed";
    }
    // How fast this run's copies went decides it, which no prerequisite can
    // probe beforehand.
    if (killed_midway == 0)
        GTEST_SKIP() << "every copy ended before it could be killed midway";
}

// ---------------------------------------------------------------------------
// Failures the run survives

TEST_F(atomic, a_full_file_system_keeps_the_old_file_and_leaves_no_temporary)
{
    SKIP_UNLESS(prerequisite::mount);
    std::string small = dir / "small";
    make_dir(small);
    tmpfs_mount mnt(small, "64k");
    ASSERT_TRUE(mnt.mounted);
    write_file(dir / "big", std::string(300000, 'x'));

    const std::vector<std::string> rows[] = {
        {"--atomic"},
        {"--atomic", "--backup=numbered"},
        {"--atomic", "-b"},
    };
    for (const std::vector<std::string> &options : rows) {
        SCOPED_TRACE(options.back());
        for (const std::string &n : list_dir(small))
            unlink((small + "/" + n).c_str());
        write_file(small + "/old", "old\n");
        write_file(small + "/old.~1~", "older\n");
        const std::vector<entry_state> before = state_of(small);
        std::vector<std::string> args = options;
        args.insert(args.end(), {"big", "small/old"});
        run_result res = deploy(args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "deploy: error writing 'small/old': No space left on device\n");
        EXPECT_EQ(state_of(small), before);
        EXPECT_TRUE(temporaries_in(small).empty());
    }
}

TEST_F(atomic, a_failure_leaves_the_destination_and_its_backups_as_they_were)
{
    // As root the run is nobody's, so that an unreadable source and a
    // refused owner are real.
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
        ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
    }
    write_file(dir / "fail.sh", "#!/bin/sh\nexit 1\n", 0755);
    write_file(dir / "secret", "secret\n", 0);
    struct row {
        const char *what;
        std::vector<std::string> args;
        const char *err;  // null: any message that names no temporary file
    };
    const row rows[] = {
        {"unreadable source", {"secret", "b"},
         "deploy: cannot open 'secret' for reading: Permission denied\n"},
        {"strip fails", {"-s", "--strip-program=./fail.sh", "a", "b"}, nullptr},
        {"owner refused", {"-o", "root", "a", "b"},
         "deploy: cannot change ownership of 'b': Operation not permitted\n"},
    };
    const std::vector<std::string> backups[] = {{}, {"--backup=numbered"}, {"-b"}};
    for (const row &r : rows) {
        for (const std::vector<std::string> &backup : backups) {
            SCOPED_TRACE(std::string(r.what) + (backup.empty() ? "" : " " + backup[0]));
            for (const std::string &n : list_dir(dir.path))
                if (n != "a" && n != "fail.sh" && n != "secret")
                    unlink((dir / n).c_str());
            write_file(dir / "b", "old content\n", 0640);
            write_file(dir / "b~", "simple backup\n", 0600);
            write_file(dir / "b.~1~", "first backup\n", 0600);
            if (running_as_root()) {
                for (const char *n : {"a", "b", "b~", "b.~1~", "fail.sh", "secret"})
                    ASSERT_EQ(chown((dir / n).c_str(), nobody_uid, nobody_gid), 0);
            }
            const std::vector<entry_state> before = state_of(dir.path);
            std::vector<std::string> args = {"--atomic"};
            args.insert(args.end(), backup.begin(), backup.end());
            args.insert(args.end(), r.args.begin(), r.args.end());
            run_result res = deploy(args);
            EXPECT_EQ(res.status, 1);
            if (r.err) {
                EXPECT_EQ(res.err, r.err);
            }
            EXPECT_NE(res.err, "");
            EXPECT_EQ(res.err.find(".deploy-"), std::string::npos) << res.err;
            EXPECT_EQ(state_of(dir.path), before);
            EXPECT_TRUE(temporaries_in(dir.path).empty());
        }
    }
}

// ---------------------------------------------------------------------------
// Readers of the destination

// What the reader and the test share: the reader's counts and the test's
// request to stop.
struct reader_counts {
    std::atomic<long> missing{0}, partial{0}, reads{0};
    std::atomic<bool> stop{false};
};

// Opens and reads NAME over and over until asked to stop, counting reads that
// found it missing and reads that found anything but a whole SIZE-byte file
// of one letter in GOOD.
[[noreturn]] void read_until_stopped(const std::string &name, size_t size, const char *good,
                                     reader_counts &counts)
{
    std::string buf(size + 1, '\0');
    while (!counts.stop) {
        int fd = open(name.c_str(), O_RDONLY);
        if (fd < 0) {
            if (errno == ENOENT)
                ++counts.missing;
            continue;
        }
        size_t got = 0;
        for (ssize_t n; got < buf.size() && (n = read(fd, &buf[got], buf.size() - got)) > 0;)
            got += size_t(n);
        close(fd);
        bool whole = got == size && strchr(good, buf[0]) != nullptr;
        for (size_t i = 1; whole && i < size; i++)
            whole = buf[i] == buf[0];
        if (!whole)
            ++counts.partial;
        ++counts.reads;
    }
    _exit(0);
}

struct reader_result {
    long missing = 0, partial = 0, reads = 0;
};

// Replaces dest up to ROUNDS times with OPTIONS, alternating two sources of
// SIZE bytes, while a reader reads it; with STOP_WHEN_SEEN, stops as soon
// as the reader has seen it missing or partial.  Bounded by ROUNDS and by
// a deadline.
reader_result replace_while_reading(program_test &t, const std::vector<std::string> &options,
                                    int rounds, bool stop_when_seen, size_t size)
{
    write_file(t.dir / "x", std::string(size, 'x'));
    write_file(t.dir / "y", std::string(size, 'y'));
    write_file(t.dir / "dest", std::string(size, 'y'));
    void *shared = mmap(nullptr, sizeof(reader_counts), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap: " << strerror(errno);
        return {};
    }
    reader_counts *counts = new (shared) reader_counts;
    pid_t reader = fork();
    if (reader == 0)
        read_until_stopped(t.dir / "dest", size, "xy", *counts);
    const auto deadline = clock_type::now() + std::chrono::seconds(90);
    for (int i = 0; i < rounds && clock_type::now() < deadline; i++) {
        if (stop_when_seen && counts->missing + counts->partial > 0)
            break;
        std::vector<std::string> args = options;
        args.insert(args.end(), {i % 2 ? "y" : "x", "dest"});
        run_result res = t.deploy(args);
        EXPECT_EQ(res.status, 0) << res.err;
        if (res.status != 0)
            break;
    }
    counts->stop = true;
    int status = 0;
    EXPECT_EQ(waitpid(reader, &status, 0), reader);
    reader_result result{counts->missing, counts->partial, counts->reads};
    counts->~reader_counts();
    munmap(shared, sizeof(reader_counts));
    return result;
}

TEST_F(atomic, a_reader_never_sees_the_destination_missing_or_partial)
{
    const size_t size = 4 << 20;
    reader_result with = replace_while_reading(*this, {"--atomic"}, 200, false, size);
    EXPECT_GT(with.reads, 0);
    EXPECT_EQ(with.missing, 0) << "of " << with.reads << " reads";
    EXPECT_EQ(with.partial, 0) << "of " << with.reads << " reads";
    EXPECT_TRUE(temporaries_in(dir.path).empty());

    // The same loop without --atomic does see the gap, so the reader above
    // could have seen one.
    reader_result without = replace_while_reading(*this, {}, 1000, true, size);
    EXPECT_GT(without.missing + without.partial, 0)
        << "without --atomic no read of " << without.reads << " saw a gap";
}

// ---------------------------------------------------------------------------
// What stays as without --atomic

TEST_F(atomic, the_verbose_line_is_the_one_without_atomic)
{
    make_dir(dir / "t");
    const std::vector<std::string> rows[] = {
        {"a", "b"},
        {"-b", "a", "b"},
        {"--backup=numbered", "a", "b"},
        {"-t", "t", "a"},
    };
    for (const std::vector<std::string> &args : rows) {
        SCOPED_TRACE(args[0]);
        // The reference run, onto an existing destination; its "removed"
        // line has no counterpart with --atomic, which removes nothing.
        for (const char *n : {"b", "b~", "b.~1~", "t/a"})
            unlink((dir / n).c_str());
        write_file(dir / "b", "old content\n");
        write_file(dir / "t/a", "old content\n");
        std::vector<std::string> plain = {"-v"};
        plain.insert(plain.end(), args.begin(), args.end());
        run_result reference = deploy(plain);
        ASSERT_EQ(reference.status, 0) << reference.err;
        std::string expected;
        std::istringstream lines(reference.out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("removed ", 0) != 0)
                expected += line + "\n";

        for (const char *n : {"b", "b~", "b.~1~", "t/a"})
            unlink((dir / n).c_str());
        write_file(dir / "b", "old content\n");
        write_file(dir / "t/a", "old content\n");
        std::vector<std::string> atomic_args = {"-v", "--atomic"};
        atomic_args.insert(atomic_args.end(), args.begin(), args.end());
        run_result res = deploy(atomic_args);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.out, expected);
        EXPECT_TRUE(temporaries_in(dir.path).empty());
        EXPECT_TRUE(temporaries_in(dir / "t").empty());
    }
}

TEST_F(atomic, compare_leaves_an_identical_destination_untouched)
{
    write_file(dir / "same", "new content\n", 0755);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "same").c_str(), times, 0), 0);
    const std::vector<entry_state> before = state_of(dir.path);
    run_result res = deploy({"-C", "--atomic", "a", "same"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(state_of(dir.path), before);

    // A destination that differs is replaced.
    res = deploy({"-C", "--atomic", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "b"), "new content\n");
    EXPECT_EQ(mode_of(dir / "b"), 0755u);
    EXPECT_TRUE(temporaries_in(dir.path).empty());
}

// A directory made at the destination's name after it was found absent,
// while the new file waits to be linked in: the operand is placed again,
// looking first, and the directory is refused as any existing one is, never
// exchanged with the file and hidden under a temporary name.
TEST_F(atomic, a_directory_made_at_the_name_meanwhile_is_refused)
{
    SKIP_UNLESS(prerequisite::strace);
    make_dir(dir / "d");
    std::thread maker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        make_dir(dir / "d/new");
    });
    // However slow the run is to get there, the directory is there first:
    // at the examination, or at the link, held a second (time enough for
    // the maker on a loaded machine).
    run_options o = traced_by_strace(in_dir);
    run_result res = run({"-o", "/dev/null", "-e", "inject=linkat:delay_enter=1000000:when=1",
                          deploy_program(), "--atomic", "a", "d/new"},
                         o);
    maker.join();
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err,
              deploy_program() + ": cannot overwrite directory 'd/new' with non-directory\n");
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "d/new").st_mode));
    EXPECT_TRUE(temporaries_in(dir / "d").empty());
}

// A large file drops the cached pages of the earlier copy it replaces
// before it is written: the earlier copy is then still whole as the backup,
// and what stands at the name is never opened unless it is a regular file
// (a FIFO would hold the run forever).
TEST_F(atomic, a_large_file_over_an_earlier_copy_or_a_fifo)
{
    const off_t large = off_t(80) << 20;
    write_file(dir / "big", "new header\n");
    ASSERT_EQ(truncate((dir / "big").c_str(), large), 0);
    write_file(dir / "copy", "old header\n");
    ASSERT_EQ(truncate((dir / "copy").c_str(), large), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    for (const char *dest : {"copy", "fifo"}) {
        SCOPED_TRACE(dest);
        const struct stat before = lstat_of(dir / dest);
        run_result res = deploy({"--atomic", "-b", "big", dest});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(size_or_zero(dir / dest), large);
        EXPECT_EQ(read_file(dir / dest).substr(0, 11), "new header\n");
        const struct stat kept = lstat_of(dir / (std::string(dest) + "~"));
        EXPECT_EQ(kept.st_ino, before.st_ino);
        EXPECT_EQ(kept.st_mode, before.st_mode);
        if (S_ISREG(kept.st_mode)) {
            EXPECT_EQ(read_file(dir / "copy~").substr(0, 11), "old header\n");
        }
        EXPECT_TRUE(temporaries_in(dir.path).empty());
    }
}

TEST_F(atomic, leading_directories_and_the_longest_names_work)
{
    run_result res = deploy({"-D", "--atomic", "-m", "644", "a", "p/q/f"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "p/q/f"), "new content\n");
    EXPECT_EQ(mode_of(dir / "p/q/f"), 0644u);
    write_file(dir / "c", "third\n");
    res = deploy({"-D", "--atomic", "c", "p/q/f"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "p/q/f"), "third\n");
    EXPECT_EQ(mode_of(dir / "p/q/f"), 0755u);
    EXPECT_TRUE(temporaries_in(dir / "p/q").empty());

    // The temporary name does not grow with the destination's: a name of
    // the greatest length is replaced as any other.
    const std::string longest(255, 'n');
    write_file(dir / longest, "old content\n");
    res = deploy({"--atomic", "a", longest});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / longest), "new content\n");
    EXPECT_TRUE(temporaries_in(dir.path).empty());
    // And into a directory, under a name of the greatest length.
    make_dir(dir / "t");
    write_file(dir / ("t/" + longest), "old content\n");
    res = deploy({"--atomic", "-t", "t", longest});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / ("t/" + longest)), "new content\n");
    EXPECT_TRUE(temporaries_in(dir / "t").empty());
}

// ---------------------------------------------------------------------------
// --sync

struct sync_test : atomic {
    std::string strace;

    void SetUp() override
    {
        atomic::SetUp();
        SKIP_UNLESS(prerequisite::strace);
        strace = find_program("strace");
    }

    run_result traced(const std::vector<std::string> &command,
                      const std::vector<std::string> &inject)
    {
        run_options o = traced_by_strace(in_dir);
        std::vector<std::string> all = {"-q", "-f", "-y", "-o", dir.path + ".strace",
                                        "-e", "trace=fsync,fdatasync,syncfs,sync_file_range,rename,renameat,renameat2,linkat"};
        all.insert(all.end(), inject.begin(), inject.end());
        all.insert(all.end(), command.begin(), command.end());
        return run(all, o);
    }

    // The program's flushes, renames and links in order: "sync PATH" per
    // fsync or fdatasync that succeeded, "rename" per successful rename,
    // "link" per successful linkat.
    std::vector<std::string> events()
    {
        std::vector<std::string> found;
        std::istringstream log(read_file(dir.path + ".strace"));
        // A call of one thread that another's interrupts shows in two
        // parts, "PID CALL(ARGS <unfinished ...>" and "PID <... CALL
        // resumed>) = RESULT": joined again.
        std::map<std::string, std::string> unfinished;
        for (std::string line; std::getline(log, line);) {
            const std::string pid = line.substr(0, line.find(' '));
            size_t cut = line.find(" <unfinished ...>");
            if (cut != std::string::npos) {
                unfinished[pid] = line.substr(0, cut);
                continue;
            }
            cut = line.find(" resumed>");
            if (cut != std::string::npos && unfinished.count(pid)) {
                line = unfinished[pid] + line.substr(cut + 9);
                unfinished.erase(pid);
            }
            // Short lines are padded before the result.
            size_t result = line.rfind("= ");
            if (result == std::string::npos || line.compare(result, 3, "= 0") != 0)
                continue;
            size_t call = line.find("sync(");
            if (call != std::string::npos) {
                // A file without a name shows as "<DIR/#INODE>(deleted)".
                size_t open = line.find('<', call);
                size_t close = open == std::string::npos ? open : line.find('>', open);
                if (open != std::string::npos && close != std::string::npos)
                    found.push_back("sync " + line.substr(open + 1, close - open - 1));
            } else if (line.find("rename") != std::string::npos) {
                found.push_back("rename");
            } else if (line.find("linkat(") != std::string::npos) {
                found.push_back("link");
            }
        }
        return found;
    }

    ~sync_test() override { unlink((dir.path + ".strace").c_str()); }
};

TEST_F(sync_test, each_placement_flushes_its_file_and_then_its_directory)
{
    const std::string here = real_path(dir.path);
    // The baseline: without --sync nothing is flushed.
    run_result res = traced({deploy_program(), "a", "b"}, {});
    ASSERT_EQ(res.status, 0) << res.err;
    for (const std::string &e : events())
        EXPECT_NE(e.rfind("sync ", 0), 0u) << e;

    write_file(dir / "b", "old content\n");
    res = traced({deploy_program(), "--sync", "a", "b"}, {});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "b"), "new content\n");
    std::vector<std::string> seen = events();
    std::vector<std::string> flushes;
    for (const std::string &e : seen)
        if (e.rfind("sync ", 0) == 0)
            flushes.push_back(e);
    EXPECT_EQ(flushes, (std::vector<std::string>{"sync " + here + "/b", "sync " + here}));

    // With --atomic: the temporary file before the rename, the directory
    // after it.
    write_file(dir / "b", "old content\n");
    res = traced({deploy_program(), "--sync", "--atomic", "a", "b"}, {});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "b"), "new content\n");
    seen = events();
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].rfind("sync " + here + "/.deploy-", 0), 0u) << seen[0];
    EXPECT_EQ(seen[1], "rename");
    EXPECT_EQ(seen[2], "sync " + here);

    // A new destination is written without a name and linked in whole: no
    // temporary name ever shows in the directory.
    ASSERT_EQ(unlink((dir / "b").c_str()), 0);
    res = traced({deploy_program(), "--sync", "--atomic", "a", "b"}, {});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "b"), "new content\n");
    EXPECT_EQ(mode_of(dir / "b"), 0755u);
    seen = events();
    ASSERT_EQ(seen.size(), 3u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0].rfind("sync " + here + "/", 0), 0u) << seen[0];
    EXPECT_EQ(seen[0].find(".deploy-"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "link");
    EXPECT_EQ(seen[2], "sync " + here);
    EXPECT_TRUE(temporaries_in(dir.path).empty());
}

// Several files into one directory: each file is flushed as it is placed,
// the directory once, after the last of them, with workers or without; a
// failed flush of the directory fails every file placed in it.
TEST_F(sync_test, a_directory_is_flushed_once_for_all_its_files)
{
    const std::string here = real_path(dir.path);
    for (const char *n : {"s1", "s2", "s3"})
        write_file(dir / n, std::string("content of ") + n + "\n");
    const std::vector<std::vector<std::string>> variants = {
        {"--jobs=1"}, {"--jobs=3"}, {"--jobs=1", "--atomic"}, {"--jobs=3", "--atomic"}};
    for (const std::vector<std::string> &options : variants) {
        SCOPED_TRACE(::testing::PrintToString(options));
        // strace counts each thread's calls apart: the failure is made
        // where one thread places all the files.
        const bool one_thread = options[0] == "--jobs=1";
        for (int failing = 0; failing <= int(one_thread); failing++) {
            remove_tree(dir / "t");
            ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
            write_file(dir / "t/s2", "old content\n");
            std::vector<std::string> command = {deploy_program(), "--sync"};
            command.insert(command.end(), options.begin(), options.end());
            command.insert(command.end(), {"s1", "s2", "s3", "t"});
            // The three files' flushes come first: the fourth is the directory's.
            std::vector<std::string> inject;
            if (failing)
                inject = {"-e", "inject=fsync:error=EIO:when=4"};
            run_result res = traced(command, inject);
            for (const char *n : {"s1", "s2", "s3"})
                EXPECT_EQ(read_file(dir / "t/" + n), std::string("content of ") + n + "\n");
            EXPECT_TRUE(temporaries_in(dir / "t").empty());
            if (failing) {
                EXPECT_EQ(res.status, 1);
                const std::string said = deploy_program() + ": cannot synchronize ";
                EXPECT_EQ(res.err, said + "'t/s1': Input/output error\n" + said
                                       + "'t/s2': Input/output error\n" + said
                                       + "'t/s3': Input/output error\n");
                continue;
            }
            ASSERT_EQ(res.status, 0) << res.err;
            std::vector<std::string> flushed;
            for (const std::string &e : events())
                if (e.rfind("sync ", 0) == 0)
                    flushed.push_back(e.substr(5));
            ASSERT_EQ(flushed.size(), 4u) << ::testing::PrintToString(flushed);
            EXPECT_EQ(flushed.back(), here + "/t");
        }
    }
}

// A run of many files into one directory flushes its file system once at
// the end (each file's writeback only started as it is placed); under
// --atomic each file is still flushed before it goes in.  A failed flush at
// the end names every file, which stays in place.
TEST_F(sync_test, many_files_flush_their_file_system_once)
{
    const int many = 70;
    std::vector<std::string> sources;
    for (int i = 0; i < many; i++) {
        sources.push_back("m" + std::to_string(i));
        write_file(dir / sources.back(), "content " + std::to_string(i) + "\n");
    }
    struct row {
        std::vector<std::string> options;
        bool failing;
    };
    const row rows[] = {
        {{"--sync"}, false}, {{"--sync", "--atomic"}, false}, {{"--sync"}, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.options) + (r.failing ? " failing" : ""));
        remove_tree(dir / "t");
        ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
        std::vector<std::string> command = {deploy_program()};
        command.insert(command.end(), r.options.begin(), r.options.end());
        command.insert(command.end(), {"-t", "t"});
        command.insert(command.end(), sources.begin(), sources.end());
        std::vector<std::string> inject;
        if (r.failing)
            inject = {"-e", "inject=syncfs:error=EIO"};
        run_result res = traced(command, inject);
        for (int i = 0; i < many; i++)
            EXPECT_EQ(read_file(dir / ("t/m" + std::to_string(i))),
                      "content " + std::to_string(i) + "\n");
        std::string said;
        for (int i = 0; i < many; i++)
            said += deploy_program() + ": cannot synchronize 't/m" + std::to_string(i)
                    + "': Input/output error\n";
        EXPECT_EQ(res.status, r.failing ? 1 : 0);
        EXPECT_EQ(res.err, r.failing ? said : "");
        std::map<std::string, int> calls;
        std::istringstream log(read_file(dir.path + ".strace"));
        for (std::string line; std::getline(log, line);)
            for (const char *call : {"fsync(", "syncfs(", "sync_file_range("})
                if (line.find(std::string(" ") + call) != std::string::npos
                    || line.rfind(call, 0) == 0)
                    calls[call]++;
        const bool each = r.options.size() == 2;  // --atomic: each file flushed
        // The directory's own flush follows the file system's that worked.
        EXPECT_EQ(calls["fsync("], each ? many + 1 : r.failing ? 0 : 1);
        EXPECT_EQ(calls["syncfs("], each ? 0 : 1);
        EXPECT_EQ(calls["sync_file_range("], each ? 0 : many);
    }
}

TEST_F(sync_test, each_created_directory_is_flushed_in_its_parent)
{
    const std::string here = real_path(dir.path);
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> flushed;  // among the flushes, in this order
    };
    const row rows[] = {
        {{"--sync", "-d", "x/y/z"}, {here, here + "/x", here + "/x/y"}},
        {{"--sync", "-D", "a", "p/q/f"}, {here, here + "/p", here + "/p/q/f", here + "/p/q"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[1]);
        std::vector<std::string> command = {deploy_program()};
        command.insert(command.end(), r.args.begin(), r.args.end());
        run_result res = traced(command, {});
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<std::string> flushed;
        for (const std::string &e : events())
            if (e.rfind("sync ", 0) == 0)
                flushed.push_back(e.substr(5));
        size_t at = 0;
        for (const std::string &want : r.flushed) {
            while (at < flushed.size() && flushed[at] != want)
                ++at;
            EXPECT_LT(at, flushed.size()) << want << " is not flushed (in order) among "
                                          << ::testing::PrintToString(flushed);
            if (at < flushed.size())
                ++at;
        }
    }
}

TEST_F(sync_test, a_failed_flush_fails_the_operand)
{
    struct row {
        std::vector<std::string> options;
        int when;              // the failing fsync: 1 the file's, 2 the directory's
        const char *content;   // of b afterwards
    };
    const row rows[] = {
        {{"--sync"}, 1, nullptr},
        {{"--sync"}, 2, "new content\n"},
        // The file is flushed before the rename: the old file stays.
        {{"--sync", "--atomic"}, 1, "old content\n"},
        {{"--sync", "--atomic"}, 2, "new content\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options.back() + " fsync " + std::to_string(r.when));
        for (const std::string &n : list_dir(dir.path))
            if (n != "a")
                unlink((dir / n).c_str());
        write_file(dir / "b", "old content\n", 0640);
        std::vector<std::string> command = {deploy_program()};
        command.insert(command.end(), r.options.begin(), r.options.end());
        command.insert(command.end(), {"a", "b"});
        run_result res = traced(
            command, {"-e", "inject=fsync:error=EIO:when=" + std::to_string(r.when)});
        EXPECT_EQ(res.status, 1);
        // Run by strace, the program is named by its path.
        EXPECT_EQ(res.err, deploy_program() + ": cannot synchronize 'b': Input/output error\n");
        if (r.content) {
            EXPECT_EQ(read_file(dir / "b"), r.content);
        }
        EXPECT_TRUE(temporaries_in(dir.path).empty());
    }
}

}  // namespace
