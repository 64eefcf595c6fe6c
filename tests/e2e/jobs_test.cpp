// --jobs: a run that places several files at once must be, to anyone who
// looks, the run that places them one after another.  Each row runs the
// same command in two identical trees, with --jobs=1 and with --jobs=8, and
// compares standard output, standard error, the exit status and every file
// left (name, type, mode, content), several times over.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr int files = 60;
constexpr int repeats = 4;

// Everything below DIR that a user could tell apart: each entry's relative
// name, type and permission bits, and a regular file's content (inodes and
// times are not the run's to keep alike).
std::map<std::string, std::string> tree_of(const std::string &dir, const std::string &rel = "")
{
    std::map<std::string, std::string> all;
    for (const std::string &n : list_dir(dir + rel)) {
        const std::string name = rel + "/" + n;
        struct stat st = lstat_of(dir + name);
        std::string what = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR))
            what += ":" + read_file(dir + name);
        all[name] = what;
        if (S_ISDIR(st.st_mode)) {
            std::map<std::string, std::string> below = tree_of(dir, name);
            all.insert(below.begin(), below.end());
        }
    }
    return all;
}

struct row {
    const char *what;
    // Fills the tree for the run (its sources, its destinations).
    std::function<void(const std::string &)> prepare;
    std::vector<std::string> args;  // before the sources and the target
    bool sources_in_d = false;      // sources named d/...; otherwise s0 ... s59
    const char *many = "--jobs=8";  // the run set against --jobs=1
};

// Sources s0 to s59, and a target directory d.
void sources(const std::string &top)
{
    make_dir(top + "/d");
    for (int i = 0; i < files; i++)
        write_file(top + "/s" + std::to_string(i), "content " + std::to_string(i) + "\n" +
                                                       std::string(i * 97 % 5000, 'x'));
}

// Destinations that exist already, so that they are replaced and backed up.
void sources_and_earlier_copies(const std::string &top)
{
    sources(top);
    for (int i = 0; i < files; i += 2)
        write_file(top + "/d/s" + std::to_string(i), "earlier " + std::to_string(i) + "\n");
    write_file(top + "/d/s4.~3~", "numbered\n");
}

// Operands that fail among the others: a missing source, a directory, a
// destination that is a directory.
void sources_and_failures(const std::string &top)
{
    sources(top);
    remove_tree(top + "/s7");
    remove_tree(top + "/s20");
    make_dir(top + "/s20");
    make_dir(top + "/d/s33");
}

// Runs, in two fresh trees under TOP ("one" and "eight"), the command that
// SET_UP prepares in each (it fills the tree HERE and gives the arguments
// for run K: 0 with --jobs=1, 1 with more), and expects the same status,
// standard output, standard error and files of both.
void expect_the_same_runs(
    const scratch_dir &top,
    const std::function<std::vector<std::string>(const std::string &here, int k)> &set_up)
{
    run_result result[2];
    std::map<std::string, std::string> tree[2];
    for (int k = 0; k < 2; k++) {
        const std::string here = top / (k == 0 ? "one" : "eight");
        remove_tree(here);
        make_dir(here);
        run_options o;
        o.cwd = here;
        result[k] = run(set_up(here, k), o);
        tree[k] = tree_of(here);
    }
    EXPECT_EQ(result[1].status, result[0].status);
    EXPECT_EQ(result[1].out, result[0].out);
    EXPECT_EQ(result[1].err, result[0].err);
    EXPECT_EQ(tree[1], tree[0]);
}

struct jobs : ::testing::Test {};

TEST_F(jobs, eight_at_once_are_one_after_another_to_whoever_looks)
{
    std::string strip_program = "#!/bin/sh\necho stripped >> \"$1\"\n";
    const row rows[] = {
        {"verbose, new files", sources, {"-v"}},
        {"verbose, replaced", sources_and_earlier_copies, {"-v"}},
        {"failures in the middle", sources_and_failures, {"-v"}},
        {"simple backups", sources_and_earlier_copies, {"-v", "--backup=simple"}},
        {"numbered backups", sources_and_earlier_copies, {"-v", "--backup=numbered"}},
        {"existing backups", sources_and_earlier_copies, {"-v", "--backup=existing"}},
        {"atomic", sources_and_earlier_copies, {"-v", "--atomic", "-b"}},
        {"atomic, failures", sources_and_failures, {"--atomic"}},
        {"strip", sources_and_earlier_copies, {"-v", "-s", "--strip-program=../strip.sh"}},
        {"compare", sources_and_earlier_copies, {"-v", "-C", "-m", "644"}},
        {"mode and times", sources, {"-p", "-m", "0640"}},
        // Flushing runs may have up to 64 workers.
        {"sync, backups", sources_and_earlier_copies, {"-v", "--sync", "-b"}, false, "--jobs=64"},
        {"atomic sync, failures", sources_and_failures, {"-v", "--sync", "--atomic"}, false,
         "--jobs=64"},
    };
    scratch_dir top;
    write_file(top / "strip.sh", strip_program, 0755);
    for (const row &r : rows) {
        for (int round = 0; round < repeats; round++) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            expect_the_same_runs(top, [&](const std::string &here, int k) {
                r.prepare(here);
                std::vector<std::string> args = r.args;
                args.push_back(k == 0 ? "--jobs=1" : r.many);
                args.insert(args.end(), {"-t", "d"});
                for (int i = 0; i < files; i++)
                    args.push_back("s" + std::to_string(i));
                return args;
            });
            if (HasFailure())
                return;
        }
    }
}

