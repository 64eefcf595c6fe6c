/*
 * Exercises the functions that set file times, both with utimensat available and with it made to
 * fail with ENOSYS. Tests of the pair helpers work on values in memory, while the others change
 * scratch files or links and read the times back with lstat. Scenarios that depend on which calls
 * exist go through a child process, where any filter is installed before the body runs. One table
 * drives both paths and holds a separate expectation for each.
 */
#include "utimens.h"

#include "gettime.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::lstat_of;
using testing_support::scratch_dir;
using testing_support::write_file;

// Differs from the 0 of a passed body, so a filter that could not be installed is reported as
// such.
constexpr int child_cannot_filter = 77;

enum class modern_calls { present, missing, missing_following };

// Makes the kernel answer utimensat with ENOSYS, as a system without the
// nanosecond calls would; MISSING_FOLLOWING keeps the AT_SYMLINK_NOFOLLOW form.
bool hide_utimensat(modern_calls which)
{
    testing_support::syscall_failure enosys{SYS_utimensat, ENOSYS};
    if (which == modern_calls::missing_following) {
        // Arguments count from 0: directory descriptor, path, times, flags. A value of 0 there
        // matches the calls that follow links.
        enosys.arg = 3;  // the flags: only calls without AT_SYMLINK_NOFOLLOW fail
        enosys.value = 0;
    }
    return testing_support::install_syscall_failure(enosys);
}

// The works-really flags live for the whole process, so every scenario runs
// in a child of its own; its expectations are reported through the exit status,
// child_cannot_filter when the filter that hides the calls could not be made.
int in_child(modern_calls which, const std::function<void()> &body)
{
    return testing_support::run_in_child([&] {
        // The filter must go in here, inside the child: a seccomp filter cannot be taken out of a
        // process again, so in the parent it would affect the tests that follow.
        if (which != modern_calls::present && !hide_utimensat(which))
            _exit(child_cannot_filter);
        body();
    });
}

// The body is taken as variadic arguments because the preprocessor splits at commas that stand
// outside parentheses, such as those in {{5000, 11}, {6000, 22}} within a lambda.
#define EXPECT_CHILD_PASSES(which, ...)                              \
    do {                                                             \
        if ((which) != modern_calls::present)                        \
            SKIP_UNLESS(testing_support::prerequisite::seccomp);     \
        int child_status = in_child(which, __VA_ARGS__);             \
        EXPECT_NE(child_status, child_cannot_filter) << "no filter"; \
        EXPECT_EQ(child_status, 0);                                  \
    } while (0)

