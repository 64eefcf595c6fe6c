// Directory operands (-d) and leading directories (-D), through the program.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Runs the deploy program on directory operands and on destinations whose leading directories may
// be missing, then compares its exit status, its messages and the modes, owners and contents left
// on disk. Each test starts with a file src holding "content\n" in dir. Tests that need another
// working directory or user change in_dir before they call deploy. The tests with SIGCHLD ignored
// start the program through run_with_sigchld_ignored instead, because the disposition must be set
// between fork and exec.
struct dirs : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "content\n");
    }
};

TEST_F(dirs, d_creates_ancestors_then_the_directory)
{
    // The mode given with -m belongs to the last directory alone: a and a/b come out 0755 while
    // a/b/c gets 0700. Messages run from the outermost directory inwards, one for each directory
    // really made.
    run_result res = deploy({"-d", "-v", "-m", "700", "a/b/c"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "deploy: creating directory 'a'\n"
                       "deploy: creating directory 'a/b'\n"
                       "deploy: creating directory 'a/b/c'\n");
    EXPECT_EQ(mode_of(dir / "a"), 0755u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
    // Again: nothing to create, nothing announced.
    res = deploy({"-d", "-v", "a/b/c"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "");
    // This run has no -m, so the directory that is already there goes from 0700 to the default
    // 0755. Existing directories are still given the mode, just without a message.
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0755u);
}

TEST_F(dirs, only_the_last_directory_gets_owner_and_group)
{
    SKIP_UNLESS(prerequisite::root);
    // Both operands share the ancestor x: the first makes it, the second finds it there. It must
    // stay with uid 0 after both, while x/y and x/z go to nobody.
    run_result res = deploy({"-d", "-o", "nobody", "-g", "65534", "x/y", "x/z"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(lstat_of(dir / "x").st_uid, 0u);
    EXPECT_EQ(lstat_of(dir / "x/y").st_uid, nobody_uid);
    EXPECT_EQ(lstat_of(dir / "x/y").st_gid, nobody_gid);
    EXPECT_EQ(lstat_of(dir / "x/z").st_uid, nobody_uid);
}

TEST_F(dirs, an_existing_directory_keeps_set_id_bits_the_expression_does_not_name)
{
    struct row { const char *expr; mode_t before, after; };
    // A plain "755" leaves the set-group-ID bit alone, so 02700 becomes 02755. A leading "=" or a
    // five-digit number names the special bits too and clears them, giving 0755. Symbolic
    // expressions change the bit only when they mention s.
    const row rows[] = {
        {"755", 02700, 02755},
        {"=755", 02700, 0755},
        {"00755", 02700, 0755},
        {"g+s", 0700, 02700},
        {"u=rwx,go=rx", 02700, 02755},
    };
    for (const row &r : rows) {
        // Each row needs e to start with exactly its own before mode, so what the previous row
        // left is removed first. Since e then exists at the run, -v has nothing to announce.
        remove_tree(dir / "e");
        make_dir(dir / "e", r.before);
        run_result res = deploy({"-d", "-v", "-m", r.expr, "e"});
        EXPECT_EQ(res.status, 0) << r.expr << res.err;
        EXPECT_EQ(res.out, "") << r.expr;
        EXPECT_EQ(mode_of(dir / "e"), r.after) << r.expr;
    }
}

TEST_F(dirs, operands_that_cannot_be_made_are_reported_and_the_rest_go_on)
{
    write_file(dir / "file", "x");
    // The bad operands stand before good ones, so ok1 and ok2/x exist only if the program carries
    // on after a failure. The status is 1 all the same.
    run_result res = deploy({"-d", "file", "ok1", "file/under", "ok2/x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot create directory 'file': File exists\n"
                       "deploy: cannot create directory 'file/under': Not a directory\n");
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "ok1").st_mode));
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "ok2/x").st_mode));
    // The whole operand is named even when an ancestor on the way fails.
    res = deploy({"-d", "file/a/b/c"});
    EXPECT_EQ(res.err, "deploy: cannot create directory 'file/a/b/c': Not a directory\n");
}

