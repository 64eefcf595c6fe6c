#include "run-program.h"

#include "error.h"
#include "output.h"
#include "signal-undo.h"
#include "unique-fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// The pipes that take what the program prints, where the thread collects
// what it prints (a placement beside others): [0] the program's standard
// output, [1] its standard error; -1 where it prints to the run's own.
struct program_output {
    int read[2] = {-1, -1};
    int write[2] = {-1, -1};
};

bool open_output_pipes(program_output *o)
{
    for (int i = 0; i < 2; i++) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return false;
        o->read[i] = ends[0];
        o->write[i] = ends[1];
    }
    return true;
}

// Reads what the program prints until it has closed both pipes, into the
// thread's record, in the order it comes.
void collect_program_output(program_output *o)
{
    struct pollfd fds[2] = {{o->read[0], POLLIN, 0}, {o->read[1], POLLIN, 0}};
    int open_pipes = 2;
    char buf[4096];
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                out_collect(i + 1, buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                open_pipes--;
            }
        }
    }
}

// In the child: the program, or its errno written to REPORT_FD and an exit.
// OUTPUT's pipes, where there are any, become its standard output and error.
[[noreturn]] void exec_child(const char *file, char *const argv[], int keep_fd, int report_fd,
                             const program_output &output)
{
    bool streams = output.write[0] < 0
                   || (dup2(output.write[0], STDOUT_FILENO) >= 0
                       && dup2(output.write[1], STDERR_FILENO) >= 0);
    if (streams && (keep_fd < 0 || fcntl(keep_fd, F_SETFD, 0) == 0))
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
    program_output output;
    if (collecting_output() && !open_output_pipes(&output)) {
        int err = errno;
        for (int fd : {output.read[0], output.read[1], output.write[0], output.write[1], report[1]})
            unique_fd unused(fd);
        error(0, err, "fork system call failed");
        return {program_end::fork_failed};
    }
    unique_fd output_read[2] = {unique_fd(output.read[0]), unique_fd(output.read[1])};
    // A failed flush stays in the stream's error state, which the exit reports.
    (void) fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        exec_child(file, argv, keep_fd, report[1], output);
    int fork_errno = errno;
    // The program's ends of its output pipes: this process writes nothing.
    for (int fd : output.write)
        unique_fd unused(fd);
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
    if (output.read[0] >= 0)
        collect_program_output(&output);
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
