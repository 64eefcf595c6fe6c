#include "priv-set.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace fieldkit {

struct priv_set_t {
    uint64_t effective;
};

priv_set_t *priv_allocset()
{
    // Null on exhaustion, as the platform call does: the caller decides.
    priv_set_t *set = static_cast<priv_set_t *>(malloc(sizeof *set));
    if (set)
        set->effective = 0;
    return set;
}

int getppriv(const char *set_name, priv_set_t *set)
{
    if (strcmp(set_name, "Effective") != 0) {
        errno = EINVAL;
        return -1;
    }
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return -1;
    set->effective = data[0].effective | static_cast<uint64_t>(data[1].effective) << 32;
    return 0;
}

bool priv_ismember(const priv_set_t *set, const char *privilege)
{
    struct name_cap { const char *name; int cap; };
    static const name_cap names[] = {
        {"file_chown", CAP_CHOWN},
        {"file_owner", CAP_FOWNER},
        {"file_dac_write", CAP_DAC_OVERRIDE},
        {"file_dac_search", CAP_DAC_READ_SEARCH},
    };
    for (const name_cap &n : names)
        if (strcmp(n.name, privilege) == 0)
            return (set->effective >> n.cap) & 1;
    return false;
}

void priv_freeset(priv_set_t *set)
{
    free(set);
}

// The effective set as first read; later changes are deliberately not seen.
// Read by one thread at a time; once read, it is only looked at.
static std::atomic<priv_set_t *> eff_set{nullptr};
static std::mutex reading;

int priv_set_initialize()
{
    if (eff_set.load())
        return 0;
    std::lock_guard<std::mutex> one_at_a_time(reading);
    if (eff_set.load())
        return 0;
    priv_set_t *set = priv_allocset();
    if (!set)
        return -1;
    if (getppriv("Effective", set) != 0) {
        priv_freeset(set);
        return -1;
    }
    eff_set.store(set);
    return 0;
}

int priv_set_ismember(const char *name)
{
    if (priv_set_initialize() != 0)
        return -1;
    return priv_ismember(eff_set.load(), name) ? 1 : 0;
}

bool can_write_any_file()
{
    // Initialised by the language once, safe from any thread.
    static const bool answer = priv_set_ismember("file_dac_write") == 1;
    return answer;
}

}  // namespace fieldkit
