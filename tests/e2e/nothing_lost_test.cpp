// Nothing lost, whatever fails: a placement that fails leaves the
// destination and every backup exactly as they were (same content, same
// inode), one that succeeds leaves nothing of its own behind, and runs at
// the same time never lose each other's files.  The faults come from
// outside the program: a full tmpfs, strace's fault injection and delays,
// signals, and other runs.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

using clock_type = std::chrono::steady_clock;

struct nothing_lost : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "new content\n");
        make_dir(dir / "d");
    }

    // The destination d/a with an old file, a simple and a numbered backup.
    void old_files()
    {
        for (const std::string &n : list_dir(dir / "d"))
            remove_tree(dir / ("d/" + n));
        write_file(dir / "d/a", "v2\n", 0640);
        write_file(dir / "d/a~", "v1\n", 0600);
        write_file(dir / "d/a.~1~", "v0\n", 0600);
    }

    // The program run by strace with STRACE_ARGS (calls to fail or delay),
    // found through PATH so that it still calls itself "deploy".
    run_result traced(const std::vector<std::string> &strace_args,
                      const std::vector<std::string> &args)
    {
        run_options o = traced_by_strace(in_dir);
        std::string program = deploy_program();
        o.env["PATH"] = program.substr(0, program.rfind('/')) + ":/usr/bin:/bin";
        std::vector<std::string> all = {"-qq", "-o", "/dev/null"};
        all.insert(all.end(), strace_args.begin(), strace_args.end());
        all.push_back("deploy");
        all.insert(all.end(), args.begin(), args.end());
        return run(all, o);
    }
};

TEST_F(nothing_lost, a_full_file_system_keeps_the_previous_simple_backup)
{
    SKIP_UNLESS(prerequisite::mount);
    make_dir(dir / "small");
    tmpfs_mount mnt(dir / "small", "1m");
    ASSERT_TRUE(mnt.mounted);
    write_file(dir / "big", std::string(2 << 20, 'x'));
    for (const char *atomic : {"", "--atomic"}) {
        SCOPED_TRACE(atomic);
        for (const std::string &n : list_dir(dir / "small"))
            unlink((dir / ("small/" + n)).c_str());
        write_file(dir / "small/a~", "v1\n");
        write_file(dir / "small/a", "v2\n");
        const std::vector<entry_state> before = state_of(dir / "small");
        std::vector<std::string> args = {"-b", "big", "small/a"};
        if (*atomic)
            args.insert(args.begin(), atomic);
        run_result r = deploy(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(state_of(dir / "small"), before);
    }
}

TEST_F(nothing_lost, a_failing_last_backup_step_of_atomic_puts_the_old_file_back)
{
    SKIP_UNLESS(prerequisite::strace);
    // The first plain rename is the one that keeps the replaced file under
    // its simple backup name, after the new file went in.
    for (const char *err : {"EIO", "EACCES", "ENOSPC"}) {
        SCOPED_TRACE(err);
        old_files();
        // Without a numbered backup, -b makes a simple one.
        unlink((dir / "d/a.~1~").c_str());
        const std::vector<entry_state> before = state_of(dir / "d");
        run_result r = traced({"-e", std::string("inject=renameat:error=") + err + ":when=1"},
                              {"--atomic", "-b", "src", "d/a"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("deploy: cannot backup 'd/a': ", 0), 0u) << r.err;
        EXPECT_EQ(state_of(dir / "d"), before);
    }
}

// Without a backup, ext4 exchanges the old file out (a rename over it would
// write the new file out at once there) and removes it: a removal that fails
// then is reported.
TEST_F(nothing_lost, a_replaced_file_that_cannot_be_removed_is_reported)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::ext4_scratch);
    old_files();
    run_result r = traced({"-e", "inject=unlinkat:error=EIO:when=1"}, {"--atomic", "src", "d/a"});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> left = temporaries_in(dir / "d");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(r.err, "deploy: cannot remove 'd/" + left[0] + "': Input/output error\n");
    EXPECT_EQ(read_file(dir / ("d/" + left[0])), "v2\n");
    EXPECT_EQ(read_file(dir / "d/a"), "new content\n");
}

