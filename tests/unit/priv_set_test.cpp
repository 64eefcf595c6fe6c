/*
 * Compares the privilege answers with the effective capabilities that the kernel reports, and
 * checks that the answers are cached. Scenarios that touch the caches run through
 * EXPECT_CHILD_PASSES, which runs a body in a child process and judges its exit status. Within
 * such a body the order matters: capabilities, user ids or the syscall filter are changed before
 * the first privilege question if the answer is to reflect them, and after it if the cached answer
 * is to survive.
 */
#include "priv-set.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::prerequisite;
using testing_support::running_as_root;

// Kept apart from 0 and from an ordinary failure, so that a scenario that was never set up is
// reported as such.
constexpr int child_setup_failed = 77;

// The effective capabilities as the kernel reports them in /proc.
uint64_t effective_caps_from_proc()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0)
            return std::stoull(line.substr(7), nullptr, 16);
    // The 0 returned here would read as a process without capabilities, so the failure is recorded
    // first.
    ADD_FAILURE() << "no CapEff line";
    return 0;
}

// Adds or removes CAP in the effective set of this process.
bool set_effective_cap(int cap, bool on)
{
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the 64 capability bits over two 32-bit elements.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // capset replaces the permitted and inheritable sets too, so the current ones are read first
    // and handed back unchanged.
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // The quotient picks the element and the remainder the bit: capability 33 would be bit 1 of
    // data[1]. The permitted set is untouched, so a capability removed here can be added again
    // later.
    if (on)
        data[cap / 32].effective |= 1u << (cap % 32);
    else
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// Makes capget fail with EPERM, so that the effective set cannot be read.
bool block_capget()
{
    return testing_support::install_syscall_failure({SYS_capget, EPERM});
}

// The caches live for the whole process, so each scenario runs in a fresh
// child; its expectations come back through the exit status.  A body that
// cannot set up its scenario, which the test's prerequisites promised, exits
// with child_setup_failed.
int in_child(const std::function<void()> &body)
{
    return testing_support::run_in_child(body);
}

// The macro is variadic because the preprocessor splits a lambda body at commas that stand outside
// parentheses, as in the row tables below.
#define EXPECT_CHILD_PASSES(...)                                              \
    do {                                                                      \
        int child_status = in_child(__VA_ARGS__);                             \
        EXPECT_NE(child_status, child_setup_failed) << "no scenario to test"; \
        EXPECT_EQ(child_status, 0);                                           \
    } while (0)

TEST(priv_set_ismember, answers_from_the_effective_capabilities)
{
    EXPECT_CHILD_PASSES([] {
        uint64_t caps = effective_caps_from_proc();
        struct row { const char *name; int cap; };
        const row rows[] = {
            {"file_chown", CAP_CHOWN},
            {"file_owner", CAP_FOWNER},
            {"file_dac_write", CAP_DAC_OVERRIDE},
            {"file_dac_search", CAP_DAC_READ_SEARCH},
            {"proc_fork", -1},
            {"", -1},
        };
        EXPECT_EQ(priv_set_initialize(), 0);
        // A second initialization must succeed as well, with the set already there.
        EXPECT_EQ(priv_set_initialize(), 0);
        for (const row &r : rows) {
            // A name that is not known answers 0, like a privilege that is not held; -1 is left
            // for a set that cannot be read.
            int want = r.cap < 0 ? 0 : (caps >> r.cap) & 1;
            EXPECT_EQ(priv_set_ismember(r.name), want) << r.name;
        }
        EXPECT_EQ(can_write_any_file(), ((caps >> CAP_DAC_OVERRIDE) & 1) != 0);
    });
}

TEST(priv_ismember, reads_a_fresh_set_each_time)
{
    // The set belongs to this test and not to the cache, so no child is needed.
    priv_set_t *set = priv_allocset();
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(getppriv("Effective", set), 0);
    EXPECT_EQ(priv_ismember(set, "file_chown"),
              ((effective_caps_from_proc() >> CAP_CHOWN) & 1) != 0);
    errno = 0;
    EXPECT_EQ(getppriv("Permitted", set), -1);
    EXPECT_EQ(errno, EINVAL);
    priv_freeset(set);
}

TEST(can_write_any_file, keeps_its_first_answer)
{
    SKIP_UNLESS(prerequisite::capabilities);
    EXPECT_CHILD_PASSES([] {
        EXPECT_TRUE(can_write_any_file());
        // The capability goes away after the first answer, so both questions below still report it
        // as held.
        if (!set_effective_cap(CAP_DAC_OVERRIDE, false))
            _exit(child_setup_failed);
        EXPECT_TRUE(can_write_any_file());
        EXPECT_EQ(priv_set_ismember("file_dac_write"), 1);
    });
    EXPECT_CHILD_PASSES([] {
        // Here the removal comes first, so false is what gets cached, and adding the capability
        // back does not change it.
        if (!set_effective_cap(CAP_DAC_OVERRIDE, false))
            _exit(child_setup_failed);
        EXPECT_FALSE(can_write_any_file());
        EXPECT_EQ(priv_set_ismember("file_chown"), 1);
        ASSERT_TRUE(set_effective_cap(CAP_DAC_OVERRIDE, true));
        EXPECT_FALSE(can_write_any_file());
    });
}

TEST(can_write_any_file, is_false_for_an_ordinary_user)
{
    SKIP_UNLESS(prerequisite::unprivileged);
    EXPECT_CHILD_PASSES([] {
        // The group has to change first, because after setuid the process no longer has the
        // privilege to call setgid. Leaving user id 0 this way also clears the effective
        // capabilities.
        if (running_as_root()
            && (setgid(testing_support::nobody_gid) != 0
                || setuid(testing_support::nobody_uid) != 0))
            _exit(child_setup_failed);
        EXPECT_FALSE(can_write_any_file());
        EXPECT_EQ(priv_set_ismember("file_dac_write"), 0);
        EXPECT_EQ(priv_set_ismember("file_chown"), 0);
    });
}

TEST(can_write_any_file, is_false_when_the_set_cannot_be_read)
{
    SKIP_UNLESS(prerequisite::seccomp);
    EXPECT_CHILD_PASSES([] {
        // The filter must be in place before the first question, since a set read earlier would be
        // answered from the cache.
        if (!block_capget())
            _exit(child_setup_failed);
        EXPECT_EQ(priv_set_initialize(), -1);
        EXPECT_EQ(priv_set_ismember("file_dac_write"), -1);
        EXPECT_FALSE(can_write_any_file());
        // Asking again after the failure must still give false.
        EXPECT_FALSE(can_write_any_file());
    });
}

}  // namespace
}  // namespace fieldkit
