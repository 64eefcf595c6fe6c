// What a placement in flight would have to take back if a fatal signal
// ended the run now.
//
// Each step that makes something aside (a temporary file, a private
// directory, an old file moved out of the destination's name) notes here,
// before or right after it acts, how to take it back; the note is dropped
// once the step is done with.  When the run gets SIGHUP, SIGINT, SIGQUIT,
// SIGTERM or SIGPIPE, the handler takes back every noted step, newest
// first, with async-signal-safe calls only, and then lets the signal end
// the process as it would have (status 128 + N).  The workers' notes are
// taken back before those of the main thread, which made what they work
// in.  A signal that was ignored when the program started stays ignored.
//
// Each note is a fixed record: a step whose names do not fit is not noted
// (its system call would refuse such a name anyway).  Nothing here reports.
//
// Run state: the notes are the process's, one stack for the placement in
// flight in each thread that places files (its slot), and the watch of the
// signals while workers place files.
#pragma once

#include <csignal>
#include <pthread.h>
#include <sys/types.h>

namespace fieldkit {

enum class undo_kind : unsigned char {
    // Removes A when it is the file DEV/INO (INO 0: whatever holds the name,
    // for a name that only this run makes).
    remove_file,
    // Renames A back to B, never over an existing file.
    rename_back,
    // Renames A back over B when B is the file DEV/INO (this run's new file),
    // else back to B only where B is free.
    rename_back_over,
    // Exchanges A and B again when B is the file DEV/INO (this run's new
    // file, which the exchange put there).
    exchange_back,
    // Removes this run's own entries (anything but a directory, of the
    // effective user) from the directory FD, the private directory that this
    // run made under the name A, and then the directory while A names it.
    remove_dir,
    // Kills and waits for the child PID, which works inside a private
    // directory noted before it.
    stop_child,
};

// A is relative to DIR_FD; B to B_DIR_FD, or to DIR_FD when that is -1.
struct undo_note {
    undo_kind kind;
    int dir_fd = -1;
    const char *a = "";
    const char *b = "";
    int b_dir_fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    pid_t pid = 0;
};

// Every thread that places files has notes of its own: the main thread's,
// and those of up to undo_slots - 1 workers.
inline constexpr int undo_slots = 65;

// Notes NOTE (its names are copied) for the calling thread and returns the
// number of its notes held before it: handing that number to undo_drop
// drops this note and every later one.
int undo_add(const undo_note &note);
// Drops the calling thread's notes from DEPTH up (DEPTH as undo_add
// returned it).
void undo_drop(int depth);
// The number of notes the calling thread holds.
int undo_depth();
// A worker thread takes its notes to slot SLOT (1 to undo_slots - 1); the
// main thread has slot 0.
void undo_use_slot(int slot);

// While workers place files, the fatal signals are taken by a thread of
// their own rather than by the handler: on one, every worker stops at its
// next note (it has noted what it was making), the notes of all threads
// are taken back, and the process dies of the signal.  start() blocks the
// signals in the calling thread (workers started afterwards inherit that)
// and starts the watching thread; stop() ends it and puts the mask back, so
// that a signal that came meanwhile reaches the handler.
struct signal_watch {
    bool start(int n_workers);
    void stop();

    sigset_t saved_mask;
    int signals_fd = -1;
    int done_fd = -1;
    pthread_t thread {};
    bool running = false;
    bool mask_saved = false;
};

// Installs the handler for the fatal signals.  Called once, at start.  A
// forked child starts with no notes.
void install_signal_undo();

// Blocks the fatal signals in the calling thread while it lives, then puts
// the mask back: a thread started meanwhile inherits the blocked mask, and so
// leaves those signals to the thread whose notes the handler takes back.
struct fatal_signals_blocked {
    sigset_t saved;
    fatal_signals_blocked();
    ~fatal_signals_blocked();
    fatal_signals_blocked(const fatal_signals_blocked &) = delete;
    fatal_signals_blocked &operator=(const fatal_signals_blocked &) = delete;
};

// Takes back every note as the handler would, without dying, and drops
// them: for tests of the notes themselves.
void undo_all_now();

}  // namespace fieldkit
