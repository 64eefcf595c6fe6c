#include "signal-undo.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
held_note notes[max_notes];
// Notes [0, depth) are complete: each is written whole before depth counts it.
volatile sig_atomic_t depth = 0;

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

void take_back_all()
{
    for (int i = depth; i > 0; i--) {
        depth = i - 1;
        std::atomic_signal_fence(std::memory_order_acquire);
        take_back(notes[i - 1]);
    }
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
    int before = depth;
    if (before == max_notes)
        return before;
    held_note &n = notes[before];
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
    depth = before + 1;
    return before;
}

void undo_drop(int to)
{
    if (to < depth)
        depth = to;
    std::atomic_signal_fence(std::memory_order_release);
}

int undo_depth()
{
    return depth;
}

// A forked child has made nothing of what its parent noted.
void forget_notes()
{
    depth = 0;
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

}  // namespace fieldkit