struct timespec ts(time_t sec, long nsec)
{
    struct timespec t;
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

void expect_time(const struct timespec &got, const struct timespec &want, const char *what)
{
    EXPECT_EQ(got.tv_sec, want.tv_sec) << what;
    EXPECT_EQ(got.tv_nsec, want.tv_nsec) << what;
}

TEST(validate_timespec, classifies_pairs)
{
    // The rows expect 0 for two plain times, 2 when exactly one half is UTIME_OMIT, 1 for other
    // valid pairs with a special value, and -1 for nanoseconds out of range, even beside
    // UTIME_OMIT.
    struct row { long ns0, ns1; int result; };
    const row rows[] = {
        {0, 999999999, 0},
        {UTIME_NOW, 5, 1},
        {UTIME_NOW, UTIME_NOW, 1},
        {UTIME_OMIT, UTIME_OMIT, 1},
        {UTIME_OMIT, 5, 2},
        {5, UTIME_OMIT, 2},
        {UTIME_NOW, UTIME_OMIT, 2},
        {1000000000, 0, -1},
        {0, -3, -1},
        {UTIME_OMIT, 1000000000, -1},
    };
    for (const row &r : rows) {
        // Seconds 10 and 20 are markers: for {UTIME_OMIT, 5} they must come back as 0 and 20.
        struct timespec pair[2] = {ts(10, r.ns0), ts(20, r.ns1)};
        // Cleared for each row, so an EINVAL left by an earlier row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(validate_timespec(pair), r.result) << r.ns0 << " " << r.ns1;
        if (r.result < 0) {
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        // Special values lose their seconds; plain ones keep them.
        EXPECT_EQ(pair[0].tv_sec, r.ns0 == UTIME_NOW || r.ns0 == UTIME_OMIT ? 0 : 10);
        EXPECT_EQ(pair[1].tv_sec, r.ns1 == UTIME_NOW || r.ns1 == UTIME_OMIT ? 0 : 20);
    }
}

TEST(update_timespec, resolves_special_values)
{
    struct stat st = {};
    st.st_atim = ts(100, 1);
    st.st_mtim = ts(200, 2);
    const struct timespec plain = ts(5, 6);
    const long now = -100;  // stands for "the current time" in the table
    // The field nothing is the expected return value, true when no time needs setting. With
    // null_pair the caller's pointer must become null, the form that sets both times to the
    // current time.
    struct row { long ns0, ns1; bool nothing, null_pair; struct timespec want0, want1; };
    const row rows[] = {
        {UTIME_OMIT, UTIME_OMIT, true, false, ts(0, UTIME_OMIT), ts(0, UTIME_OMIT)},
        {UTIME_NOW, UTIME_NOW, false, true, {}, {}},
        {UTIME_OMIT, 6, false, false, st.st_atim, plain},
        {6, UTIME_OMIT, false, false, plain, st.st_mtim},
        {UTIME_NOW, UTIME_OMIT, false, false, ts(0, now), st.st_mtim},
        {6, UTIME_NOW, false, false, plain, ts(0, now)},
    };
    for (const row &r : rows) {
        auto special = [](long ns) { return ns == UTIME_NOW || ns == UTIME_OMIT; };
        // A row's plain number only marks the half as not special; the value used is 5 seconds and
        // 6 nanoseconds.
        struct timespec pair[2] = {special(r.ns0) ? ts(0, r.ns0) : plain,
                                   special(r.ns1) ? ts(0, r.ns1) : plain};
        // An array cannot be reseated, so a separate pointer is passed by address for
        // update_timespec to set to null.
        struct timespec *p = pair;
        struct timespec before;
        // Read before the call, so it is a lower bound for any current time filled in.
        gettime(&before);
        EXPECT_EQ(update_timespec(&st, &p), r.nothing) << r.ns0 << " " << r.ns1;
        if (r.null_pair) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_EQ(p, pair);
        const struct timespec *want[2] = {&r.want0, &r.want1};
        for (int i = 0; i < 2; i++) {
            // For {UTIME_NOW, UTIME_OMIT} the first half is held against the clock, and the second
            // must equal the stat's 200 seconds and 2 nanoseconds.
            if (want[i]->tv_nsec == now)
                EXPECT_GE(pair[i].tv_sec, before.tv_sec) << i;
            else
                expect_time(pair[i], *want[i], i ? "mtime" : "atime");
        }
    }
}

// Each case starts from a file with these times (whole microseconds, which
// both paths keep) and applies one pair by name, by descriptor, by both, or
// through lutimens.
const struct timespec start_atime = {1000, 5000};
const struct timespec start_mtime = {2000, 7000};

struct setting_case {
    const char *what;
    bool null_pair;
    struct timespec pair[2];
    // Expected times on the modern and on the microsecond path; a zero
    // second means "the current time", nanosecond -1 "left as it was".
    struct timespec modern[2], fallback[2];
};

// The microsecond path rounds down: 1999 nanoseconds become 1000, and 999 become 0. The 7 seconds
// beside special values are filler that must not reach the file.
const setting_case setting_cases[] = {
    {"plain", false, {{3000, 123456789}, {4000, 987654321}},
     {{3000, 123456789}, {4000, 987654321}}, {{3000, 123456000}, {4000, 987654000}}},
    {"microsecond truncation", false, {{3000, 1999}, {4000, 999}},
     {{3000, 1999}, {4000, 999}}, {{3000, 1000}, {4000, 0}}},
    {"null pair", true, {}, {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
    {"both now", false, {{7, UTIME_NOW}, {7, UTIME_NOW}}, {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
    {"both omitted", false, {{7, UTIME_OMIT}, {7, UTIME_OMIT}},
     {{0, -1}, {0, -1}}, {{0, -1}, {0, -1}}},
    {"access omitted", false, {{7, UTIME_OMIT}, {4000, 500}},
     {{0, -1}, {4000, 500}}, {{0, -1}, {4000, 0}}},
    {"modification omitted", false, {{3000, 2500}, {7, UTIME_OMIT}},
     {{3000, 2500}, {0, -1}}, {{3000, 2000}, {0, -1}}},
    {"now and omitted", false, {{7, UTIME_NOW}, {7, UTIME_OMIT}},
     {{0, 0}, {0, -1}}, {{0, 0}, {0, -1}}},
};

// The trace in run_setting_cases prints these as numbers from 0, so "way 2" means both.
enum class by { name, descriptor, both, lutimens };

int apply(by how, const std::string &file, const struct timespec *pair)
{
    if (how == by::name)
        return utimens(file.c_str(), pair);
    if (how == by::lutimens)
        return lutimens(file.c_str(), pair);
    // Read-only access is enough, because setting times depends on owning the file and not on how
    // it was opened.
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    int result = fdutimens(fd, how == by::both ? file.c_str() : nullptr, pair);
    close(fd);
    return result;
}

// The flag only picks the column of expected times; hiding the calls beforehand is up to the
// caller.
void run_setting_cases(bool fallback)
{
    scratch_dir dir;
    const std::string file = dir / "f";
    write_file(file, "x");
    const struct timespec start[2] = {start_atime, start_mtime};
    for (const setting_case &c : setting_cases) {
        for (by how : {by::name, by::descriptor, by::both, by::lutimens}) {
            SCOPED_TRACE(std::string(c.what) + " way " + std::to_string(static_cast<int>(how)));
            // Resetting before each way lets an omitted time be told from one set by the previous
            // way. This goes through utimens too, so under the fallback it relies on the start
            // times being whole microseconds.
            ASSERT_EQ(utimens(file.c_str(), start), 0);
            struct timespec before;
            gettime(&before);
            // The table is const, and the copy lets the checks below show whether the call wrote
            // to its input.
            struct timespec pair[2] = {c.pair[0], c.pair[1]};
            ASSERT_EQ(apply(how, file, c.null_pair ? nullptr : pair), 0) << strerror(errno);
            // The caller's pair is left as it was.
            expect_time(pair[0], c.pair[0], "caller's atime");
            expect_time(pair[1], c.pair[1], "caller's mtime");
            struct stat st = lstat_of(file);
            const struct timespec got[2] = {st.st_atim, st.st_mtim};
            const struct timespec *want = fallback ? c.fallback : c.modern;
            for (int i = 0; i < 2; i++) {
                // This test has to come before the one for zero seconds: an omitted time is
                // written {0, -1} and would otherwise be taken for the current time.
                if (want[i].tv_nsec == -1)
                    expect_time(got[i], start[i], "unchanged");
                else if (want[i].tv_sec == 0)
                    EXPECT_GE(got[i].tv_sec, before.tv_sec) << "now " << i;
                else
                    expect_time(got[i], want[i], i ? "mtime" : "atime");
            }
        }
    }
}

TEST(fdutimens, sets_times_with_the_nanosecond_calls)
{
    EXPECT_CHILD_PASSES(modern_calls::present, [] { run_setting_cases(false); });
}

TEST(fdutimens, falls_back_to_microsecond_calls_without_them)
{
    // The lutimens way must succeed here as well, since the file is a regular one; on a symbolic
    // link the same call fails with ENOSYS.
    EXPECT_CHILD_PASSES(modern_calls::missing, [] { run_setting_cases(true); });
}

TEST(fdutimens, refuses_bad_input_and_changes_nothing)
{
    scratch_dir dir;
    const std::string file = dir / "f";
    write_file(file, "x");
    const struct timespec start[2] = {start_atime, start_mtime};
    ASSERT_EQ(utimens(file.c_str(), start), 0);
    // One value lies just past the largest valid nanosecond. The other is negative but avoids -1
    // and -2, which some systems use for UTIME_NOW and UTIME_OMIT.
    for (long bad : {1000000000L, -3L}) {
        for (by how : {by::name, by::descriptor, by::lutimens}) {
            // The bad value sits in each half in turn, so checking only one of them would not
            // pass.
            const struct timespec pairs[2][2] = {{{1, bad}, {2, 0}}, {{1, 0}, {2, bad}}};
            for (const auto &pair : pairs) {
                errno = 0;
                EXPECT_EQ(apply(how, file, pair), -1) << bad;
                EXPECT_EQ(errno, EINVAL);
            }
        }
    }
    // One look after all the attempts is enough, as a time of 1 or 2 seconds set by any of them
    // would still show.
    struct stat st = lstat_of(file);
    expect_time(st.st_atim, start_atime, "atime");
    expect_time(st.st_mtim, start_mtime, "mtime");

    errno = 0;
    // With neither a descriptor nor a name there is no file to act on.
    EXPECT_EQ(fdutimens(-1, nullptr, start), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(utimens((dir / "missing").c_str(), start), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(utimens_symlink, sets_the_link_itself)
{
    scratch_dir dir;
    const std::string target = dir / "target", link = dir / "link";
    write_file(target, "x");
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    const struct timespec start[2] = {start_atime, start_mtime};
    // Gives the target known times, so a call that followed the link would show up in its
    // modification time.
    ASSERT_EQ(utimens(target.c_str(), start), 0);
    const struct timespec pair[2] = {{5000, 11}, {6000, 22}};
    ASSERT_EQ(utimens_symlink(link.c_str(), pair), 0);
    struct stat l = lstat_of(link), t = lstat_of(target);
    expect_time(l.st_atim, pair[0], "link atime");
    expect_time(l.st_mtim, pair[1], "link mtime");
    expect_time(t.st_mtim, start_mtime, "target mtime");
}

TEST(utimens_symlink, counts_a_missing_no_follow_call_as_done)
{
    EXPECT_CHILD_PASSES(modern_calls::missing, [] {
        scratch_dir dir;
        const std::string link = dir / "link";
        // The link dangles, so nothing but the link itself could take the times.
        ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
        struct stat before = lstat_of(link);
        const struct timespec pair[2] = {{5000, 11}, {6000, 22}};
        errno = 0;
        EXPECT_EQ(lutimens(link.c_str(), pair), -1);
        EXPECT_EQ(errno, ENOSYS);
        // The failure that lutimens just reported is turned into success here, so a 0 from
        // utimens_symlink does not prove that the times were set; the comparison below expects
        // them unchanged.
        EXPECT_EQ(utimens_symlink(link.c_str(), pair), 0);
        struct stat after = lstat_of(link);
        expect_time(after.st_mtim, before.st_mtim, "link mtime");
    });
}

// Only the following form of utimensat is hidden: a fresh process sets a
// link's times with the no-follow form, but once fdutimens has met ENOSYS
// neither form is tried again.
TEST(fdutimens, remembers_that_the_nanosecond_calls_are_missing)
{
    const struct timespec pair[2] = {{5000, 11}, {6000, 22}};
    EXPECT_CHILD_PASSES(modern_calls::missing_following, [&] {
        scratch_dir dir;
        const std::string link = dir / "link";
        ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
        // Nothing has met ENOSYS yet in this child, so the no-follow call still reaches the kernel
        // and keeps all 22 nanoseconds.
        EXPECT_EQ(lutimens(link.c_str(), pair), 0);
        expect_time(lstat_of(link).st_mtim, pair[1], "link mtime");
    });
    EXPECT_CHILD_PASSES(modern_calls::missing_following, [&] {
        scratch_dir dir;
        const std::string file = dir / "f", link = dir / "link";
        write_file(file, "x");
        ASSERT_EQ(symlink("nowhere", link.c_str()), 0);
        // This call must come before lutimens: it meets ENOSYS and falls back to microseconds,
        // which is why 22 nanoseconds read back as 0.
        EXPECT_EQ(utimens(file.c_str(), pair), 0);
        expect_time(lstat_of(file).st_mtim, {6000, 0}, "file mtime");
        errno = 0;
        // The kernel would still accept this form, as the first child showed, so the ENOSYS comes
        // from what the earlier call left remembered in the process.
        EXPECT_EQ(lutimens(link.c_str(), pair), -1);
        EXPECT_EQ(errno, ENOSYS);
    });
}

}  // namespace
}  // namespace fieldkit