// On btrfs one rename replaces the destination: no removal is left to fail
// once the new file is in, and a failed rename leaves the old one.
TEST_F(nothing_lost, a_replaced_file_goes_in_one_rename_on_btrfs)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::loop_btrfs);
    loop_mount mnt(dir / "d", "btrfs");
    ASSERT_TRUE(mnt.mounted);
    struct row {
        const char *inject;
        int status;
        const char *err;
    } rows[] = {
        {"inject=unlinkat:error=EIO", 0, ""},
        {"inject=renameat:error=EIO:when=1", 1,
         "deploy: cannot create regular file 'd/a': Input/output error\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.inject);
        old_files();
        const std::vector<entry_state> before = state_of(dir / "d");
        run_result res = traced({"-e", r.inject}, {"--atomic", "src", "d/a"});
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.err, r.err);
        EXPECT_TRUE(temporaries_in(dir / "d").empty());
        if (r.status == 0) {
            EXPECT_EQ(read_file(dir / "d/a"), "new content\n");
        } else {
            EXPECT_EQ(state_of(dir / "d"), before);
        }
    }
}

TEST_F(nothing_lost, a_failing_strip_set_up_leaves_nothing_of_the_run)
{
    SKIP_UNLESS(prerequisite::strace);
    struct row {
        const char *inject;
        const char *err;
    };
    const row rows[] = {
        {"inject=mkdirat:error=ENOSPC",
         "deploy: cannot create a private directory to strip 'd/a': No space left on device\n"},
        // The move into the private directory is the run's first plain rename.
        {"inject=renameat:error=EXDEV:when=1",
         "deploy: cannot move 'd/a' into a private directory: Invalid cross-device link\n"},
    };
    const std::vector<std::string> modes[] = {{}, {"-b"}, {"--atomic"}, {"--atomic", "-b"}};
    for (const row &r : rows) {
        for (const std::vector<std::string> &mode : modes) {
            SCOPED_TRACE(std::string(r.inject) + " " + ::testing::PrintToString(mode));
            old_files();
            std::vector<entry_state> before = state_of(dir / "d");
            // Without a backup the old file was removed before the copy: then
            // nothing is left at the name, not the unstripped copy.
            if (mode.empty())
                before.erase(before.begin());
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"-s", "--strip-program=true", "src", "d/a"});
            run_result res = traced({"-e", r.inject}, args);
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(res.err, r.err);
            EXPECT_EQ(state_of(dir / "d"), before);
        }
    }
}