TEST_F(dirs, odd_names_and_mixed_operands)
{
    const std::string abs = dir / "abs";
    // "w/x/../y" needs w/x to exist before ".." can be resolved through it, so both w/x and w/y
    // are expected. The "." and the doubled or trailing slashes add no directories.
    run_result res = deploy({"-d", "-v", "p/./q", "r//s///t", "u/v/", "w/x/../y", abs + "/m", "rel"});
    EXPECT_EQ(res.status, 0) << res.err;
    for (const char *d : {"p/q", "r/s/t", "u/v", "w/x", "w/y", "abs/m", "rel"})
        EXPECT_TRUE(S_ISDIR(lstat_of(dir / d).st_mode)) << d;
    // Messages keep the operand's own spelling, so the doubled slash shows up in the name of the
    // ancestor.
    EXPECT_NE(res.out.find("deploy: creating directory 'r//s'\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("deploy: creating directory '" + abs + "/m'\n"), std::string::npos);
}

TEST_F(dirs, relative_operands_from_an_unreadable_working_directory)
{
    // Writable by all, because the program may run as nobody and has to create top/abs in here.
    make_dir(dir / "top", 0777);
    make_dir(dir / "top/cwd", 0777);
    // Enter and write, not read: as root the run drops to nobody, for whom a
    // root-owned 0333 directory is such a place; an ordinary user's own 0333
    // directory is one as well.
    ASSERT_EQ(chmod((dir / "top/cwd").c_str(), 0333), 0);
    in_dir.cwd = dir / "top/cwd";
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    // The absolute operand sits among the relative ones, so e/f and g also show that handling it
    // does not change where later relative operands start.
    run_result res = deploy({"-d", "-v", "a/b", "c/d", dir / "top/abs", "e/f", "g"});
    EXPECT_EQ(res.status, 0) << res.err;
    for (const char *d : {"a/b", "c/d", "e/f", "g"})
        EXPECT_TRUE(S_ISDIR(lstat_of(dir / (std::string("top/cwd/") + d)).st_mode)) << d;
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "top/abs").st_mode));
    EXPECT_NE(res.out.find("deploy: creating directory 'e/f'\n"), std::string::npos);

    // A failure in one child still makes the run fail, and the next goes on.
    write_file(dir / "top/cwd/plain", "x");
    res = deploy({"-d", "plain/x", "h/i", "j"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot create directory 'plain/x': Not a directory\n");
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "top/cwd/h/i").st_mode));
}

// Starts the program in CWD the way a launcher that ignores SIGCHLD leaves
// it: an ignored disposition survives the exec.  As root the program runs as
// nobody.  Its output goes to files beside CWD.
run_result run_with_sigchld_ignored(const std::vector<std::string> &args, const std::string &cwd)
{
    // Beside CWD and not in it, because callers may take away write permission on CWD itself.
    const std::string out_name = cwd + ".out", err_name = cwd + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before the change of user and directory: the descriptors stay usable afterwards,
        // whereas nobody might not be allowed to create these files.
        int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The statuses 125, 126 and 127 tell a failed preparation, a failed change of user and a
        // failed exec from the program's own 0 or 1. _exit keeps the forked copy from running the
        // test process's exit handlers.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        // While SIGCHLD is ignored the kernel reaps children by itself, and a wait for one ends in
        // ECHILD without its status. A program that inherits this must restore the default before
        // it starts children whose results it needs.
        signal(SIGCHLD, SIG_IGN);
        // The order matters: dropping the supplementary groups and changing the group need root's
        // privilege, which setuid gives up for good.
        if (running_as_root()
            && (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0))
            _exit(126);
        // Entered only after the change of user, so the permissions of CWD are tested against the
        // user the program will run as.
        if (chdir(cwd.c_str()) != 0)
            _exit(125);
        // The expected texts are the untranslated ones with plain ASCII quotes.
        setenv("LC_ALL", "C", 1);
        std::string program = deploy_program();
        // The name given here is the one that begins the messages, as in "deploy: creating
        // directory". The other entries point into the strings of args, which outlive the exec.
        std::vector<char *> argv{const_cast<char *>("deploy")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    run_result res;
    // Death by a signal is mapped as a shell does it, so signal 9 gives 137 and cannot pass for a
    // status of 0 or 1.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    res.out = read_file(out_name);
    res.err = read_file(err_name);
    return res;
}

TEST_F(dirs, every_child_is_waited_for_when_sigchld_is_inherited_ignored)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    // A working directory that may be entered but not read has the saver
    // hand each relative operand but the last to a child; the strip program
    // is the other child the program starts.
    make_dir(dir / "cwd", 0777);
    make_dir(dir / "cwd/a", 0777);
    make_dir(dir / "cwd/c", 0777);
    // Done last, since an ordinary user could not create a and c in a 0111 directory. They are
    // writable by all, so the operands can still be made inside them.
    ASSERT_EQ(chmod((dir / "cwd").c_str(), 0111), 0);
    // A strip program that leaves the file as it is.
    const std::string strip_program = dir / "strip";
    write_file(strip_program, "#!/bin/sh\nexit 0\n", 0755);

    run_result res = run_with_sigchld_ignored({"-d", "-v", "a/x", "c/y"}, dir / "cwd");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.out, "deploy: creating directory 'a/x'\n"
                       "deploy: creating directory 'c/y'\n");
    EXPECT_EQ(mode_of(dir / "cwd/a/x"), 0755u);
    EXPECT_EQ(mode_of(dir / "cwd/c/y"), 0755u);

    // The source and the strip program are given by absolute paths because this run starts in cwd,
    // not in dir.
    res = run_with_sigchld_ignored(
        {"-s", "--strip-program=" + strip_program, "-m", "600", dir / "src", "a/placed"},
        dir / "cwd");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(read_file(dir / "cwd/a/placed"), "content\n");
    EXPECT_EQ(mode_of(dir / "cwd/a/placed"), 0600u);
}

