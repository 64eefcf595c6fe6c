/*
 * Checks how losses on the standard streams and on ordinary streams are detected and reported. The
 * functions that close a standard stream may end the process, so each of those cases passes a body
 * to run_in_child, which forks, points descriptors 0, 1 and 2 at scratch files or at a failing
 * output, runs the body and returns the exit status with the captured text. The parent alone makes
 * the assertions. The cases for a single stream need no child: they open their own files and look
 * at the return value and errno.
 */
#include "closein.h"
#include "closeout.h"
#include "error.h"
#include "yesno.h"

#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::read_file;
using testing_support::scratch_dir;
using testing_support::write_file;

// Where the child's standard output goes.
enum class out_target { file, dev_full, closed };

struct child_result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs BODY in a forked child named PROG, with standard input from the text
// INPUT, standard output per TARGET and standard error into a file, then
// exits normally so that exit handlers run.
child_result run_in_child(out_target target, const std::string &input,
                          const std::function<void()> &body)
{
    // Made before the fork so that both processes use the same paths. The child leaves by exit or
    // _exit, neither of which destroys automatic objects, so only the parent runs this destructor,
    // after reading the results.
    scratch_dir dir;
    write_file(dir / "in", input);
    // Text still buffered here would be copied into the child, whose exit would then write it to
    // the redirected output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open((dir / "in").c_str(), O_RDONLY);
        int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = -1;
        if (target == out_target::file)
            out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        else if (target == out_target::dev_full)
            out = open("/dev/full", O_WRONLY);
        // Status 125 marks a failed setup. With the closed target out stays -1 on purpose and is
        // not an error.
        if (in < 0 || err < 0 || (target != out_target::closed && out < 0))
            _exit(125);
        dup2(in, 0);
        dup2(err, 2);
        if (out >= 0)
            dup2(out, 1);
        else
            close(1);
        close(in);
        close(err);
        if (out >= 0)
            close(out);
        set_program_name("PROG");
        body();
        // exit, not _exit: handlers the body registered run now and may replace the status 0.
        exit(0);
    }
    child_result result;
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "fork or waitpid failed";
        return result;
    }
    // A child killed by SIGABRT, signal 6, gives 128 + 6 = 134.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.err = read_file(dir / "err");
    // The other targets never create the "out" file.
    if (target == out_target::file)
        result.out = read_file(dir / "out");
    return result;
}

