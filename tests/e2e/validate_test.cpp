// --validate: each finished copy is checked by a command before it
// replaces anything, by its name inside the run's private directory; a
// copy that fails the check changes nothing and leaves nothing behind.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Tests start with src and an empty directory d, and name both relative to the scratch directory,
// which is why expected messages say 'd/a' and not a full path.
struct validate : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "new content\n");
        make_dir(dir / "d");
    }

    // The destination d/a with an old file and a simple and a numbered backup.
    void old_files()
    {
        // Rows of a table share one directory, so whatever an earlier run left in d goes first. A
        // leftover a.~2~ would push the next numbered backup to a.~3~.
        for (const std::string &n : list_dir(dir / "d"))
            remove_tree(dir / ("d/" + n));
        // Mode 0640 differs from the 0755 that a replaced file is expected to have, so a
        // destination that kept its old mode is noticed.
        write_file(dir / "d/a", "old\n", 0640);
        write_file(dir / "d/a~", "simple backup\n", 0600);
        write_file(dir / "d/a.~1~", "numbered backup\n", 0600);
    }
};

TEST_F(validate, a_copy_that_passes_goes_in_and_one_that_fails_changes_nothing)
{
    // One checker command with the exit status and the exact standard error expected from the run.
    struct row {
        const char *what;
        const char *command;
        int status;
        const char *err;
    };
    // The copy is not empty, so "test -s" accepts it and "test ! -s" refuses it. In the third row
    // $$ is the shell's own process id, so the shell dies by a signal instead of exiting with a
    // status.
    const row rows[] = {
        {"passes", "test -s %s", 0, ""},
        {"fails", "test ! -s %s", 1, "deploy: validation of 'd/a' failed with exit status 1\n"},
        {"is killed", "kill -9 $$", 1, "deploy: validation of 'd/a' terminated abnormally\n"},
        {"is not found", "no-such-checker-q7z %s", 1,
         "sh: 1: no-such-checker-q7z: not found\n"
         "deploy: validation of 'd/a' failed with exit status 127\n"},
    };
    // The first choice gives no backup option at all. The others show that a refused copy has not
    // already moved the old file to a backup name.
    const std::vector<std::string> backups[] = {
        {}, {"--backup=simple"}, {"--backup=numbered"}, {"--backup=existing"}};
    for (const row &r : rows) {
        for (const std::vector<std::string> &backup : backups) {
            SCOPED_TRACE(std::string(r.what) + " " + ::testing::PrintToString(backup));
            old_files();
            // Taken after old_files(), which makes the files anew: the comparison includes inode
            // numbers and times, so an earlier snapshot would never match.
            const std::vector<entry_state> before = state_of(dir / "d");
            std::vector<std::string> args = backup;
            args.insert(args.end(), {"-v", std::string("--validate=") + r.command, "src", "d/a"});
            run_result res = deploy(args);
            EXPECT_EQ(res.status, r.status);
            // The shell's own wording of a command it cannot find may vary.
            if (std::string(r.what) == "is not found") {
                EXPECT_NE(res.err.find("deploy: validation of 'd/a' failed with exit status 127\n"),
                          std::string::npos)
                    << res.err;
            } else {
                EXPECT_EQ(res.err, r.err);
            }
            // Holds for both outcomes: the private directory has to be gone after a success as
            // well as after a refusal.
            EXPECT_TRUE(temporaries_in(dir / "d").empty());
            if (r.status != 0) {
                // Compares inode, mode, size, time and content, so putting back an identical new
                // file would not pass for leaving d/a alone.
                EXPECT_EQ(state_of(dir / "d"), before);
                continue;
            }
            EXPECT_EQ(read_file(dir / "d/a"), "new content\n");
            EXPECT_EQ(mode_of(dir / "d/a"), 0755u);
        }
    }
}

TEST_F(validate, the_verbose_line_is_the_usual_one)
{
    old_files();
    run_result res = deploy({"-v", "--backup=numbered", "--validate=true", "src", "d/a"});
    // old_files() left a.~1~, so the next numbered backup is a.~2~ and holds the old content.
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "'src' -> 'd/a' (backup: 'd/a.~2~')\n");
    EXPECT_EQ(read_file(dir / "d/a.~2~"), "old\n");
}

