#include "jobs.h"

#include "copy.h"
#include "dirname.h"
#include "env-locale.h"
#include "output.h"
#include "same.h"
#include "signal-undo.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <pthread.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace fieldkit {

namespace {

// More threads than this gave nothing more on any file system measured.
constexpr unsigned max_jobs = undo_slots - 1;
// Fewer files than this are placed one after another by default: starting
// the threads would cost about what they save.
constexpr int files_worth_jobs = 64;
// Operands placed but not yet written, at most: the memory the records take
// stays bounded, however slow one operand is.
constexpr int records_in_flight = 256;
// Names at least this long may be shortened by the backup naming.
constexpr size_t long_name = 250;

// NAME's last component without trailing slashes.
std::string last_name(const char *name)
{
    const char *base = last_component(name);
    return std::string(base, base_len(base));
}

// Whether NAME is BASE, ".~", a number without leading zeros and "~".
bool numbered_name_of(const std::string &name, std::string *base)
{
    if (name.size() < 5 || name.back() != '~')
        return false;
    size_t dot = name.rfind(".~", name.size() - 2);
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string digits = name.substr(dot + 2, name.size() - dot - 3);
    if (digits.empty() || digits[0] == '0'
        || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *base = name.substr(0, dot);
    return true;
}

// Whether one operand's name is the backup name another's destination may
// get, under X's method: then their order matters.
bool a_name_is_a_backup_of_another(int n, char *const *file, const cp_options &x)
{
    if (x.backup_type == BACKUP_NONE)
        return false;
    std::unordered_set<std::string> names;
    for (int i = 0; i < n; i++) {
        std::string name = last_name(file[i]);
        if (name.size() >= long_name)
            return true;
        names.insert(std::move(name));
    }
    const std::string suffix = x.backup_suffix;
    for (const std::string &name : names) {
        std::string base;
        if (x.backup_type != BACKUP_NUMBERED && !suffix.empty() && name.size() > suffix.size()
            && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            && names.count(name.substr(0, name.size() - suffix.size())))
            return true;
        if (x.backup_type != BACKUP_SIMPLE && numbered_name_of(name, &base) && names.count(base))
            return true;
    }
    return false;
}

// The operands of one run and what the threads that place them share.
struct batch {
    int n = 0;
    char *const *file = nullptr;
    const target_dir *to_dir = nullptr;
    const deploy_settings *s = nullptr;
    const cp_options *x = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    int next = 0;     // the next operand to be placed
    int written = 0;  // operands whose record is written
    std::vector<std::string> records;
    std::vector<signed char> result;  // -1 not yet known, 0 failed, 1 placed
};

struct worker {
    batch *b;
    int slot;
    pthread_t thread;
};

// Takes the next operand while the records in flight leave room, and
// places it, collecting what it prints; until none is left.
void place_some(batch &b, int slot)
{
    undo_use_slot(slot);
    for (;;) {
        int i;
        {
            std::unique_lock<std::mutex> held(b.lock);
            b.changed.wait(held, [&] { return b.next >= b.n || b.next < b.written + records_in_flight; });
            if (b.next >= b.n)
                return;
            i = b.next++;
        }
        std::string record;
        bool ok;
        {
            collect_output collecting(&record);
            ok = deploy_file_in_dir(b.file[i], *b.to_dir, *b.s, b.x);
        }
        {
            std::lock_guard<std::mutex> held(b.lock);
            b.records[i] = std::move(record);
            b.result[i] = ok ? 1 : 0;
        }
        b.changed.notify_all();
    }
}

void *run_worker(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    place_some(*w->b, w->slot);
    return nullptr;
}

}  // namespace

unsigned jobs_for_run(int n, char *const *file, const deploy_settings &s, const cp_options &x)
{
    if (n < 2)
        return 1;
    unsigned jobs = s.jobs;
    if (jobs == 0) {
        // A program of the user's (strip, --validate) runs for each file:
        // several of them at once only when asked for.
        bool programs = s.strip_files || s.validate_command;
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        jobs = n < files_worth_jobs || programs || cpus < 2 ? 1 : static_cast<unsigned>(cpus);
    }
    jobs = std::min({jobs, max_jobs, static_cast<unsigned>(n)});
    if (jobs > 1
        && (last_components_may_coincide(file, static_cast<size_t>(n))
            || a_name_is_a_backup_of_another(n, file, x)))
        return 1;
    return jobs;
}

int place_files_at_once(int n, char *const *file, const target_dir &to_dir,
                        const deploy_settings &s, const cp_options *x, unsigned jobs)
{
    // Set up before the threads, which then only read it: the locale, which
    // the first message or quoted name would otherwise load in a thread.
    use_environment_locale();
    batch b;
    b.n = n;
    b.file = file;
    b.to_dir = &to_dir;
    b.s = &s;
    b.x = x;
    b.records.resize(static_cast<size_t>(n));
    b.result.assign(static_cast<size_t>(n), -1);

    // The threads are started with the fatal signals blocked, which the
    // watch takes instead of the handler.  Where neither can be had, the
    // files are placed one after another, by this thread.
    signal_watch watch;
    std::vector<worker> workers(jobs);
    unsigned started = 0;
    if (watch.start(static_cast<int>(jobs))) {
        for (worker &w : workers) {
            w = {&b, static_cast<int>(started + 1), {}};
            if (pthread_create(&w.thread, nullptr, run_worker, &w) != 0)
                break;
            started++;
        }
    }
    if (started == 0) {
        watch.stop();
        for (int i = 0; i < n; i++)
            if (!deploy_file_in_dir(file[i], to_dir, s, x))
                b.result[static_cast<size_t>(i)] = 0;
        return std::count(b.result.begin(), b.result.end(), 0) ? EXIT_FAILURE : EXIT_SUCCESS;
    }

    int status = EXIT_SUCCESS;
    for (int i = 0; i < n; i++) {
        std::string record;
        {
            std::unique_lock<std::mutex> held(b.lock);
            b.changed.wait(held, [&] { return b.result[static_cast<size_t>(i)] >= 0; });
            record = std::move(b.records[static_cast<size_t>(i)]);
            if (b.result[static_cast<size_t>(i)] == 0)
                status = EXIT_FAILURE;
        }
        write_record(record);
        {
            std::lock_guard<std::mutex> held(b.lock);
            b.written = i + 1;
        }
        b.changed.notify_all();
    }
    for (unsigned i = 0; i < started; i++)
        (void) pthread_join(workers[i].thread, nullptr);  // fails only for a thread not started
    watch.stop();
    return status;
}

}  // namespace fieldkit