TEST_F(dirs, a_walk_from_an_unreadable_directory_waits_for_its_children_with_sigchld_ignored)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    // Missing ancestors are walked, and from a directory that may be
    // entered but not read each walk but the last is a child's.
    make_dir(dir / "cwd", 0777);
    // Unlike 0111, this mode allows writing, which is needed because n and m are themselves
    // created in cwd.
    ASSERT_EQ(chmod((dir / "cwd").c_str(), 0333), 0);
    run_result res = run_with_sigchld_ignored({"-d", "-v", "n/x", "m/y"}, dir / "cwd");
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    // The lines must come in operand order although a child makes n and n/x. That holds only if
    // the child is finished before the walk for m/y prints.
    EXPECT_EQ(res.out, "deploy: creating directory 'n'\n"
                       "deploy: creating directory 'n/x'\n"
                       "deploy: creating directory 'm'\n"
                       "deploy: creating directory 'm/y'\n");
    EXPECT_EQ(mode_of(dir / "cwd/n/x"), 0755u);
    EXPECT_EQ(mode_of(dir / "cwd/m/y"), 0755u);
}

TEST_F(dirs, leading_directories_that_are_there_are_neither_made_nor_entered)
{
    SKIP_UNLESS(prerequisite::strace);
    make_dir(dir / "a");
    make_dir(dir / "a/b");
    struct row {
        std::vector<std::string> args;
        const char *seen;  // the calls strace reports, one per line
    };
    // The rows build on each other: the second makes a/b/new, so the third meets EEXIST and must
    // still succeed. Descriptor 3 is the open a/b, which shows that the existing ancestors were
    // reached without a mkdir or a chdir.
    const row rows[] = {
        {{"-D", "src", "a/b/f"}, ""},
        {{"-d", "a/b/new"}, "mkdirat(3, \"new\", 0755) = 0\n"},
        {{"-d", "a/b/new"}, "mkdirat(3, \"new\", 0755) = -1 EEXIST (File exists)\n"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = {"-qq", "-e", "trace=mkdir,mkdirat,chdir,fchdir",
                                         "-e", "signal=none", "-o", dir / "strace.log",
                                         deploy_program()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_options o = traced_by_strace(in_dir);
        run_result res = run(args, o);
        EXPECT_EQ(res.status, 0) << res.err;
        std::string log = read_file(dir / "strace.log");
        std::string seen;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            // Calls only, whatever the spacing before the result.
            size_t eq = line.rfind(") ");
            // strace pads the space before the result, so it is cut down to one blank. In
            // "mkdirat(3, "new", 0755)   = -1 EEXIST (File exists)" the last ") " is the one
            // closing the call, because the final parenthesis has no space after it.
            if (eq != std::string::npos) {
                size_t result = line.find("= ", eq);
                line = line.substr(0, eq + 1) + " " + line.substr(result);
            }
            seen += line + "\n";
        }
        EXPECT_EQ(seen, r.seen) << r.args[1];
    }
    EXPECT_EQ(read_file(dir / "a/b/f"), "content\n");
}

// A locale found through a relative LOCPATH is the one beside the starting
// directory, though the walk has entered others before the first line is
// printed, and it stays in force for the rest of the run.
TEST_F(dirs, a_relative_locale_path_is_taken_from_the_starting_directory)
{
    SKIP_UNLESS(prerequisite::localedef);
    make_dir(dir / "loc");
    // A copy, so that deploy below still runs with in_dir unchanged.
    run_options localedef = in_dir;
    localedef.program = find_program("localedef");
    localedef.argv0 = "localedef";
    run_result made = run({"-i", "C", "-f", "UTF-8", "loc/zz_ZZ.UTF-8"}, localedef);
    ASSERT_EQ(made.status, 0) << made.err;
    make_dir(dir / "x");
    make_dir(dir / "p");
    struct row {
        const char *locpath;
        std::vector<std::string> args;
        const char *out;
    };
    // The curly quotes are the evidence: had the locale not been found, the names would stand in
    // ASCII quotes. x and p exist beforehand, so they are passed before the first message. The
    // second row puts the relative entry after an absolute one that leads nowhere.
    const row rows[] = {
        {"loc", {"-d", "-v", "x/y/z"},
         "deploy: creating directory \u2018x/y\u2019\n"
         "deploy: creating directory \u2018x/y/z\u2019\n"},
        {"/nonexistent:loc", {"-D", "-v", "src", "p/q/r"},
         "deploy: creating directory \u2018p/q\u2019\n"
         "\u2018src\u2019 -> \u2018p/q/r\u2019\n"},
    };
    for (const row &r : rows) {
        run_result res = deploy(r.args, {{"LOCPATH", r.locpath}, {"LC_ALL", "zz_ZZ.UTF-8"}});
        EXPECT_EQ(res.status, 0) << r.args[0];
        EXPECT_EQ(res.err, "") << r.args[0];
        EXPECT_EQ(res.out, r.out) << r.args[0];
    }
}

TEST_F(dirs, d_finishes_a_directory_its_owner_may_neither_read_nor_search)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    // Only an unprivileged user is kept out of such a directory.
    make_dir(dir / "w", 0777);
    in_dir.cwd = dir / "w";
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    struct row {
        const char *mode, *operand;
        mode_t final_mode;
        const char *out;
    };
    // None of these modes gives the owner read or search permission, so the directory cannot be
    // opened by its owner once it has its final mode. The exact mode is still required, also below
    // a newly made ancestor.
    const row rows[] = {
        {"200", "d200", 0200, "deploy: creating directory 'd200'\n"},
        {"020", "d020", 0020, "deploy: creating directory 'd020'\n"},
        {"002", "d002", 0002, "deploy: creating directory 'd002'\n"},
        {"200", "sub/d", 0200,
         "deploy: creating directory 'sub'\ndeploy: creating directory 'sub/d'\n"},
        // Made without the sticky bit's company, then given the whole mode.
        {"1002", "s1002", 01002, "deploy: creating directory 's1002'\n"},
    };
    for (const row &r : rows) {
        run_result res = deploy({"-d", "-v", "-m", r.mode, r.operand});
        EXPECT_EQ(res.status, 0) << r.operand;
        EXPECT_EQ(res.err, "") << r.operand;
        EXPECT_EQ(res.out, r.out) << r.operand;
        EXPECT_EQ(mode_of(dir / (std::string("w/") + r.operand)), r.final_mode) << r.operand;
        EXPECT_TRUE(S_ISDIR(lstat_of(dir / (std::string("w/") + r.operand)).st_mode)) << r.operand;
    }
}

