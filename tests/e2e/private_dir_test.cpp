// The private directory that -s works in, swapped by another user: deploy
// runs as root into a directory that user nobody owns, and nobody renames a
// directory of root's there over the fresh private directory between its
// making and its opening (strace holds the run after mkdirat).  The run must
// find out, fail the operand, and touch nothing of that directory.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// As user nobody, renames OUT/VICTIM over the first private directory that
// appears in OUT, then exits; 0 once it did, 1 when none came in time.
pid_t start_swapper(const std::string &out, const std::string &victim)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(126);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string &n : list_dir(out))
            if (n.rfind(".deploy-", 0) == 0
                && rename((out + "/" + victim).c_str(), (out + "/" + n).c_str()) == 0)
                _exit(0);
    }
    _exit(1);
}

// As user nobody, renames a file of its own over the first temporary file of
// root's that appears in OUT, then exits; 0 once it did, 1 when none came.
pid_t start_temporary_swapper(const std::string &out)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(126);
    const std::string mine = out + "/mine";
    write_file(mine, "the racer's\n", 0755);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string &n : list_dir(out)) {
            struct stat st;
            if (n.rfind(".deploy-", 0) == 0 && lstat((out + "/" + n).c_str(), &st) == 0
                && S_ISREG(st.st_mode) && st.st_uid == 0
                && rename(mine.c_str(), (out + "/" + n).c_str()) == 0)
                _exit(0);
        }
    }
    _exit(1);
}

struct private_dir_swap : program_test {};

TEST_F(private_dir_swap, a_directory_renamed_over_the_fresh_one_is_left_alone)
{
    SKIP_UNLESS(prerequisite::nobody);
    SKIP_UNLESS(prerequisite::strace);
    make_dir(dir / "out", 0755);
    ASSERT_EQ(chown((dir / "out").c_str(), nobody_uid, nobody_gid), 0);
    // Root's directory in nobody's: nobody may rename it there, not into it.
    make_dir(dir / "out/victim", 0700);
    write_file(dir / "out/victim/keep", "root's\n", 0600);
    ASSERT_EQ(chmod((dir / "out/victim").c_str(), 0700), 0);
    write_file(dir / "src", "program\n", 0755);
    write_file(dir / "strip.sh", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);

    for (const char *mode : {"", "--atomic"}) {
        SCOPED_TRACE(mode);
        pid_t swapper = start_swapper(dir / "out", "victim");
        ASSERT_GT(swapper, 0);
        std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e",
                                         "inject=mkdirat:delay_exit=300000", deploy_program()};
        if (*mode)
            args.push_back(mode);
        args.insert(args.end(), {"-s", "--strip-program=" + (dir / "strip.sh"), "src", "out/x"});
        run_result r = run(args, traced_by_strace(in_dir));
        int status = 0;
        ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the swapper did not get its directory in: " << status;

        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot create a private directory to strip 'out/x': File exists"),
                  std::string::npos)
            << r.err;
        // The swapped directory, under the private name now, is as it was.
        std::vector<std::string> left = temporaries_in(dir / "out");
        ASSERT_EQ(left.size(), 1u);
        const std::string swapped = dir / ("out/" + left[0]);
        EXPECT_EQ(mode_of(swapped), 0700u);
        EXPECT_EQ(list_dir(swapped), std::vector<std::string>{"keep"});
        EXPECT_EQ(read_file(swapped + "/keep"), "root's\n");
        EXPECT_FALSE(exists(dir / "out/x"));
        ASSERT_EQ(rename(swapped.c_str(), (dir / "out/victim").c_str()), 0);
    }
}

// --atomic into a directory others may write: the racer renames its own
// file over the run's temporary one before it goes in (strace holds the run
// before its first rename).  What goes in must be the run's file, or nothing.
TEST_F(private_dir_swap, a_file_renamed_over_the_temporary_one_never_goes_in)
{
    SKIP_UNLESS(prerequisite::nobody);
    SKIP_UNLESS(prerequisite::strace);
    make_dir(dir / "out", 0777);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);  // writable by the racer, not sticky
    write_file(dir / "src", "program\n", 0755);
    for (const char *backup : {"", "-b"}) {
        SCOPED_TRACE(backup);
        for (const std::string &n : list_dir(dir / "out"))
            remove_tree(dir / ("out/" + n));
        write_file(dir / "out/x", "old\n", 0644);
        const ino_t old = lstat_of(dir / "out/x").st_ino;
        pid_t swapper = start_temporary_swapper(dir / "out");
        ASSERT_GT(swapper, 0);
        std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e",
                                         "inject=renameat:delay_enter=300000:when=1",
                                         deploy_program(), "--atomic"};
        if (*backup)
            args.push_back(backup);
        args.insert(args.end(), {"-m", "4755", "src", "out/x"});
        run_result r = run(args, traced_by_strace(in_dir));
        int status = 0;
        ASSERT_EQ(waitpid(swapper, &status, 0), swapper);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the swapper did not get its file in: " << status;

        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'out/x' was replaced while being placed"), std::string::npos)
            << r.err;
        EXPECT_EQ(lstat_of(dir / "out/x").st_ino, old);
        EXPECT_EQ(read_file(dir / "out/x"), "old\n");
        // The racer's file is where it put it, as it was: never root's.
        for (const std::string &n : list_dir(dir / "out")) {
            struct stat st = lstat_of(dir / ("out/" + n));
            EXPECT_FALSE(S_ISDIR(st.st_mode)) << "a private directory left: " << n;
            if (n != "x") {
                EXPECT_EQ(st.st_uid, nobody_uid) << n;
                EXPECT_EQ(st.st_mode & 07777, 0755u) << n;
            }
        }
    }
}

}  // namespace
