// Owner and group texts, and the strip step, through the program.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

struct owner_strip : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "content of a\n");
    }
    void script(const std::string &name, const std::string &body)
    {
        write_file(dir / name, "#!/bin/sh\n" + body, 0755);
    }
};

TEST_F(owner_strip, texts_that_are_neither_names_nor_ids_end_the_run)
{
    struct row { const char *text; };
    const row rows[] = {{"no_such_user_q7z"}, {"-5"}, {"4294967296"}, {"abc"}, {""}};
    for (const row &r : rows) {
        run_result res = deploy({"-o", r.text, "a", "b"});
        EXPECT_EQ(res.status, 1) << r.text;
        EXPECT_EQ(res.err, std::string("deploy: invalid user '") + r.text + "'\n");
        res = deploy({"-g", r.text, "a", "b"});
        EXPECT_EQ(res.status, 1) << r.text;
        EXPECT_EQ(res.err, std::string("deploy: invalid group '") + r.text + "'\n");
        EXPECT_FALSE(exists(dir / "b"));
    }
}

TEST_F(owner_strip, numbers_and_names_resolve_to_ids)
{
    SKIP_UNLESS(prerequisite::root);
    struct row { const char *text; unsigned id; };
    const row rows[] = {{"0", 0}, {"root", 0}, {"12abc", 12}, {"0x1F", 31}, {"010", 8},
                        {"+7", 7}, {" 9", 9}, {"65534", 65534}};
    for (const row &r : rows) {
        remove_tree(dir / "b");
        run_result res = deploy({"-o", r.text, "-g", r.text, "a", "b"});
        EXPECT_EQ(res.status, 0) << r.text << res.err;
        struct stat st = lstat_of(dir / "b");
        EXPECT_EQ(st.st_uid, r.id) << r.text;
        EXPECT_EQ(st.st_gid, r.id) << r.text;
    }
    // The largest ID means "leave it": the copy keeps the process's IDs.
    remove_tree(dir / "b");
    run_result res = deploy({"-o", "4294967295", "-g", "4294967295", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(lstat_of(dir / "b").st_uid, 0u);
}

// A placement that fails leaves nothing of its own: no file that is the
// copy with the wrong owner.
TEST_F(owner_strip, an_owner_the_process_may_not_give_leaves_no_copy)
{
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
        ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
        ASSERT_EQ(chown((dir / "a").c_str(), nobody_uid, nobody_gid), 0);
    }
    run_result res = deploy({"-o", "0", "a", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot change ownership of 'b': Operation not permitted\n");
    EXPECT_FALSE(exists(dir / "b"));
}

TEST_F(owner_strip, strip_runs_on_the_placed_copy)
{
    script("strip.sh", "printf '%s\\n' \"$#:$1\" >> \"$(dirname \"$0\")/args\"\necho stripped >> \"$1\"\n");
    write_file(dir / "-x", "dash\n");
    run_result res = deploy({"-s", "--strip-program=./strip.sh", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "b"), "content of a\nstripped\n");
    EXPECT_EQ(mode_of(dir / "b"), 0755u);
    // The program gets the copy inside a private directory beside the
    // destination, by its real name where no other user may change the
    // directories on the way (here), so a name that looks like an option
    // never reaches it as one.
    res = deploy({"-s", "--strip-program=./strip.sh", "a", "--", "-y"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "-y"), "content of a\nstripped\n");
    std::string args = read_file(dir / "args");
    EXPECT_EQ(private_names_as_x(args), "1:.deploy-XXXXXX/b\n1:.deploy-XXXXXX/-y\n") << args;
}

TEST_F(owner_strip, the_last_strip_program_given_is_run)
{
    // Under the sanitizer build an earlier copy left behind ends the run
    // with a leak report.
    script("strip.sh", "echo stripped >> \"$1\"\n");
    run_result res = deploy({"-s", "--strip-program=./no-such-strip", "--strip-program", "./strip.sh",
                             "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(read_file(dir / "b"), "content of a\nstripped\n");
}

TEST_F(owner_strip, times_are_applied_again_after_strip)
{
    script("strip.sh", "echo stripped >> \"$1\"\n");
    struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
    run_result res = deploy({"-p", "-s", "--strip-program=./strip.sh", "a", "b"});
    EXPECT_EQ(res.status, 0) << res.err;
    struct stat st = lstat_of(dir / "b");
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
}

TEST_F(owner_strip, a_failing_strip_removes_the_copy_and_the_run_goes_on)
{
    script("fail.sh", "exit 1\n");
    script("killed.sh", "kill -9 $$\n");
    write_file(dir / "c", "content of c\n");
    make_dir(dir / "d");
    for (const char *program : {"./fail.sh", "./killed.sh"}) {
        run_result res = deploy({"-s", std::string("--strip-program=") + program, "a", "c", "d"});
        EXPECT_EQ(res.status, 1) << program;
        EXPECT_EQ(res.err, "deploy: strip process terminated abnormally\n"
                           "deploy: strip process terminated abnormally\n");
        EXPECT_TRUE(list_dir(dir / "d").empty()) << program;
    }
    run_result res = deploy({"-v", "-s", "--strip-program=./no-such-strip", "a", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "'a' -> 'b'\n");
    EXPECT_EQ(res.err, "deploy: cannot run ./no-such-strip: No such file or directory\n"
                       "deploy: strip process terminated abnormally\n");
    EXPECT_FALSE(exists(dir / "b"));
}

// Into one stream, the verbose line of the copy comes before what the strip
// child says, whether the stream is a pipe or a file.
TEST_F(owner_strip, what_was_printed_comes_before_what_the_strip_child_says)
{
    in_dir.stderr_to_stdout = true;
    const std::string expected = "'a' -> 'b'\n"
                                 "deploy: cannot run ./no-such-strip: No such file or directory\n"
                                 "deploy: strip process terminated abnormally\n";
    run_result res = deploy({"-v", "-s", "--strip-program=./no-such-strip", "a", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, expected);
    in_dir.stdout_path = dir / "out";
    res = deploy({"-v", "-s", "--strip-program=./no-such-strip", "a", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(read_file(dir / "out"), expected);
}

}  // namespace