// A checker that looks at permissions, as visudo does, sees the final ones.
TEST_F(validate, the_checker_sees_the_final_mode_owner_and_group)
{
    // stat's %a prints no leading zero, so -m 0640 is expected back as "640", followed by the user
    // and group numbers.
    std::vector<std::string> args = {"-m", "0640"};
    std::string want = "640";
    // Root asks for an owner other than itself, so a checker run before the change of owner would
    // record the wrong numbers. Other users can only expect their own.
    if (running_as_root()) {
        args.insert(args.end(), {"-o", "nobody", "-g", std::to_string(nobody_gid)});
        want += " " + std::to_string(nobody_uid) + " " + std::to_string(nobody_gid);
    } else {
        want += " " + std::to_string(geteuid()) + " " + std::to_string(getegid());
    }
    // The script writes "seen" next to itself, found through $0, and not next to the copy it is
    // given, whose directory is temporary.
    write_file(dir / "check.sh",
               "#!/bin/sh\nstat -c '%a %u %g' \"$1\" > \"$(dirname \"$0\")/seen\"\n", 0755);
    args.insert(args.end(), {"--validate=./check.sh", "src", "d/a"});
    run_result res = deploy(args);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "seen"), want + "\n");
    EXPECT_EQ(read_file(dir / "d/a"), "new content\n");
}

