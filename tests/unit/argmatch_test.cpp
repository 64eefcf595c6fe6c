/*
 * Checks how a typed word is matched against a table of names and how a backup method is chosen
 * from it. argmatch reports failure through its result, -1 for no match and -2 for an ambiguous
 * one; xargmatch prints a message and calls an exit function. get_version and xget_version turn a
 * name into a backup_type. argmatch_die and the environment belong to the whole process, so the
 * tests that change them restore or clear them.
 */
#include "argmatch.h"
#include "backupfile.h"
#include "error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fieldkit {
namespace {

TEST(argmatch, accepts_exact_names_and_unambiguous_prefixes)
{
    struct row { const char *arg; ptrdiff_t index; };
    // "n" begins "none", "never", "nil" and "numbered", whose methods differ, so it is ambiguous;
    // "ne" leaves just "never", index 3. The empty string is a prefix of all names and gives -2
    // too. "T" shows that case counts.
    const row rows[] = {
        {"none", 0}, {"off", 1}, {"never", 3}, {"t", 7},
        {"nu", 6}, {"e", 4}, {"s", 2}, {"ne", 3}, {"no", 0}, {"o", 1}, {"ni", 5},
        {"n", -2}, {"", -2},
        {"bogus", -1}, {"nones", -1}, {"T", -1},
    };
    for (const row &r : rows)
        EXPECT_EQ(argmatch(r.arg, backup_args, backup_types, sizeof backup_types[0]), r.index)
            << r.arg;
}

TEST(argmatch, exact_match_wins_and_equal_values_are_no_ambiguity)
{
    // "ab" stands after "abc", so a search that stopped at the first prefix would return 0 instead
    // of the exact match at 1. "yes" and "yeah" share the value 4: with values "ye" gives the
    // first of them, index 3, but without values it is ambiguous.
    const char *const names[] = {"abc", "ab", "abd", "yes", "yeah", "no", nullptr};
    const int values[] = {1, 2, 3, 4, 4, 5};
    struct row { const char *arg; bool with_values; ptrdiff_t index; };
    const row rows[] = {
        {"ab", true, 1},
        {"ab", false, 1},
        {"abc", false, 0},
        {"a", true, -2},
        {"ye", true, 3},
        {"ye", false, -2},
        {"y", true, 3},
    };
    for (const row &r : rows)
        EXPECT_EQ(argmatch(r.arg, names, r.with_values ? values : nullptr, sizeof values[0]),
                  r.index)
            << r.arg << (r.with_values ? " with values" : " without values");
}

TEST(xargmatch, reports_and_returns_minus_one_when_the_exit_function_returns)
{
    set_program_name("deploy");
    const char *const names[] = {"red", "rouge", "green", nullptr};
    const int values[] = {1, 1, 2};
    // Static so that the lambdas can count without a capture and still convert to a plain function
    // pointer.
    static int calls;
    calls = 0;
    testing::internal::CaptureStderr();
    ptrdiff_t i = xargmatch("colour", "blue", names, values, sizeof values[0], [] { ++calls; });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(i, -1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(err, "deploy: invalid argument 'blue' for 'colour'\n"
                   "Valid arguments are:\n"
                   "  - 'red', 'rouge'\n"
                   "  - 'green'\n");

    testing::internal::CaptureStderr();
    i = xargmatch("colour", "gr", names, values, sizeof values[0], [] { ++calls; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(i, 2);
    EXPECT_EQ(calls, 1);
}

TEST(get_version, maps_names_and_abbreviations_to_methods)
{
    struct row { const char *text; backup_type type; };
    // An empty name means BACKUP_EXISTING here, though argmatch finds it ambiguous.
    const row rows[] = {
        {nullptr, BACKUP_EXISTING}, {"", BACKUP_EXISTING},
        {"none", BACKUP_NONE}, {"off", BACKUP_NONE}, {"no", BACKUP_NONE}, {"o", BACKUP_NONE},
        {"simple", BACKUP_SIMPLE}, {"never", BACKUP_SIMPLE}, {"s", BACKUP_SIMPLE},
        {"ne", BACKUP_SIMPLE},
        {"existing", BACKUP_EXISTING}, {"nil", BACKUP_EXISTING}, {"e", BACKUP_EXISTING},
        {"numbered", BACKUP_NUMBERED}, {"t", BACKUP_NUMBERED}, {"nu", BACKUP_NUMBERED},
    };
    for (const row &r : rows)
        EXPECT_EQ(get_version("backup type", r.text), r.type) << (r.text ? r.text : "(null)");
}

TEST(xget_version, falls_back_to_VERSION_CONTROL)
{
    struct row { const char *text; const char *env; backup_type type; };
    // In the last row a bad variable does no harm, because a name that is given keeps it from
    // being consulted.
    const row rows[] = {
        {nullptr, nullptr, BACKUP_EXISTING},
        {nullptr, "", BACKUP_EXISTING},
        {"", nullptr, BACKUP_EXISTING},
        {nullptr, "numbered", BACKUP_NUMBERED},
        {"", "t", BACKUP_NUMBERED},
        {nullptr, "off", BACKUP_NONE},
        {"simple", "numbered", BACKUP_SIMPLE},
        {"nu", "bogus", BACKUP_NUMBERED},
    };
    for (const row &r : rows) {
        if (r.env)
            setenv("VERSION_CONTROL", r.env, 1);
        else
            unsetenv("VERSION_CONTROL");
        EXPECT_EQ(xget_version("backup type", r.text), r.type)
            << (r.text ? r.text : "(null)") << " / " << (r.env ? r.env : "(unset)");
    }
    unsetenv("VERSION_CONTROL");
}

[[noreturn]] void die_like_usage()
{
    fprintf(stderr, "Try '%s --help' for more information.\n", program_name);
    exit(EXIT_FAILURE);
}

const char valid_backup_arguments[] =
    "Valid arguments are:\n"
    "  - 'none', 'off'\n"
    "  - 'simple', 'never'\n"
    "  - 'existing', 'nil'\n"
    "  - 'numbered', 't'\n"
    "Try 'deploy --help' for more information.\n";

TEST(xget_version, bad_names_end_the_program_with_the_valid_list)
{
    struct row { const char *text, *env, *first_line; };
    const row rows[] = {
        {"bogus", nullptr, "deploy: invalid argument 'bogus' for 'backup type'\n"},
        {"n", nullptr, "deploy: ambiguous argument 'n' for 'backup type'\n"},
        {nullptr, "bogus", "deploy: invalid argument 'bogus' for '$VERSION_CONTROL'\n"},
        {"", "n", "deploy: ambiguous argument 'n' for '$VERSION_CONTROL'\n"},
    };
    set_program_name("deploy");
    // Restored at the end because another test compares argmatch_die with its default.
    argmatch_exit_fn saved = argmatch_die;
    argmatch_die = die_like_usage;
    for (const row &r : rows) {
        if (r.env)
            setenv("VERSION_CONTROL", r.env, 1);
        else
            unsetenv("VERSION_CONTROL");
        // The call runs in a child process, so the exit ends just that child. Eq compares its
        // whole stderr, which fixes the order: message, list, then the line from die_like_usage.
        EXPECT_EXIT(xget_version("backup type", r.text), testing::ExitedWithCode(1),
                    testing::Eq(std::string(r.first_line) + valid_backup_arguments))
            << (r.text ? r.text : "(null)");
    }
    unsetenv("VERSION_CONTROL");
    argmatch_die = saved;
}

TEST(argmatch_die, defaults_to_a_plain_failure_exit)
{
    EXPECT_EQ(argmatch_die, &argmatch_exit_failure);
    EXPECT_EXIT(argmatch_exit_failure(), testing::ExitedWithCode(1), testing::Eq(""));
}

}  // namespace
}  // namespace fieldkit