// A run held for half a second on its way to putting its file in, while
// another run completes: each keeps what it replaced.
TEST_F(nothing_lost, a_run_held_on_its_way_in_keeps_what_it_replaced)
{
    SKIP_UNLESS(prerequisite::strace);
    write_file(dir / "sA", "content of A\n");
    write_file(dir / "sB", "content of B\n");
    for (const char *backup : {"--backup=numbered", "-b"}) {
        SCOPED_TRACE(backup);
        for (const std::string &n : list_dir(dir / "d"))
            unlink((dir / ("d/" + n)).c_str());
        write_file(dir / "d/a", "old\n");
        run_result a_result;
        std::thread a([&] {
            // Held after whichever comes first of a backup link and the
            // exchange that puts its file in.
            a_result = traced({"-e", "inject=linkat:delay_exit=500000:when=1", "-e",
                               "inject=renameat2:delay_exit=500000:when=1"},
                              {"--atomic", backup, "sA", "d/a"});
        });
        // B runs while A is held: once A's file is in (its exchange is the
        // first of the two calls), however long A took to get there.
        for (int waited = 0; waited < 10000 && read_file(dir / "d/a") != "content of A\n";
             waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        run_result b_result = deploy({"--atomic", backup, "sB", "d/a"});
        a.join();
        EXPECT_EQ(a_result.status, 0) << a_result.err;
        EXPECT_EQ(b_result.status, 0) << b_result.err;
        std::map<std::string, std::string> content;
        std::set<ino_t> inodes;
        for (const std::string &n : list_dir(dir / "d")) {
            content[n] = read_file(dir / ("d/" + n));
            inodes.insert(lstat_of(dir / ("d/" + n)).st_ino);
        }
        EXPECT_EQ(inodes.size(), content.size()) << "one file under two names";
        EXPECT_TRUE(temporaries_in(dir / "d").empty());
        // B went in last, over A's file.
        EXPECT_EQ(content["a"], "content of B\n");
        if (std::string(backup) == "-b") {
            // One simple backup: of what one of them replaced.
            EXPECT_EQ(content.size(), 2u);
            EXPECT_TRUE(content["a~"] == "old\n" || content["a~"] == "content of A\n")
                << content["a~"];
        } else {
            std::multiset<std::string> all;
            for (const auto &[name, text] : content)
                all.insert(text);
            EXPECT_EQ(all, (std::multiset<std::string>{"old\n", "content of A\n",
                                                       "content of B\n"}));
        }
    }
}

// Forty runs onto one destination at once, a few rounds each: every run
// succeeds, every numbered run's content survives (as the destination or
// one backup, each backup its own file), and nothing temporary is left.
TEST_F(nothing_lost, concurrent_runs_keep_each_other_s_files)
{
    constexpr int runs = 40;
    constexpr int rounds = 3;
    std::vector<std::string> contents;
    for (int i = 0; i < runs; i++) {
        contents.push_back("run " + std::to_string(i) + "\n" + std::string(20000, 'a' + i % 26));
        write_file(dir / ("s" + std::to_string(i)), contents.back());
    }
    struct row {
        const char *what;
        // The options of run I.
        std::vector<std::string> (*options)(int i);
        bool numbered;
    };
    const row rows[] = {
        {"--atomic numbered", [](int) { return std::vector<std::string>{"--atomic", "--backup=numbered"}; },
         true},
        {"--atomic simple", [](int) { return std::vector<std::string>{"--atomic", "-b"}; }, false},
        {"--atomic and plain, numbered",
         [](int i) {
             return i % 2 ? std::vector<std::string>{"--atomic", "--backup=numbered"}
                          : std::vector<std::string>{"--backup=numbered"};
         },
         true},
    };
    for (const row &r : rows) {
        for (int round = 0; round < rounds && !HasFailure(); round++) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            for (const std::string &n : list_dir(dir / "d"))
                unlink((dir / ("d/" + n)).c_str());
            write_file(dir / "d/a", "original\n");
            std::vector<run_result> results(runs);
            std::vector<std::thread> threads;
            for (int i = 0; i < runs; i++)
                threads.emplace_back([&, i] {
                    std::vector<std::string> args = r.options(i);
                    args.insert(args.end(), {"s" + std::to_string(i), "d/a"});
                    results[i] = deploy(args);
                });
            for (std::thread &t : threads)
                t.join();

            std::map<std::string, int> found;
            std::set<ino_t> inodes;
            std::vector<std::string> names = list_dir(dir / "d");
            for (const std::string &n : names) {
                found[read_file(dir / ("d/" + n))]++;
                inodes.insert(lstat_of(dir / ("d/" + n)).st_ino);
            }
            EXPECT_EQ(inodes.size(), names.size()) << "one file under two names";
            EXPECT_TRUE(temporaries_in(dir / "d").empty())
                << ::testing::PrintToString(temporaries_in(dir / "d"));
            for (int i = 0; i < runs; i++) {
                const run_result &res = results[i];
                bool atomic = r.options(i).front() == "--atomic";
                // A plain run may find the name taken again when it creates
                // its copy; it says so.
                if (!atomic && res.status == 1 && res.err != "") {
                    EXPECT_LE(found[contents[i]], 1);
                    continue;
                }
                EXPECT_EQ(res.status, 0) << res.err;
                if (r.numbered)
                    EXPECT_EQ(found[contents[i]], 1) << "the content of run " << i;
                else
                    EXPECT_LE(found[contents[i]], 1) << "the content of run " << i;
            }
            if (r.numbered)
                EXPECT_EQ(found["original\n"], 1);
            else
                EXPECT_EQ(names, (std::vector<std::string>{"a", "a~"}));
        }
    }
}

