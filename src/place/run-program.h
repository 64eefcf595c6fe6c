// Running a program on a copy that is being placed (the strip program, a
// validation command), and waiting for it.
//
// What was printed so far is flushed first, so it comes before anything the
// program prints.  In a thread that collects what it prints (a placement
// beside others), what the program prints goes into the same record
// instead, through pipes.  The child only makes system calls between the fork and
// the exec; a failed exec is told back to the parent, which reports it.  A
// fatal signal while the program runs stops it before the directory it
// works in is taken away.
#pragma once

namespace fieldkit {

enum class program_end {
    exited,       // it ran; STATUS says how it ended
    fork_failed,  // "fork system call failed" was reported
    exec_failed,  // "cannot run %s" was reported
    wait_failed,  // "waiting for %s" was reported (the program was stopped)
};

struct program_result {
    program_end end;
    int status = 0;  // the wait status, when it exited
};

// Runs FILE (looked up in PATH when it has no slash, as the shell does) with
// ARGV (null-terminated), keeping the descriptor KEEP_FD, or none for -1,
// open across the exec.  Messages name FILE unquoted, and WHAT in
// "waiting for %s".
program_result run_program(const char *file, char *const argv[], int keep_fd, const char *what);

}  // namespace fieldkit
