#include "signal-undo.h"

#include "unique-fd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace fieldkit {

namespace {

// A note as the handler reads it: names held in place, so nothing is
// allocated or freed while a signal may look at it.
struct held_note {
    undo_kind kind;
    int dir_fd;
    int b_dir_fd;
    dev_t dev;
    ino_t ino;
    int fd;
    pid_t pid;
    char a[PATH_MAX];
    char b[PATH_MAX];
};

// A placement notes at most a handful of steps at a time.
constexpr int max_notes = 8;

// The notes of one thread that places files: the main thread's, or a
// worker's.  Notes [0, depth) are complete: each is written whole before
// depth counts it.
struct note_slot {
    held_note notes[max_notes];
    // Zero as the array is static, with no initializer of its own: one
    // would run at start-up (a volatile member is never constant-
    // initialized) and touch a page of every slot in every run.
    volatile sig_atomic_t depth;
};
note_slot slots[undo_slots];
thread_local int my_slot = 0;

// Set when a fatal signal came while workers place files: each worker stops
// at its next note, before it makes anything more, and counts itself.
std::atomic<bool> stopping{false};
std::atomic<int> stopped{0};
std::atomic<int> workers{0};
// Set when the watch is to end.  The watching thread also looks at it every
// watch_tick_ms, so that it ends even where the write that wakes it failed.
std::atomic<bool> watch_done{false};
constexpr int watch_tick_ms = 100;

const int fatal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};

bool copy_name(char *to, const char *from)
{
    size_t n = strlen(from);
    if (n >= PATH_MAX)
        return false;
    memcpy(to, from, n + 1);
    return true;
}

bool is_file(int dir_fd, const char *name, dev_t dev, ino_t ino)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev
           && st.st_ino == ino;
}

// Removes every entry of the directory FD that is this run's own (anything
// but a directory, belonging to the effective user), reading it with the
// system call itself (readdir may allocate).
void empty_directory(int fd)
{
    alignas(8) char buf[4096];
    uid_t self = geteuid();
    {
        if (lseek(fd, 0, SEEK_SET) != 0)
            return;
        long n;
        while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
            for (long off = 0; off < n;) {
                struct linux_dirent64 {
                    ino64_t d_ino;
                    off64_t d_off;
                    unsigned short d_reclen;
                    unsigned char d_type;
                    char d_name[1];
                };
                auto *e = reinterpret_cast<linux_dirent64 *>(buf + off);
                off += e->d_reclen;
                const char *name = e->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)
                    && st.st_uid == self)
                    (void) unlinkat(fd, name, 0);
            }
        }
    }
}

void take_back(const held_note &n)
{
    int b_dir = n.b_dir_fd == -1 ? n.dir_fd : n.b_dir_fd;
    switch (n.kind) {
    case undo_kind::remove_file:
        if (n.ino == 0 || is_file(n.dir_fd, n.a, n.dev, n.ino))
            (void) unlinkat(n.dir_fd, n.a, 0);
        break;
    case undo_kind::rename_back:
        (void) renameat2(n.dir_fd, n.a, b_dir, n.b, RENAME_NOREPLACE);
        break;
    case undo_kind::rename_back_over:
        if (is_file(b_dir, n.b, n.dev, n.ino))
            (void) renameat(n.dir_fd, n.a, b_dir, n.b);
        else
            (void) renameat2(n.dir_fd, n.a, b_dir, n.b, RENAME_NOREPLACE);
        break;
    case undo_kind::exchange_back:
        if (is_file(b_dir, n.b, n.dev, n.ino))
            (void) renameat2(n.dir_fd, n.a, b_dir, n.b, RENAME_EXCHANGE);
        break;
    case undo_kind::remove_dir: {
        empty_directory(n.fd);
        struct stat own;
        if (fstat(n.fd, &own) == 0 && is_file(n.dir_fd, n.a, own.st_dev, own.st_ino))
            (void) unlinkat(n.dir_fd, n.a, AT_REMOVEDIR);
        break;
    }
    case undo_kind::stop_child: {
        int status;
        (void) kill(n.pid, SIGKILL);
        while (waitpid(n.pid, &status, 0) < 0 && errno == EINTR)
            continue;
        break;
    }
    }
}

void take_back_slot(note_slot &slot)
{
    for (int i = slot.depth; i > 0; i--) {
        slot.depth = i - 1;
        std::atomic_signal_fence(std::memory_order_acquire);
        take_back(slot.notes[i - 1]);
    }
}

// The workers' notes first, the main thread's last: what the main thread
// notes under the workers' steps outlives them (the directories they make
// their files in), and an old file that a worker's step moved there has to
// go back to its name before such a directory is emptied.
void take_back_all()
{
    for (int i = undo_slots - 1; i >= 0; i--)
        take_back_slot(slots[i]);
}

// A worker that meets a note after a fatal signal came waits there for the
// process to end: what it was making is noted, nothing more is made.
void stop_here_if_stopping()
{
    if (my_slot == 0 || !stopping.load())
        return;
    stopped.fetch_add(1);
    for (;;)
        pause();
}