// A run ended by a signal while it copies (from a FIFO whose writer stalls)
// or strips (a strip program that waits) takes back what it made, puts the
// old file back, and dies of that signal.
TEST_F(nothing_lost, fatal_signals_take_back_what_the_run_made)
{
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    write_file(dir / "slow-strip", "#!/bin/sh\n: > \"$(dirname \"$0\")/stripping\"\nexec sleep 30\n",
               0755);
    struct phase {
        const char *what;
        std::vector<std::string> args;
    };
    const phase phases[] = {
        {"copying", {"fifo", "d/a"}},
        {"stripping", {"-s", "--strip-program=./slow-strip", "src", "d/a"}},
    };
    const std::vector<std::string> modes[] = {
        {}, {"-b"}, {"--backup=numbered"}, {"--atomic"}, {"--atomic", "-b"}};
    for (const phase &p : phases) {
        for (const std::vector<std::string> &mode : modes) {
            for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
                SCOPED_TRACE(std::string(p.what) + " " + ::testing::PrintToString(mode) + " "
                             + strsignal(sig));
                old_files();
                unlink((dir / "stripping").c_str());
                std::vector<entry_state> before = state_of(dir / "d");
                if (mode.empty())
                    before.erase(before.begin());  // removed before the copy, as ever
                std::vector<std::string> args = mode;
                args.insert(args.end(), p.args.begin(), p.args.end());
                run_options o = in_dir;
                o.while_running = [&](pid_t pid) {
                    // The run is in the middle of its work: a new file, or a
                    // strip program, exists.
                    const auto deadline = clock_type::now() + std::chrono::seconds(20);
                    int writer = -1;
                    bool copying = std::string(p.what) == "copying";
                    while (copying && writer < 0 && clock_type::now() < deadline) {
                        writer = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
                        if (writer < 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    }
                    if (copying) {
                        ASSERT_GE(writer, 0) << "the run never opened its source";
                        ASSERT_EQ(write(writer, "part", 4), 4);
                    }
                    auto busy = [&] {
                        if (!copying)
                            return exists(dir / "stripping");
                        struct stat st;
                        for (const std::string &n : list_dir(dir / "d"))
                            if (n.rfind(".deploy-", 0) == 0
                                || (n == "a" && lstat((dir / "d/a").c_str(), &st) == 0
                                    && st.st_mode != 0100640))
                                return true;
                        return false;
                    };
                    while (!busy() && clock_type::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Some bytes have reached the new file, if any.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    kill(pid, sig);
                    if (writer >= 0)
                        close(writer);
                };
                run_result r = run(args, o);
                EXPECT_EQ(r.status, 128 + sig) << r.err;
                EXPECT_EQ(state_of(dir / "d"), before);
            }
        }
    }
}

}  // namespace

namespace {

// The child of PARENT (strace) that runs the program (strace may fork a
// short-lived child of its own first), or 0 when none comes in time.
pid_t program_child_of(pid_t parent)
{
    const std::string children = "/proc/" + std::to_string(parent) + "/task/"
                                 + std::to_string(parent) + "/children";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string list = exists(children) ? read_file(children) : "";
        std::istringstream pids(list);
        for (pid_t pid; pids >> pid;) {
            char exe[4096];
            std::string link = "/proc/" + std::to_string(pid) + "/exe";
            ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<size_t>(n)) == deploy_program())
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

// A signal after the old file took its backup name, while the directory is
// flushed: the placement is finished or undone, never half of each (the new
// file gone while the old one sits under the backup name).
TEST_F(nothing_lost, a_signal_after_the_backup_was_kept_loses_nothing)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::proc);
    for (const char *backup : {"--backup=simple", "--backup=numbered"}) {
        SCOPED_TRACE(backup);
        old_files();
        unlink((dir / "d/a.~1~").c_str());
        const std::vector<entry_state> before = state_of(dir / "d");
        run_options o = traced_by_strace(in_dir);
        o.while_running = [&](pid_t strace) {
            pid_t program = program_child_of(strace);
            ASSERT_GT(program, 0);
            // Held in the second flush, the directory's, for a second and a half.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(program, SIGTERM);
        };
        run_result r = run({"-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                            "inject=fsync:delay_enter=1500000:when=2", deploy_program(),
                            "--sync", backup, "src", "d/a"},
                           o);
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_TRUE(temporaries_in(dir / "d").empty());
        std::vector<entry_state> after = state_of(dir / "d");
        if (after == before)
            continue;
        // Finished: the new file in, the old one under its backup name.
        EXPECT_EQ(read_file(dir / "d/a"), "new content\n");
        const std::string kept = std::string(backup) == "--backup=simple" ? "d/a~" : "d/a.~1~";
        EXPECT_EQ(read_file(dir / kept), "v2\n");
        EXPECT_EQ(lstat_of(dir / kept).st_ino, before[0].ino);
    }
}

