#include "run-program.h"

#include "error.h"
#include "signal-undo.h"
#include "unique-fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// In the child: the program, or its errno written to REPORT_FD and an exit.
[[noreturn]] void exec_child(const char *file, char *const argv[], int keep_fd, int report_fd)
{
    if (keep_fd < 0 || fcntl(keep_fd, F_SETFD, 0) == 0)
        execvp(file, argv);
    int err = errno;
    ssize_t ignored = write(report_fd, &err, sizeof err);
    (void) ignored;  // the parent then sees an exit of 127 and no errno
    _exit(127);
}

// Waits for PID; on a failure other than a lost child, stops it and waits
// again, so that it no longer works in anything that goes next.  -1 with
// errno when the first wait failed.
int wait_for(pid_t pid, int *status)
{
    int waited;
    while ((waited = waitpid(pid, status, 0)) < 0 && errno == EINTR)
        continue;
    if (waited >= 0 || errno == ECHILD)
        return waited;
    int err = errno;
    (void) kill(pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0 && errno == EINTR)
        continue;
    errno = err;
    return -1;
}

}  // namespace

program_result run_program(const char *file, char *const argv[], int keep_fd, const char *what)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error(0, errno, "fork system call failed");
        return {program_end::fork_failed};
    }
    // The report's end of this process: only read through.
    unique_fd report_end(report[0]);
    // A failed flush stays in the stream's error state, which the exit reports.
    (void) fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(file, argv, keep_fd, report[1]);
    int fork_errno = errno;
    // The child's end: nothing was written through it here.  Should it stay
    // open, the report is not waited for (it would never end); the program's
    // exit then tells all.
    bool report_ends = close(report[1]) == 0;
    if (pid < 0) {
        report_end.reset();
        error(0, fork_errno, "fork system call failed");
        return {program_end::fork_failed};
    }
    int note = undo_add({.kind = undo_kind::stop_child, .pid = pid});

    // The report end closes at the exec: nothing to read means it ran.
    int exec_errno = 0;
    ssize_t n = 0;
    while (report_ends && (n = read(report_end.get(), &exec_errno, sizeof exec_errno)) < 0
           && errno == EINTR)
        continue;
    report_end.reset();
    int status = 0;
    int waited = wait_for(pid, &status);
    int wait_errno = errno;
    undo_drop(note);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        error(0, exec_errno, "cannot run %s", file);
        return {program_end::exec_failed};
    }
    if (waited < 0) {
        error(0, wait_errno, "waiting for %s", what);
        return {program_end::wait_failed};
    }
    return {program_end::exited, status};
}

}  // namespace fieldkit
