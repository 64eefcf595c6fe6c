#include "full-write.h"
#include "open-safer.h"
#include "safe-read.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// This executable's own read and write stand in front of the C library's, so
// that a test can make the system refuse large counts or interrupt calls.
namespace {
struct fault_plan {
    bool active = false;
    int interruptions = 0;      // calls to fail with EINTR first
    size_t largest_count = 0;   // largest count passed on to the system
};
fault_plan faults;

// BUF is passed on untouched; for write it is only read, never written.
ssize_t faulty(long sysno, int fd, void *buf, size_t count)
{
    if (faults.active) {
        if (faults.interruptions > 0) {
            faults.interruptions--;
            errno = EINTR;
            return -1;
        }
        if (count > 2147475456) {
            errno = EINVAL;
            return -1;
        }
        faults.largest_count = std::max(faults.largest_count, count);
    }
    return syscall(sysno, fd, buf, count);
}
}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    return faulty(SYS_read, fd, buf, count);
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    return faulty(SYS_write, fd, const_cast<void *>(buf), count);
}

namespace fieldkit {
namespace {

using testing_support::scratch_dir;
using testing_support::write_file;

// Runs BODY in a child process and returns its exit status; BODY's result
// is the status, so descriptor games there cannot disturb the test runner.
int in_child(int (*body)(const char *), const char *arg)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(body(arg));
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(safe_read, reads_and_writes_through_a_pipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(safe_write(fds[1], "hello", 5), 5);
    char buf[16];
    EXPECT_EQ(safe_read(fds[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    close(fds[1]);
    EXPECT_EQ(safe_read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(safe_read(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(safe_read, lowers_a_count_that_the_system_refuses)
{
    scratch_dir dir;
    write_file(dir / "f", "12345");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The system writes only what the file holds, however large the count.
    char *buf = static_cast<char *>(malloc(64));
    faults = {true, 0, 0};
    ssize_t n = safe_read(fd, buf, size_t{1} << 40);
    faults.active = false;
    EXPECT_EQ(n, 5);
    EXPECT_EQ(faults.largest_count, SYS_BUFSIZE_MAX);
    EXPECT_EQ(std::string(buf, 5), "12345");
    free(buf);
    close(fd);
}

TEST(safe_read, retries_interrupted_calls)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    faults = {true, 3, 0};
    ssize_t written = safe_write(fds[1], "abc", 3);
    faults.interruptions = 2;
    char buf[8];
    ssize_t n = safe_read(fds[0], buf, sizeof buf);
    faults.active = false;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(fds[0]);
    close(fds[1]);
}

TEST(full_write, device_without_room_gives_enospc)
{
    SKIP_UNLESS(testing_support::prerequisite::dev_full);
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(full_write(fd, "abc", 3), 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(full_write(fd, "abc", 0), 0u);
    close(fd);
}

TEST(full_read, short_count_at_end_of_file_has_errno_0)
{
    scratch_dir dir;
    write_file(dir / "f", "abcdef");
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16];
    errno = EBADF;
    EXPECT_EQ(full_read(fd, buf, sizeof buf), 6u);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    close(fd);
}

TEST(full_read, collects_partial_transfers)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (char c = 'a'; c < 'a' + 8; c++) {
            if (write(fds[1], &c, 1) != 1)
                _exit(1);
            usleep(1000);
        }
        _exit(0);
    }
    close(fds[1]);
    char buf[8];
    EXPECT_EQ(full_read(fds[0], buf, sizeof buf), 8u);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    close(fds[0]);
    waitpid(pid, nullptr, 0);
}

int open_with_stdin_closed(const char *name)
{
    close(STDIN_FILENO);
    int fd = open_safer(name, O_RDONLY);
    if (fd < 0)
        return 2;
    if (fd <= STDERR_FILENO)
        return 3;
    // The descriptor given back must be the opened file.
    char c;
    if (read(fd, &c, 1) != 1 || c != 'x')
        return 4;
    int created = open_safer((std::string(name) + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    return created > STDERR_FILENO ? 0 : 5;
}

TEST(open_safer, never_returns_a_standard_descriptor)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    EXPECT_EQ(in_child(open_with_stdin_closed, (dir / "f").c_str()), 0);
    EXPECT_TRUE(testing_support::exists(dir / "f.new"));
    errno = 0;
    EXPECT_EQ(open_safer((dir / "missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

int opendir_with_standard_fds_closed(const char *name)
{
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    DIR *dp = opendir_safer(name);
    if (!dp)
        return 2;
    if (dirfd(dp) <= STDERR_FILENO)
        return 3;
    // The stream of the duplicate still reads the directory.
    int entries = 0;
    while (readdir(dp))
        entries++;
    closedir(dp);
    // The first stream's descriptor was released again.
    if (fcntl(STDIN_FILENO, F_GETFD) != -1)
        return 4;
    return entries == 3 ? 0 : 5;
}

TEST(opendir_safer, never_uses_a_standard_descriptor)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    EXPECT_EQ(in_child(opendir_with_standard_fds_closed, dir.path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(opendir_safer((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

int fd_safer_moves_standard_descriptors(const char *)
{
    close(STDIN_FILENO);
    int fd = open("/dev/null", O_RDONLY);
    if (fd != STDIN_FILENO)
        return 2;
    int moved = fd_safer(fd);
    if (moved <= STDERR_FILENO)
        return 3;
    if (fcntl(STDIN_FILENO, F_GETFD) != -1)
        return 4;  // the original is closed
    if (fd_safer(moved) != moved)
        return 5;  // a descriptor above 2 is kept as it is
    int dup = dup_safer(moved);
    return dup > STDERR_FILENO && dup != moved ? 0 : 6;
}

TEST(fd_safer, replaces_0_to_2_and_keeps_others)
{
    EXPECT_EQ(in_child(fd_safer_moves_standard_descriptors, nullptr), 0);
    errno = 0;
    EXPECT_EQ(fd_safer(-1), -1);
    EXPECT_EQ(dup_safer(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace fieldkit