// A fatal signal while eight workers each wait for the checker of their
// file: every worker's copy, private directory and backup is taken back.
TEST_F(nothing_lost, a_signal_while_workers_place_files_takes_back_all_of_them)
{
    write_file(dir / "slow-check", "#!/bin/sh\n: > \"$(dirname \"$0\")/checking.$$\"\nexec sleep 30\n",
               0755);
    std::vector<std::string> args = {"--jobs=8", "-b", "--validate=exec ./slow-check", "-t", "d"};
    for (int i = 0; i < 20; i++) {
        write_file(dir / ("s" + std::to_string(i)), "new " + std::to_string(i) + "\n");
        if (i % 2)
            write_file(dir / ("d/s" + std::to_string(i)), "old " + std::to_string(i) + "\n");
        args.push_back("s" + std::to_string(i));
    }
    const std::vector<entry_state> before = state_of(dir / "d");
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        for (const std::string &n : list_dir(dir.path))
            if (n.rfind("checking.", 0) == 0)
                unlink((dir / n).c_str());
        run_options o = in_dir;
        o.while_running = [&](pid_t pid) {
            // All eight checkers at work.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            auto checking = [&] {
                int n = 0;
                for (const std::string &name : list_dir(dir.path))
                    n += name.rfind("checking.", 0) == 0;
                return n;
            };
            while (checking() < 8 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            kill(pid, sig);
        };
        run_result r = run(args, o);
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_EQ(state_of(dir / "d"), before);
    }
}

}  // namespace

namespace {

// A fatal signal while workers that make their files in directories of
// their own (many files over earlier copies, --atomic) hold, each, an old
// file that the exchange has just moved there: each old file goes back to
// its name, or on to its backup name, before those directories go.  Each
// worker is held at its second rename, the one that gives the old file its
// backup name (strace holds the signal's own renames that way too, so a
// worker may finish meanwhile).  Every file is as before, or new with its
// old one as its backup; nothing else is left.
TEST_F(nothing_lost, a_signal_while_workers_hold_old_files_in_their_own_directories)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::proc);
    constexpr int files = 8;
    std::vector<std::string> args = {"-qq", "-f", "-o", "/dev/null", "-e", "trace=renameat2",
                                     "-e", "inject=renameat2:delay_enter=1500000:when=2",
                                     deploy_program(), "--atomic", "--backup=numbered",
                                     "--jobs=4", "-t", "d"};
    for (int i = 0; i < files; i++) {
        const std::string name = "s" + std::to_string(i);
        write_file(dir / name, "new " + std::to_string(i) + "\n");
        write_file(dir / ("d/" + name), "old " + std::to_string(i) + "\n");
        args.push_back(name);
    }
    const std::vector<entry_state> before = state_of(dir / "d");
    run_options o = traced_by_strace(in_dir);
    bool held = false;
    o.while_running = [&](pid_t strace) {
        pid_t program = program_child_of(strace);
        ASSERT_GT(program, 0);
        // Four new files in place, their old ones not yet under backup names.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held && std::chrono::steady_clock::now() < deadline) {
            int moved = 0;
            for (int i = 0; i < files; i++)
                moved += read_file(dir / ("d/s" + std::to_string(i))).rfind("new ", 0) == 0;
            held = moved == 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(program, SIGTERM);
    };
    run_result r = run(args, o);
    EXPECT_TRUE(held) << "four workers never held an old file at once";
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    std::vector<entry_state> after = state_of(dir / "d");
    std::vector<entry_state> expected;
    for (int i = 0; i < files; i++) {
        const std::string name = "s" + std::to_string(i);
        entry_state old = before[static_cast<size_t>(i)];
        ASSERT_EQ(old.name, name);
        if (read_file(dir / ("d/" + name)) != "new " + std::to_string(i) + "\n") {
            expected.push_back(old);
            continue;
        }
        for (const entry_state &e : after)
            if (e.name == name)
                expected.push_back(e);  // new: its content was read above
        old.name = name + ".~1~";
        expected.push_back(old);
    }
    std::sort(expected.begin(), expected.end(),
              [](const entry_state &a, const entry_state &b) { return a.name < b.name; });
    EXPECT_EQ(after, expected);
}

}  // namespace