void on_fatal_signal(int sig)
{
    int saved_errno = errno;
    take_back_all();
    // Die of the signal itself, as without the handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    errno = saved_errno;
}

}  // namespace

int undo_add(const undo_note &note)
{
    stop_here_if_stopping();
    note_slot &slot = slots[my_slot];
    int before = slot.depth;
    if (before == max_notes)
        return before;
    held_note &n = slot.notes[before];
    if (!copy_name(n.a, note.a) || !copy_name(n.b, note.b))
        return before;
    n.kind = note.kind;
    n.dir_fd = note.dir_fd;
    n.b_dir_fd = note.b_dir_fd;
    n.dev = note.dev;
    n.ino = note.ino;
    n.fd = note.fd;
    n.pid = note.pid;
    std::atomic_signal_fence(std::memory_order_release);
    slot.depth = before + 1;
    return before;
}

void undo_drop(int to)
{
    note_slot &slot = slots[my_slot];
    if (to < slot.depth)
        slot.depth = to;
    std::atomic_signal_fence(std::memory_order_release);
    stop_here_if_stopping();
}

int undo_depth()
{
    return slots[my_slot].depth;
}

void undo_use_slot(int slot)
{
    my_slot = slot;
}

// A forked child has made nothing of what its parent noted.
void forget_notes()
{
    for (note_slot &slot : slots)
        slot.depth = 0;
}

void install_signal_undo()
{
    (void) pthread_atfork(nullptr, nullptr, forget_notes);  // fails only without memory
    struct sigaction act {};
    act.sa_handler = on_fatal_signal;
    sigemptyset(&act.sa_mask);
    // While the notes are taken back, no other of these signals interrupts.
    for (int sig : fatal_signals)
        sigaddset(&act.sa_mask, sig);
    for (int sig : fatal_signals) {
        struct sigaction old;
        if (sigaction(sig, &act, &old) == 0 && old.sa_handler == SIG_IGN)
            (void) sigaction(sig, &old, nullptr);  // ignored by whoever started us
    }
}

fatal_signals_blocked::fatal_signals_blocked()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals)
        sigaddset(&set, sig);
    (void) pthread_sigmask(SIG_BLOCK, &set, &saved);  // fails only for an invalid set
}

fatal_signals_blocked::~fatal_signals_blocked()
{
    (void) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void undo_all_now()
{
    take_back_all();
}

namespace {

// The signals the handler was installed for (not those ignored at start).
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == on_fatal_signal)
            sigaddset(&set, sig);
    }
    return set;
}

// Takes the notes of every thread back after SIG came while WORKERS
// workers placed files, and dies of SIG.  Waits a little for the workers to
// stop at their next note, so that what each was making is noted.
[[noreturn]] void die_of(int sig)
{
    stopping.store(true);
    struct timespec tick = {0, 1000000};
    for (int waited = 0; waited < 200 && stopped.load() < workers.load(); waited++)
        nanosleep(&tick, nullptr);
    take_back_all();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + sig);  // not reached: the signal ends the process
}

void *watch(void *arg)
{
    auto *w = static_cast<signal_watch *>(arg);
    struct pollfd fds[2] = {{w->signals_fd, POLLIN, 0}, {w->done_fd, POLLIN, 0}};
    for (;;) {
        int ready = poll(fds, 2, watch_tick_ms);
        if (fds[1].revents || (ready <= 0 && watch_done.load()))
            return nullptr;
        if (ready <= 0)
            continue;
        struct signalfd_siginfo info;
        if (read(w->signals_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            die_of(static_cast<int>(info.ssi_signo));
    }
}

}  // namespace

bool signal_watch::start(int n_workers)
{
    sigset_t set = handled_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, &saved_mask) != 0)
        return false;
    mask_saved = true;
    signals_fd = signalfd(-1, &set, SFD_CLOEXEC);
    done_fd = eventfd(0, EFD_CLOEXEC);
    workers.store(n_workers);
    watch_done.store(false);
    if (signals_fd < 0 || done_fd < 0 || pthread_create(&thread, nullptr, watch, this) != 0) {
        stop();
        return false;
    }
    running = true;
    return true;
}

void signal_watch::stop()
{
    if (running) {
        watch_done.store(true);
        uint64_t one = 1;
        ssize_t ignored = write(done_fd, &one, sizeof one);
        (void) ignored;  // without it, the thread sees WATCH_DONE at its next tick
        (void) pthread_join(thread, nullptr);
        running = false;
    }
    // Nothing written through either matters now.
    for (int *fd : {&signals_fd, &done_fd})
        unique_fd(std::exchange(*fd, -1)).reset();
    workers.store(0);
    // A signal that came meanwhile is still pending: the handler takes it.
    if (mask_saved)
        (void) pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    mask_saved = false;
}

}  // namespace fieldkit