// Operands that could meet keep their order: two sources ending in the
// same name (the second is refused, or backs up the first), and a source
// whose name is another's backup name.
TEST_F(jobs, operands_that_could_meet_keep_their_order)
{
    struct meeting {
        const char *what;
        std::vector<std::string> names;  // sources, made under their own names
        std::vector<std::string> args;
    };
    const meeting rows[] = {
        {"same last name", {"x/a", "y/a", "b"}, {"-v"}},
        {"same last name, numbered", {"x/a", "y/a", "b"}, {"-v", "--backup=numbered"}},
        {"a backup name", {"a", "a~", "b"}, {"-v", "-b"}},
        {"a numbered backup name", {"a", "a.~1~", "b"}, {"-v", "--backup=numbered"}},
    };
    scratch_dir top;
    for (const meeting &m : rows) {
        for (int round = 0; round < repeats; round++) {
            SCOPED_TRACE(std::string(m.what) + ", round " + std::to_string(round));
            expect_the_same_runs(top, [&](const std::string &here, int k) {
                make_dir(here + "/d");
                make_dir(here + "/x");
                make_dir(here + "/y");
                write_file(here + "/d/a", "earlier a\n");
                std::vector<std::string> args = m.args;
                args.push_back(k == 0 ? "--jobs=1" : "--jobs=8");
                args.insert(args.end(), {"-t", "d"});
                for (const std::string &n : m.names) {
                    write_file(here + "/" + n, "content of " + n + "\n");
                    args.push_back(n);
                }
                // Enough others that several are at work at once.
                for (int i = 0; i < 30; i++) {
                    write_file(here + "/o" + std::to_string(i), "other\n");
                    args.push_back("o" + std::to_string(i));
                }
                return args;
            });
            if (HasFailure())
                return;
        }
    }
}

// Under --atomic a run into a target directory takes a destination for
// absent while its destinations have been new, and finds out from the link;
// whatever is there after all (a file, a directory, links, the source
// itself) must meet exactly the rules and messages of a placement that
// looked first, as a run of one operand does.
TEST_F(jobs, atomic_destinations_taken_for_absent_meet_the_same_rules)
{
    scratch_dir top;
    // Each operand with what its destination is before the run.
    const std::vector<std::pair<std::string, std::string>> operands = {
        {"n0", "absent"}, {"e1", "file"},      {"n2", "absent"}, {"x3", "directory"},
        {"n4", "absent"}, {"l5", "link"},      {"n6", "absent"}, {"g7", "dangling link"},
        {"n8", "absent"}, {"h9", "the source"}, {"n10", "absent"}, {"e11", "file"},
    };
    auto prepare = [&](const std::string &here) {
        remove_tree(here);
        make_dir(here);
        make_dir(here + "/d");
        write_file(here + "/elsewhere", "elsewhere\n");
        for (const auto &[name, before] : operands) {
            write_file(here + "/" + name, "content of " + name + "\n");
            const std::string dest = here + "/d/" + name;
            if (before == "file") {
                write_file(dest, "earlier\n");
            } else if (before == "directory") {
                make_dir(dest);
            } else if (before == "link") {
                ASSERT_EQ(symlink("../elsewhere", dest.c_str()), 0);
            } else if (before == "dangling link") {
                ASSERT_EQ(symlink("../nowhere", dest.c_str()), 0);
            } else if (before == "the source") {
                ASSERT_EQ(link((here + "/" + name).c_str(), dest.c_str()), 0);
            }
        }
    };
    for (int round = 0; round < repeats; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // One run of all the operands.
        const std::string together = top / "together";
        prepare(together);
        std::vector<std::string> args = {"--atomic", "-t", "d"};
        for (const auto &operand : operands)
            args.push_back(operand.first);
        run_options o;
        o.cwd = together;
        run_result all = run(args, o);
        // A run of its own for each (-T: DEST is the file's name even where
        // it is a directory), which looks before it writes.
        const std::string apart = top / "apart";
        prepare(apart);
        run_options a;
        a.cwd = apart;
        std::string err;
        int status = 0;
        for (const auto &operand : operands) {
            run_result one = run({"--atomic", "-T", operand.first, "d/" + operand.first}, a);
            err += one.err;
            status = std::max(status, one.status);
        }
        EXPECT_EQ(all.status, status);
        EXPECT_EQ(all.err, err);
        EXPECT_EQ(tree_of(together), tree_of(apart));
        EXPECT_TRUE(temporaries_in(together + "/d").empty());
        if (HasFailure())
            return;
    }
}