TEST(close_stdout, full_device_gives_write_error_with_its_text)
{
    child_result r = run_in_child(out_target::dev_full, "", [] {
        // The line fits stdio's buffer, so the device first refuses it when close_stdout flushes.
        fputs("some output\n", stdout);
        close_stdout();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PROG: write error: No space left on device\n");
}

TEST(close_stdin, exit_handler_checks_standard_output)
{
    struct row {
        const char *name;
        out_target target;
        bool write_something;
        int status;
        const char *err;
    };
    // A closed descriptor counts as a failure only when there was something to write.
    const row rows[] = {
        {"clean output", out_target::file, true, 0, ""},
        {"full device", out_target::dev_full, true, 1,
         "PROG: write error: No space left on device\n"},
        {"closed and unused", out_target::closed, false, 0, ""},
        {"closed but written", out_target::closed, true, 1,
         "PROG: write error: Bad file descriptor\n"},
    };
    for (const row &r : rows) {
        const bool write_something = r.write_something;
        child_result c = run_in_child(r.target, "", [write_something] {
            atexit(close_stdin);
            if (write_something)
                fputs("verbose line\n", stdout);
        });
        EXPECT_EQ(c.status, r.status) << r.name;
        EXPECT_EQ(c.err, r.err) << r.name;
    }
}

TEST(close_stdin, runs_after_a_fatal_error)
{
    // error flushes standard output before it prints; the failed flush leaves
    // the error indicator set, and the exit handler reports the loss.
    child_result r = run_in_child(out_target::dev_full, "", [] {
        atexit(close_stdin);
        fputs("verbose line\n", stdout);
        error(3, 0, "fatal");
    });
    // The handler's status 1 replaces the 3 given to error. Its line has no error text because the
    // flush that failed came earlier.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PROG: fatal\nPROG: write error\n");

    r = run_in_child(out_target::file, "", [] {
        atexit(close_stdin);
        error(3, 0, "fatal");
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "PROG: fatal\n");
}

TEST(close_stdout, earlier_error_indicator_reports_a_loss_without_text)
{
    child_result r = run_in_child(out_target::file, "", [] {
        // Sets the indicator without a failed call, so there is no errno to explain the loss.
        fseterr(stdout);
        close_stdout();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PROG: write error\n");
}

TEST(close_stdout, broken_pipe_is_reported_unless_ignored)
{
    for (bool ignore : {false, true}) {
        child_result r = run_in_child(out_target::file, "", [ignore] {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(125);
            // By default SIGPIPE would kill the child, giving 128 + 13 = 141, before EPIPE could
            // be seen.
            signal(SIGPIPE, SIG_IGN);
            dup2(fds[1], 1);
            // The last read end must be gone before the flush, or the write would succeed.
            close(fds[0]);
            close(fds[1]);
            close_stdout_set_ignore_EPIPE(ignore);
            fputs("into a pipe nobody reads\n", stdout);
            close_stdout();
        });
        EXPECT_EQ(r.status, ignore ? 0 : 1);
        EXPECT_EQ(r.err, ignore ? "" : "PROG: write error: Broken pipe\n");
    }
}

TEST(close_stdin, unread_input_goes_back_to_a_seekable_file)
{
    // The child's exit status tells the shared file offset after the check.
    child_result r = run_in_child(out_target::file, "first\nsecond\n", [] {
        // The duplicate shares its offset with descriptor 0 and stays usable after that one is
        // closed. Reading fills the buffer with all 13 bytes, but the answer takes only "first\n",
        // so the offset must come back to 6.
        int shared = dup(0);
        atexit(close_stdin);
        yesno();
        close_stdin();
        _exit(static_cast<int>(lseek(shared, 0, SEEK_CUR)));
    });
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "");
}

TEST(close_stdin, failed_input_stream_gives_error_closing_file)
{
    child_result r = run_in_child(out_target::file, "", [] {
        getchar();
        fseterr(stdin);
        close_stdin();
        _exit(0);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "PROG: error closing file\n");
}

TEST(close_stream, ebadf_is_a_loss_only_with_pending_output)
{
    scratch_dir dir;
    for (bool pending : {false, true}) {
        FILE *f = fopen((dir / "f").c_str(), "w");
        ASSERT_TRUE(f);
        if (pending)
            fputs("pending", f);
        // Closing the descriptor behind the stream's back makes closing the stream fail with EBADF
        // in both rounds; only the pending text differs.
        close(fileno(f));
        errno = 0;
        EXPECT_EQ(close_stream(f), pending ? EOF : 0) << pending;
        if (pending) {
            EXPECT_EQ(errno, EBADF);
        }
    }

    FILE *f = fopen((dir / "g").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("data", f);
    EXPECT_EQ(close_stream(f), 0);
    EXPECT_EQ(read_file(dir / "g"), "data");
}

TEST(close_stream, earlier_error_is_a_loss_with_errno_cleared)
{
    scratch_dir dir;
    FILE *f = fopen((dir / "f").c_str(), "w");
    ASSERT_TRUE(f);
    fseterr(f);
    EXPECT_TRUE(ferror(f));
    // A stale value: the 0 expected below shows that close_stream clears errno when the error is
    // older than the close.
    errno = EIO;
    EXPECT_EQ(close_stream(f), EOF);
    EXPECT_EQ(errno, 0);
}

TEST(freadahead, counts_buffered_unread_bytes)
{
    scratch_dir dir;
    write_file(dir / "f", "abcdef");
    FILE *f = fopen((dir / "f").c_str(), "r+");
    ASSERT_TRUE(f);
    // No read has filled the buffer yet. The first fgetc loads six bytes and takes one, leaving 5;
    // the two push-backs make 6 and 7.
    EXPECT_EQ(freadahead(f), 0u);
    EXPECT_EQ(fgetc(f), 'a');
    EXPECT_EQ(freadahead(f), 5u);
    ASSERT_EQ(ungetc('a', f), 'a');
    EXPECT_EQ(freadahead(f), 6u);
    // Pushing back a byte other than the one read moves into a backup area.
    ASSERT_EQ(ungetc('z', f), 'z');
    EXPECT_EQ(freadahead(f), 7u);
    fclose(f);

    f = fopen((dir / "g").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("written", f);
    // Bytes waiting to be written are not read-ahead.
    EXPECT_EQ(freadahead(f), 0u);
    fclose(f);
}

}  // namespace
}  // namespace fieldkit