namespace {

// Every system call of a run by two workers that make their files in
// directories of their own failed in turn (each thread's Nth call of it, as
// strace counts them): each destination is as before, or new with its old
// file as the backup asked for; nothing else is left but a directory of
// the run's that the run names as one it cannot remove.
struct staged_faults : nothing_lost {
    static constexpr int files = 4;  // s0 and s2 replace earlier copies

    void earlier_copies()
    {
        for (const std::string &n : list_dir(dir / "d"))
            remove_tree(dir / ("d/" + n));
        for (int i = 0; i < files; i += 2)
            write_file(dir / ("d/s" + std::to_string(i)), "old " + std::to_string(i) + "\n");
    }

    std::vector<std::string> command(const std::vector<std::string> &options)
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--jobs=2", "-t", "d"});
        for (int i = 0; i < files; i++)
            args.push_back("s" + std::to_string(i));
        return args;
    }

    // How often each thread made each call, at most, in a run without faults.
    std::map<std::string, int> calls(const std::vector<std::string> &options)
    {
        earlier_copies();
        const std::string log = dir.path + ".calls";
        run_result r = traced({"-f", "-o", log}, command(options));
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::pair<std::string, std::string>, int> per_thread;
        std::istringstream lines(read_file(log));
        unlink(log.c_str());
        for (std::string line; std::getline(lines, line);) {
            // A build that counts its lines run writes the counts at the
            // very end: the program's own calls are over.
            if (line.find(".gcda") != std::string::npos)
                break;
            std::istringstream words(line);
            std::string pid, rest;
            words >> pid >> rest;
            size_t paren = rest.find('(');
            if (paren == std::string::npos || rest.compare(0, 3, "---") == 0
                || rest.compare(0, 3, "+++") == 0 || rest.compare(0, 1, "<") == 0)
                continue;
            per_thread[{pid, rest.substr(0, paren)}]++;
        }
        std::map<std::string, int> most;
        for (const auto &[key, n] : per_thread)
            most[key.second] = std::max(most[key.second], n);
        // Nothing to fail: the end of a thread or of the process, the calls
        // that never fail with an error, and the waits of the threads' own
        // locks (a futex never fails so: the C++ library would end the
        // process).
        for (const char *never : {"exit_group", "exit", "brk", "geteuid", "getuid", "getgid",
                                  "getegid", "getpid", "gettid", "futex"})
            most.erase(never);
        return most;
    }