// A first operand that does not finish (a FIFO no one writes yet) while the
// workers run on: they place no more than the window of 256 operands lets
// them, wait there, and once it is written, all go on to the last, each
// printed in its place.
TEST(jobs_window, a_held_operand_stops_the_others_at_the_window_and_no_further)
{
    constexpr int operands = 700;
    scratch_dir top;
    make_dir(top / "d");
    ASSERT_EQ(mkfifo((top / "s0").c_str(), 0644), 0);
    std::vector<std::string> args = {"-v", "--jobs=8", "-t", "d"};
    std::string want = "'s0' -> 'd/s0'\n";
    args.push_back("s0");
    for (int i = 1; i < operands; i++) {
        const std::string name = "s" + std::to_string(i);
        write_file(top / name, name + "\n");
        args.push_back(name);
        want += "'" + name + "' -> 'd/" + name + "'\n";
    }
    run_options o;
    o.cwd = top.path;
    size_t placed_while_held = 0;
    o.while_running = [&](pid_t) {
        // Operands 1 to 255 fit in the window beside the held one.
        for (int waited = 0; waited < 20000 && placed_while_held < 255; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            placed_while_held = list_dir(top / "d").size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        placed_while_held = list_dir(top / "d").size();
        int fifo = open((top / "s0").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, "s0\n", 3), 3);
        close(fifo);
    };
    run_result res = run(args, o);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, want);
    // The held operand's own file was made before it blocked on its read.
    EXPECT_LE(placed_while_held, 256u);
    EXPECT_GE(placed_while_held, 255u);
    EXPECT_EQ(list_dir(top / "d").size(), static_cast<size_t>(operands));
    EXPECT_EQ(read_file(top / "d/s0"), "s0\n");
    EXPECT_EQ(read_file(top / ("d/s" + std::to_string(operands - 1))),
              "s" + std::to_string(operands - 1) + "\n");
}

}  // namespace

namespace {

// The write that tells the signal watch to end fails (the main thread's
// first write, in a run that prints nothing): the run still ends, as the
// run without that fault would, instead of waiting for the watch forever.
TEST(jobs_watch, a_failed_wake_of_the_watch_still_ends_the_run)
{
    SKIP_UNLESS(prerequisite::strace);
    scratch_dir top;
    make_dir(top / "d");
    std::vector<std::string> args = {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                     "inject=write:error=EIO:when=1", deploy_program(),
                                     "--jobs=2", "-t", "d"};
    for (int i = 0; i < 4; i++) {
        write_file(top / ("s" + std::to_string(i)), "content\n");
        args.push_back("s" + std::to_string(i));
    }
    run_options o = traced_by_strace({});
    o.cwd = top.path;
    const auto started = std::chrono::steady_clock::now();
    run_result res = run(args, o);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(list_dir(top / "d").size(), 4u);
}

}  // namespace

namespace {

// Workers under --atomic make their files in directories of their own
// inside the destination's directory only where no one but root and the
// effective user may change its entries (a sticky one counts): a file there
// is reached by a name through that directory.  Elsewhere each file is made
// beside its destination and checked in a private directory, as ever.
TEST(jobs_staging, only_where_no_other_user_may_change_the_directory)
{
    SKIP_UNLESS(prerequisite::strace);
    {
        scratch_dir probe;
        struct statfs fs {};
        ASSERT_EQ(statfs(probe.path.c_str(), &fs), 0);
        if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC
            && fs.f_type != TMPFS_MAGIC)
            GTEST_SKIP() << "needs a scratch file system of ext2/3/4, xfs or tmpfs, "
                            "where workers stage their files";
    }
    struct dir_row {
        mode_t mode;
        bool other_owner;  // the directory is nobody's (as root only)
        bool staged;
    };
    const dir_row rows[] = {{0755, false, true}, {0775, false, false}, {0777, false, false},
                        {01777, false, true}, {0755, true, false}};
    for (const dir_row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + (r.other_owner ? " nobody's" : ""));
        if (r.other_owner && !running_as_root())
            continue;  // no other owner to give it to
        scratch_dir top;
        make_dir(top / "d");
        ASSERT_EQ(chmod((top / "d").c_str(), r.mode), 0);
        if (r.other_owner) {
            ASSERT_EQ(chown((top / "d").c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);
        }
        const std::string log = top / "calls";
        std::vector<std::string> args = {"-qq", "-f", "-o", log, "-e", "trace=openat",
                                         deploy_program(), "--atomic", "--jobs=2", "-t", "d"};
        for (int i = 0; i < 4; i++) {
            const std::string name = "s" + std::to_string(i);
            write_file(top / name, "new\n");
            if (i % 2)
                write_file(top / ("d/" + name), "old\n");
            args.push_back(name);
        }
        run_options o = traced_by_strace({});
        o.cwd = top.path;
        run_result res = run(args, o);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        bool staged = false;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            size_t quoted = line.find("\".deploy-");
            staged = staged
                     || (quoted != std::string::npos
                         && line.find('/', quoted) < line.find('"', quoted + 1));
        }
        EXPECT_EQ(staged, r.staged) << read_file(log);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(read_file(top / ("d/s" + std::to_string(i))), "new\n");
        EXPECT_EQ(list_dir(top / "d").size(), 4u);
    }
}

}  // namespace
