#include "jobs.h"

#include "copy.h"
#include "dir-flush.h"
#include "dirname.h"
#include "env-locale.h"
#include "fs-type.h"
#include "output.h"
#include "same.h"
#include "signal-undo.h"
#include "staging.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>
#include <string>
#include <pthread.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace fieldkit {

namespace {

// More threads than this gave nothing more on any file system measured.
constexpr unsigned max_jobs = 8;
// Where each file is flushed before it goes in, a worker spends most of its
// time waiting for its flush, not for a processor, and the flushes in
// flight at once are committed together: the time of a run falls with their
// number (on ext4, 64 took a sixth less time than 32).  (A run of many
// files under --sync without --atomic flushes its file system once at the
// end instead, and gains nothing from more workers than processors.)
constexpr unsigned max_flushing_jobs = undo_slots - 1;
static_assert(max_jobs <= max_flushing_jobs);
// Fewer files than this are placed one after another by default: starting
// the threads would cost about what they save.
constexpr int files_worth_jobs = 64;
// Operands placed but not yet written, at most: the memory the records take
// stays bounded, however slow one operand is.
constexpr int records_in_flight = 256;
// The writer wakes the workers that wait for room once every so many
// records written (and at the last), not at each: every one of them wakes
// at each notice, and with many workers waiting that herd cost more than
// all the placing (200 workers: 575,000 yields for 3000 files).  Nothing
// waits for ever: a worker asleep on operand I is woken at some multiple of
// this in the window's last stretch before I, which the writer reaches
// without I's record, as the window is wider.
constexpr int records_between_wakes = 32;
static_assert(records_between_wakes < records_in_flight);
// On btrfs the threads of one run queue on the tree that holds the
// directory's entries: 3000 small files took 0.15 s from one thread and
// 0.18 s from eight into an empty directory, 0.27 s and 0.45 s over earlier
// copies (0.19 s and 0.25 s, 0.38 s and 0.57 s under --atomic).
bool workers_pay_in(int dir_fd)
{
    return dir_fd < 0 || file_system_type(dir_fd) != BTRFS_SUPER_MAGIC;
}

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

// The operands of one run and what the threads that place them share.  A
// worker claims the next operand, and publishes its record by its result;
// this thread writes the records in operand order.  Each side sleeps only
// when it must wait for the other (a result not yet known, the records in
// flight at their bound), and is woken only then.
struct batch {
    int n = 0;
    char *const *file = nullptr;
    const target_dir *to_dir = nullptr;
    const deploy_settings *s = nullptr;
    const cp_options *x = nullptr;
    const staging_dirs *staging = nullptr;  // the workers' own directories, or null

    std::atomic<int> next {0};     // the next operand to be claimed
    std::atomic<int> written {0};  // operands whose record is written
    std::vector<std::string> records;
    std::vector<std::atomic<int>> result;  // unknown, failed or placed
};

constexpr int result_unknown = 0;
constexpr int result_failed = 1;
constexpr int result_placed = 2;

struct worker {
    batch *b;
    int slot;
    pthread_t thread;
};

// Waits until operand I may be placed: its record stays within the bound of
// those in flight.
void await_room(batch &b, int i)
{
    for (int seen = b.written.load(); i >= seen + records_in_flight; seen = b.written.load())
        b.written.wait(seen);
}

// Claims the next operand and places it, collecting what it prints; until
// none is left.
void place_some(batch &b, int slot)
{
    undo_use_slot(slot);
    use_staging_dir(b.staging, slot);
    for (int i = b.next.fetch_add(1); i < b.n; i = b.next.fetch_add(1)) {
        await_room(b, i);
        std::string record;
        bool ok;
        {
            collect_output collecting(&record);
            set_flush_order(i);
            ok = deploy_file_in_dir(b.file[i], *b.to_dir, *b.s, b.x);
        }
        auto at = static_cast<size_t>(i);
        b.records[at] = std::move(record);
        // Publishes the record with the result.
        b.result[at].store(ok ? result_placed : result_failed);
        b.result[at].notify_one();
    }
}

void *run_worker(void *arg)
{
    auto *w = static_cast<worker *>(arg);
    place_some(*w->b, w->slot);
    return nullptr;
}

}  // namespace

unsigned jobs_for_run(int n, char *const *file, int dir_fd, const deploy_settings &s,
                      const cp_options &x)
{
    if (n < 2)
        return 1;
    unsigned jobs = s.jobs;
    if (jobs == 0) {
        // A program of the user's (strip, --validate) runs for each file:
        // several of them at once only when asked for.
        // The processors are counted (a read of /sys) only where they matter.
        bool programs = s.strip_files || s.validate_command;
        long cpus = n < files_worth_jobs || programs ? 1 : sysconf(_SC_NPROCESSORS_ONLN);
        // Under --atomic --sync each file is flushed before it goes in.
        bool flushes_each = s.sync && s.atomic;
        jobs = cpus < 2 ? 1 : flushes_each ? max_flushing_jobs : static_cast<unsigned>(cpus);
        // Workers that wait for their flushes gain from their number anywhere.
        if (jobs > 1 && !flushes_each && !workers_pay_in(dir_fd))
            jobs = 1;
    }
    jobs = std::min({jobs, s.sync ? max_flushing_jobs : max_jobs, static_cast<unsigned>(n)});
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
    b.result = std::vector<std::atomic<int>>(static_cast<size_t>(n));
    // Made before the workers start, and so noted beneath all they note.
    staging_dirs staging;
    if (staging_pays(s, to_dir.fd) && make_staging_dirs(to_dir.fd, to_dir.name, jobs, &staging))
        b.staging = &staging;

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
        int status = EXIT_SUCCESS;
        if (b.staging && !remove_staging_dirs(&staging))
            status = EXIT_FAILURE;
        for (int i = 0; i < n; i++)
            if (!deploy_file_in_dir(file[i], to_dir, s, x))
                status = EXIT_FAILURE;
        return status;
    }

    int status = EXIT_SUCCESS;
    for (int i = 0; i < n; i++) {
        auto at = static_cast<size_t>(i);
        b.result[at].wait(result_unknown);
        if (b.result[at].load() == result_failed)
            status = EXIT_FAILURE;
        write_record(b.records[at]);
        std::string().swap(b.records[at]);
        b.written.store(i + 1);
        if ((i + 1) % records_between_wakes == 0 || i + 1 == n)
            b.written.notify_all();
    }
    for (unsigned i = 0; i < started; i++)
        (void) pthread_join(workers[i].thread, nullptr);  // fails only for a thread not started
    watch.stop();
    if (b.staging && !remove_staging_dirs(&staging))
        status = EXIT_FAILURE;
    return status;
}

}  // namespace fieldkit