    // The rule after a run that said ERR and ended with STATUS.
    void check(const std::vector<entry_state> &before, bool backups, int status,
               const std::string &err)
    {
        std::map<std::string, entry_state> was;
        for (const entry_state &e : before)
            was[e.name] = e;
        std::set<std::string> expected_names;
        for (int i = 0; i < files; i++) {
            const std::string name = "s" + std::to_string(i);
            const std::string new_content = "new " + std::to_string(i) + "\n";
            const bool existed = was.count(name) != 0;
            const bool is_new = exists(dir / ("d/" + name))
                                && read_file(dir / ("d/" + name)) == new_content;
            EXPECT_TRUE(is_new || status != 0) << name << ": " << err;
            if (is_new) {
                expected_names.insert(name);
                if (existed && backups) {
                    expected_names.insert(name + ".~1~");
                    EXPECT_EQ(lstat_of(dir / ("d/" + name + ".~1~")).st_ino, was[name].ino)
                        << name << ": " << err;
                }
                continue;
            }
            if (!existed) {
                EXPECT_FALSE(exists(dir / ("d/" + name))) << name << ": " << err;
                continue;
            }
            expected_names.insert(name);
            struct stat now = lstat_of(dir / ("d/" + name));
            EXPECT_EQ(now.st_ino, was[name].ino) << name << ": " << err;
            EXPECT_EQ(read_file(dir / ("d/" + name)), was[name].content) << name << ": " << err;
        }
        for (const std::string &n : list_dir(dir / "d")) {
            if (expected_names.count(n))
                continue;
            const std::string said = "deploy: cannot remove 'd/" + n + "'";
            EXPECT_NE(err.find(said), std::string::npos) << "left: " << n << "\n" << err;
            EXPECT_TRUE(S_ISDIR(lstat_of(dir / ("d/" + n)).st_mode)) << n;
        }
    }

    // Each call of a run without faults, failed in turn at each time a
    // thread made it: the rule holds after every one.  The runs stage
    // their files (the workers make their own directories first).
    void fail_each_call()
    {
        for (int i = 0; i < files; i++)
            write_file(dir / ("s" + std::to_string(i)), "new " + std::to_string(i) + "\n");
        const std::vector<std::string> variants[] = {{"--atomic"},
                                                     {"--atomic", "--backup=numbered"}};
        for (const std::vector<std::string> &options : variants) {
            const bool backups = options.size() > 1;
            const std::map<std::string, int> made = calls(options);
            EXPECT_EQ(made.count("mkdirat"), 1u) << "no staging directories";
            int runs = 0;
            for (const auto &[call, most] : made) {
                for (int when = 1; when <= most; when++) {
                    SCOPED_TRACE(::testing::PrintToString(options) + " " + call + " #"
                                 + std::to_string(when));
                    earlier_copies();
                    const std::vector<entry_state> before = state_of(dir / "d");
                    run_result r = traced({"-f", "-e", "trace=" + call, "-e",
                                           "inject=" + call + ":error=EIO:when="
                                               + std::to_string(when)},
                                          command(options));
                    runs++;
                    check(before, backups, r.status, r.err);
                }
                if (HasFailure())
                    return;
            }
            std::cout << ::testing::PrintToString(options) << ": " << runs << " faults\n";
        }
    }
};

TEST_F(staged_faults, every_failed_call_keeps_the_rule)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::unsanitized);
    fail_each_call();
}

// On xfs an old file kept by no backup is replaced from the staging
// directory by one rename over it, not by an exchange.
TEST_F(staged_faults, every_failed_call_keeps_the_rule_on_xfs)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::unsanitized);
    SKIP_UNLESS(prerequisite::loop_xfs);
    loop_mount mnt(dir / "d", "xfs");
    ASSERT_TRUE(mnt.mounted);
    fail_each_call();
}

// Two faults in a row: an old file that an exchange moved out of its name
// can be made neither its backup nor put back (each worker's second and
// third renameat2 fail).  It is not lost with the workers' own directories
// at the end: it stays in the destination's directory, as it would have
// without them.
TEST_F(staged_faults, an_old_file_neither_backed_up_nor_put_back_is_kept)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::unsanitized);
    for (int i = 0; i < files; i++)
        write_file(dir / ("s" + std::to_string(i)), "new " + std::to_string(i) + "\n");
    earlier_copies();
    const std::vector<entry_state> before = state_of(dir / "d");
    run_result r = traced({"-f", "-e", "trace=renameat2", "-e",
                           "inject=renameat2:error=EIO:when=2..3"},
                          command({"--atomic", "--backup=numbered"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot un-backup"), std::string::npos) << r.err;
    std::set<ino_t> left;
    for (const entry_state &e : state_of(dir / "d"))
        left.insert(e.ino);
    for (const entry_state &e : before)
        EXPECT_EQ(left.count(e.ino), 1u) << e.name << " is gone\n" << r.err;
}

}  // namespace