// The name is quoted for the shell, whatever it holds; %% is a percent sign.
TEST_F(validate, the_name_reaches_the_command_as_one_word)
{
    // Each argument is followed by a bar and each call ends a line. A name split at its blank
    // would be recorded as "a|b|" instead of "a b|".
    write_file(dir / "record.sh",
               "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/words\"\necho >> "
               "\"$(dirname \"$0\")/words\"\n",
               0755);
    make_dir(dir / "-dir");
    struct row {
        const char *command;
        const char *dest;
        const char *words;
    };
    // Without %s the name is added as the last word; with two, both are replaced, while %d passes
    // through unchanged. A destination that begins with a dash reaches the command with "./" in
    // front, so the command cannot take it for an option.
    const row rows[] = {
        {"./record.sh %s", "d/a b", "d/.deploy-XXXXXX/a b|\n"},
        {"./record.sh %s", "d/it's", "d/.deploy-XXXXXX/it's|\n"},
        {"./record.sh %s", "d/$(touch pwned)", "d/.deploy-XXXXXX/$(touch pwned)|\n"},
        {"./record.sh %s", "d/-x", "d/.deploy-XXXXXX/-x|\n"},
        {"./record.sh %s", "-dir/a", "./-dir/.deploy-XXXXXX/a|\n"},
        {"./record.sh", "d/c", "d/.deploy-XXXXXX/c|\n"},
        {"./record.sh 100%% %s %s", "d/e", "100%|d/.deploy-XXXXXX/e|d/.deploy-XXXXXX/e|\n"},
        {"./record.sh %d %s", "d/f", "%d|d/.deploy-XXXXXX/f|\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dest);
        // record.sh appends, so the words of the previous row have to go first.
        unlink((dir / "words").c_str());
        // The "--" ends the options; without it the destination -dir/a would be read as one.
        run_result res =
            deploy({std::string("--validate=") + r.command, "--", "src", r.dest});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(private_names_as_x(read_file(dir / "words")), r.words);
        EXPECT_EQ(read_file(dir / r.dest), "new content\n");
    }
    // Had a shell expanded $(touch pwned), the file would have appeared in the command's working
    // directory; both likely places are looked at.
    EXPECT_FALSE(exists(dir / "pwned"));
    EXPECT_FALSE(exists(dir / "d/pwned"));
}

TEST_F(validate, a_failure_in_the_middle_leaves_the_other_operands_alone)
{
    write_file(dir / "a", "content of a\n");
    write_file(dir / "b", "content of b\n");
    write_file(dir / "c", "content of c\n");
    write_file(dir / "d/b", "old b\n");
    // The copy has the destination's own last name inside the private directory, so basename gives
    // a, b and c in turn and the test fails for b alone.
    run_result res = deploy(
        {"-v", "--validate=test \"$(basename %s)\" != b", "a", "b", "c", "d"});
    EXPECT_EQ(res.status, 1);
    // The line for b is printed although its copy is refused, and c is still handled after the
    // failure.
    EXPECT_EQ(res.out, "'a' -> 'd/a'\n'b' -> 'd/b'\n'c' -> 'd/c'\n");
    EXPECT_EQ(res.err, "deploy: validation of 'd/b' failed with exit status 1\n");
    EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");
    EXPECT_EQ(read_file(dir / "d/b"), "old b\n");
    EXPECT_EQ(read_file(dir / "d/c"), "content of c\n");
    EXPECT_EQ(list_dir(dir / "d"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(validate, compare_first_a_destination_that_needs_no_copy_is_not_checked)
{
    // Content and mode already equal what the run would install. As "false" refuses every copy,
    // status 0 shows that the command was not run.
    write_file(dir / "d/a", "new content\n", 0644);
    const std::vector<entry_state> before = state_of(dir / "d");
    run_result res = deploy({"-C", "-m", "644", "--validate=false", "src", "d/a"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(state_of(dir / "d"), before);
}

TEST_F(validate, with_strip_the_stripped_copy_is_checked)
{
    write_file(dir / "strip.sh", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
    for (const char *command : {"grep -q stripped %s", "false"}) {
        SCOPED_TRACE(command);
        old_files();
        const std::vector<entry_state> before = state_of(dir / "d");
        run_result res = deploy({"-s", "--strip-program=./strip.sh", "-b",
                                 std::string("--validate=") + command, "src", "d/a"});
        EXPECT_TRUE(temporaries_in(dir / "d").empty());
        if (std::string(command) == "false") {
            EXPECT_EQ(res.status, 1);
            EXPECT_EQ(state_of(dir / "d"), before);
        } else {
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(read_file(dir / "d/a"), "new content\nstripped\n");
            // Plain -b chose a numbered name because a.~1~ exists, although a simple backup a~ is
            // there too.
            EXPECT_EQ(read_file(dir / "d/a.~2~"), "old\n");
        }
    }
}

TEST_F(validate, not_with_directories)
{
    run_result res = deploy({"-d", "--validate=true", "x"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: the --validate option may not be used when deploying a directory\n");
    // The refusal comes before any directory is made.
    EXPECT_FALSE(exists(dir / "x"));
}

// A fatal signal while the command runs takes everything back.
TEST_F(validate, a_signal_while_checking_takes_the_copy_back)
{
    old_files();
    const std::vector<entry_state> before = state_of(dir / "d");
    // Creating "checking" tells the test that the command has started. The exec keeps the sleep in
    // the same process instead of a child of the script.
    write_file(dir / "slow.sh", "#!/bin/sh\n: > \"$(dirname \"$0\")/checking\"\nexec sleep 30\n",
               0755);
    run_options o = in_dir;
    // run() calls this in the test's process once the program has been forked. The signal is sent
    // even when the deadline passes, so a checker that never starts ends in a failed expectation
    // and not in a hang.
    o.while_running = [&](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!exists(dir / "checking") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        kill(pid, SIGTERM);
    };
    run_result res = run({"-b", "--validate=exec ./slow.sh", "src", "d/a"}, o);
    // SIGTERM is 15, so 143 is expected. run() gives this number both for a program killed by the
    // signal and for one that exits with 143.
    EXPECT_EQ(res.status, 128 + SIGTERM);
    EXPECT_EQ(state_of(dir / "d"), before);
}

// A real checker of configuration files: visudo on a sudoers file.
TEST_F(validate, visudo_lets_a_good_sudoers_file_in_and_keeps_a_broken_one_out)
{
    SKIP_UNLESS(prerequisite::visudo);
    std::string visudo = find_program("visudo");
    if (visudo.empty())
        visudo = "/usr/sbin/visudo";
    write_file(dir / "good", "root ALL=(ALL:ALL) ALL\n", 0440);
    // The closing parenthesis is missing, which makes this a syntax error.
    write_file(dir / "broken", "root ALL=(ALL:ALL\n", 0440);
    write_file(dir / "d/sudoers", "Defaults env_reset\n", 0440);
    const std::string command = "--validate=" + visudo + " -cf %s";
    // The broken file goes first, while the old destination is still there to be kept; the good
    // one then replaces it.
    run_result res = deploy({"-m", "0440", command, "broken", "d/sudoers"});
    EXPECT_EQ(res.status, 1);
    // Searched for and not compared whole, because visudo may add messages of its own.
    EXPECT_NE(res.err.find("deploy: validation of 'd/sudoers' failed with exit status 1\n"),
              std::string::npos)
        << res.err;
    EXPECT_EQ(read_file(dir / "d/sudoers"), "Defaults env_reset\n");
    res = deploy({"-m", "0440", command, "good", "d/sudoers"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "d/sudoers"), "root ALL=(ALL:ALL) ALL\n");
    EXPECT_EQ(mode_of(dir / "d/sudoers"), 0440u);
    EXPECT_TRUE(temporaries_in(dir / "d").empty());
}

}  // namespace
