/*
 * Tests the diagnostic functions by comparing the exact bytes they write and, for nonzero
 * statuses, the exit code of a child process. The program name, the message counter, the
 * one-per-line switch and the prefix hook are globals shared by the tests. Each test that depends
 * on the program name therefore sets it first, and the tests that change the switch or the hook
 * put it back.
 */
#include "error.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fieldkit {
namespace {

TEST(set_program_name, keeps_the_whole_name_unless_under_libs)
{
    struct row { const char *argv0, *name; };
    // The directory is dropped only when it ends in "/.libs/", and a leading "lt-" goes with it.
    // The last row has no slash before ".libs", so it stays whole.
    const row rows[] = {
        {"deploy", "deploy"},
        {"./deploy", "./deploy"},
        {"/usr/bin/deploy", "/usr/bin/deploy"},
        {"build/.libs/lt-deploy", "deploy"},
        {"x/.libs/other", "other"},
        {".libs/lt-deploy", ".libs/lt-deploy"},
    };
    for (const row &r : rows) {
        set_program_name(r.argv0);
        EXPECT_STREQ(program_name, r.name) << r.argv0;
    }
}

TEST(set_program_name_death, null_argv0_aborts_with_a_message)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression, so the brackets and the full stop are escaped to match
    // literally.
    EXPECT_DEATH(set_program_name(nullptr),
                 "^A NULL argv\\[0\\] was passed through an exec system call\\.\n$");
}

struct diagnostic_row {
    int errnum;
    const char *message;
    const char *expected;
};

// An errnum of 0 adds no error text. 99999 is no known error number and gets the fallback text.
const diagnostic_row diagnostic_rows[] = {
    {0, "text", "PROG: text\n"},
    {ENOENT, "cannot stat 'x'", "PROG: cannot stat 'x': No such file or directory\n"},
    {ENOSPC, "write error", "PROG: write error: No space left on device\n"},
    {99999, "odd", "PROG: odd: Unknown system error\n"},
};

TEST(error, prints_prefix_message_and_error_text)
{
    set_program_name("PROG");
    for (const diagnostic_row &r : diagnostic_rows) {
        // The counter keeps its value from one test to the next, so only the increase can be
        // checked.
        unsigned int count = error_message_count;
        testing::internal::CaptureStderr();
        // With errno cleared, the expected text can come only from the errnum argument.
        errno = 0;
        error(0, r.errnum, "%s", r.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected);
        EXPECT_EQ(error_message_count.load(), count + 1);
    }
}

TEST(error_at_line, adds_file_and_line_or_a_space)
{
    set_program_name("PROG");
    struct row { const char *file; unsigned int line; int errnum; const char *expected; };
    const row rows[] = {
        {"input.txt", 12, 0, "PROG:input.txt:12: msg\n"},
        {"input.txt", 120, EACCES, "PROG:input.txt:120: msg: Permission denied\n"},
        {nullptr, 7, 0, "PROG: msg\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        error_at_line(0, r.errnum, r.file, r.line, "%s", "msg");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.expected);
    }
}

TEST(error_at_line, one_per_line_skips_a_repeated_position)
{
    set_program_name("PROG");
    error_one_per_line = 1;
    // Two strings with equal text at different addresses: the repeat is recognised only if file
    // names are compared by content, not by pointer.
    std::string file_a = "a.c", same_text = "a.c";
    testing::internal::CaptureStderr();
    error_at_line(0, 0, file_a.c_str(), 3, "first");
    error_at_line(0, 0, same_text.c_str(), 3, "repeat");
    error_at_line(0, 0, file_a.c_str(), 4, "next line");
    error_at_line(0, 0, "b.c", 4, "other file");
    error_at_line(0, 0, nullptr, 4, "no file");
    error_at_line(0, 0, nullptr, 4, "no file again");
    std::string err = testing::internal::GetCapturedStderr();
    // Reset before the check, so that later tests print repeated positions again.
    error_one_per_line = 0;
    EXPECT_EQ(err, "PROG:a.c:3: first\nPROG:a.c:4: next line\nPROG:b.c:4: other file\n"
                   "PROG: no file\n");
}

void hook_prefix()
{
    fputs("HOOK>", stderr);
}

TEST(error, progname_hook_replaces_the_prefix)
{
    // The hook supplies the whole prefix: neither the program name nor the usual colon and space
    // is added after "HOOK>".
    error_print_progname = hook_prefix;
    testing::internal::CaptureStderr();
    error(0, 0, "%s", "one");
    error_at_line(0, 0, "f", 1, "%s", "two");
    std::string err = testing::internal::GetCapturedStderr();
    error_print_progname = nullptr;
    EXPECT_EQ(err, "HOOK>one\nHOOK>f:1: two\n");
}

TEST(prog_fprintf, prefixes_and_ends_the_line_without_counting)
{
    set_program_name("PROG");
    unsigned int count = error_message_count;
    testing::internal::CaptureStdout();
    prog_fprintf(stdout, "creating directory %s", "'d'");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PROG: creating directory 'd'\n");
    // Progress lines like this one are not errors, so the error counter must stay as it was.
    EXPECT_EQ(error_message_count, count);
}

TEST(error_death, nonzero_status_exits_after_printing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_program_name("PROG");
    // A nonzero status ends the process, so the call runs in a child whose exit code and standard
    // error are matched.
    EXPECT_EXIT(error(1, EACCES, "cannot open %s", "'f'"), testing::ExitedWithCode(1),
                "^PROG: cannot open 'f': Permission denied\n$");
    EXPECT_EXIT(error(4, 0, "%s", "bad"), testing::ExitedWithCode(4), "^PROG: bad\n$");
}

// Full buffering holds "verbose line" in memory until something flushes it. If error() did not
// flush standard output before writing, the text would come out only at exit, after the
// diagnostic, and the pattern would not match.
TEST(error_death, standard_output_comes_out_first)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_program_name("PROG");
    // Both streams share descriptor 2, so the order of the bytes shows the flush.
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
            fputs("verbose line\n", stdout);
            error(1, 0, "%s", "diagnostic");
        },
        testing::ExitedWithCode(1), "^verbose line\nPROG: diagnostic\n$");
}

TEST(error_death, closed_standard_output_still_prints)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    set_program_name("PROG");
    // The descriptor is closed only in the child, so the test process keeps its standard output.
    // The diagnostic and the status 2 must come through even though standard output cannot be
    // written.
    EXPECT_EXIT(
        {
            close(STDOUT_FILENO);
            error(2, EBADF, "%s", "still here");
        },
        testing::ExitedWithCode(2), "^PROG: still here: Bad file descriptor\n$");
}

}  // namespace
}  // namespace fieldkit