TEST_F(dirs, D_creates_the_leading_directories_then_places_the_file)
{
    // The last component is the file, so only a, a/b and a/b/c are announced as directories. The
    // mode 644 goes to the file, and the directories keep 0755.
    run_result res = deploy({"-D", "-v", "-m", "644", "src", "a/b/c/file"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "deploy: creating directory 'a'\n"
                       "deploy: creating directory 'a/b'\n"
                       "deploy: creating directory 'a/b/c'\n"
                       "'src' -> 'a/b/c/file'\n");
    EXPECT_EQ(read_file(dir / "a/b/c/file"), "content\n");
    EXPECT_EQ(mode_of(dir / "a/b"), 0755u);
    EXPECT_EQ(mode_of(dir / "a/b/c/file"), 0644u);

    const std::string abs = dir / "x/y/file";
    res = deploy({"-D", (dir / "src"), abs});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(abs), "content\n");
}

TEST_F(dirs, D_names_the_destination_when_a_leading_directory_cannot_be_made)
{
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    write_file(dir / "plain", "x");
    run_result res = deploy({"-D", "src", "dangling/sub/file"});
    EXPECT_EQ(res.status, 1);
    // Only the beginning is compared, leaving the system's reason open. The message names the
    // whole destination, not the component that failed.
    EXPECT_EQ(res.err.rfind("deploy: cannot create directory dangling/sub/file: ", 0), 0u) << res.err;
    // The operand check examines the destination before -D acts.
    res = deploy({"-D", "src", "plain/sub/file"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: failed to access 'plain/sub/file': Not a directory\n");
    // The dangling link must not be followed to create the directory it points to.
    EXPECT_FALSE(exists(dir / "nowhere"));

    // Permission bits do not hold root back, so the 0555 directory below refuses a new entry only
    // to another user.
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    make_dir(dir / "locked", 0555);
    res = deploy({"-D", "src", "locked/sub/file"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot create directory locked/sub/file: Permission denied\n");
}

}  // namespace
