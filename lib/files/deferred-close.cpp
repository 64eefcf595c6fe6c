#include "deferred-close.h"

#include "signal-undo.h"
#include "unique-fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// A removal slower than this waits for the device; a file system that
// frees lazily removes a small file in some 10 to 60 µs.  Three such
// removals in a row switch the workers on: on a busy machine a fast removal
// is now and then preempted, but seldom three times running.  Holding files
// open costs where removals are fast, which is why the switch waits for
// evidence.
constexpr long slow_unlink_ns = 200 * 1000;
constexpr int slow_unlinks_to_switch = 3;
constexpr int worker_count = 4;
// Descriptors waiting for a worker at most; the caller waits for room
// beyond that, so that held files never crowd out its own descriptors.
constexpr long max_waiting = 64;

struct closer {
    std::mutex lock;
    std::condition_variable work;  // a descriptor waits
    std::condition_variable room;  // the queue has room
    std::condition_variable idle;  // nothing waits, nothing is being closed
    std::deque<int> waiting;
    size_t capacity = 1;
    int closing = 0;
    pid_t owner = 0;
};

// Never freed: detached workers wait on it until the process ends.
// Placements in several threads time their removals, and switch the
// workers on, through these.
std::atomic<closer *> the_closer{nullptr};
std::atomic<int> slow_unlinks_in_a_row{0};
std::atomic<bool> deferring{false};
std::atomic<bool> workers_failed{false};
std::mutex switching;  // one thread starts the workers

void *work(void *arg)
{
    closer *c = static_cast<closer *>(arg);
    std::unique_lock<std::mutex> held(c->lock);
    for (;;) {
        c->work.wait(held, [c] { return !c->waiting.empty(); });
        unique_fd fd(c->waiting.front());
        c->waiting.pop_front();
        c->closing++;
        c->room.notify_one();
        held.unlock();
        // The last reference to a removed file: its blocks are freed here.
        fd.reset();
        held.lock();
        c->closing--;
        if (c->waiting.empty() && c->closing == 0)
            c->idle.notify_all();
    }
}

// A forked child has none of the workers: it removes files as before, and
// has nothing to wait for at its exit.
void forget_workers()
{
    the_closer = nullptr;
    deferring = false;
    workers_failed = true;
}

// Starts the workers; false when not even one could be started, and the
// removals then go on as before.
bool start_workers()
{
    closer *c = new closer;
    struct rlimit nofile;
    long limit = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                     ? static_cast<long>(nofile.rlim_cur)
                     : 1024;
    c->capacity = static_cast<size_t>(std::clamp(limit / 16, 1L, max_waiting));
    c->owner = getpid();
    int started = 0;
    // The workers leave the fatal signals to the thread that placed files.
    fatal_signals_blocked blocked;
    for (int i = 0; i < worker_count; i++) {
        pthread_t worker;
        if (pthread_create(&worker, nullptr, work, c) != 0)
            break;
        (void) pthread_detach(worker);  // never joined: it waits until the process ends
        started++;
    }
    if (started == 0) {
        delete c;
        return false;
    }
    the_closer = c;
    pthread_atfork(nullptr, nullptr, forget_workers);
    atexit(deferred_close_drain);
    return true;
}

void hand_over(int fd)
{
    closer *c = the_closer;
    std::unique_lock<std::mutex> held(c->lock);
    c->room.wait(held, [c] { return c->waiting.size() < c->capacity; });
    c->waiting.push_back(fd);
    c->work.notify_one();
}

// FD moved above the standard descriptors, which the exit-time checks
// close, keeping close-on-exec; -1 (FD closed) when it cannot be.
int above_standard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    unique_fd standard(fd);
    return fcntl(standard.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

long elapsed_ns(const timespec &from, const timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

// Runs DROP, which takes the last name of the file at (DIR_FD, NAME) away:
// timed while removals are fast, with the file held across it once they
// are slow.
template <typename Drop>
int drop_name_deferring(int dir_fd, const char *name, Drop drop)
{
    if (deferring) {
        // Held without following a link; a file that cannot be held is
        // dropped all the same, and freed here.
        unique_fd held(above_standard(openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)));
        int result = drop();
        int saved_errno = errno;
        if (held && result == 0)
            hand_over(held.release());
        errno = saved_errno;
        return result;
    }

    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    int result = drop();
    int saved_errno = errno;
    clock_gettime(CLOCK_MONOTONIC, &after);
    if (result == 0 && !workers_failed) {
        if (elapsed_ns(before, after) < slow_unlink_ns) {
            slow_unlinks_in_a_row = 0;
        } else if (++slow_unlinks_in_a_row == slow_unlinks_to_switch) {
            std::lock_guard<std::mutex> one_at_a_time(switching);
            if (!deferring && !workers_failed) {
                bool started = start_workers();
                workers_failed = !started;
                deferring = started;
            }
        }
    }
    errno = saved_errno;
    return result;
}

}  // namespace

int unlink_deferring(int dir_fd, const char *name)
{
    return drop_name_deferring(dir_fd, name, [=] { return unlinkat(dir_fd, name, 0); });
}

int rename_over_deferring(int dir_fd, const char *from, const char *to)
{
    return drop_name_deferring(dir_fd, to,
                               [=] { return renameat(dir_fd, from, dir_fd, to); });
}

void deferred_close_drain()
{
    closer *c = the_closer;
    if (!c || getpid() != c->owner)
        return;
    std::unique_lock<std::mutex> held(c->lock);
    c->idle.wait(held, [c] { return c->waiting.empty() && c->closing == 0; });
}

}  // namespace fieldkit
