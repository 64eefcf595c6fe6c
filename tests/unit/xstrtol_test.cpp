/*
 * Pins down how text becomes an unsigned long: which status is returned, what is stored through
 * the value pointer and where parsing stops. Tables drive the conversion and suffix cases,
 * printing the input text when a row fails. A base outside 0 to 36 must instead end the process on
 * an assertion.
 */
#include "xstrtol.h"

#include <climits>
#include <gtest/gtest.h>

namespace fieldkit {
namespace {

TEST(xstrtoul, parses_numbers_in_the_form_used_for_ids)
{
    struct row { const char *text; strtol_error result; unsigned long value; };
    // Rows expecting 123 show that invalid input leaves the caller's value untouched, whereas
    // overflow stores ULONG_MAX. The 4294967296 row needs an unsigned long wider than 32 bits.
    const row rows[] = {
        {"0",                     LONGINT_OK,       0},
        {"12abc",                 LONGINT_OK,       12},
        {"0x1F",                  LONGINT_OK,       31},
        {"0X1f",                  LONGINT_OK,       31},
        {"010",                   LONGINT_OK,       8},
        {"+9",                    LONGINT_OK,       9},
        {" 7",                    LONGINT_OK,       7},
        {"4294967295",            LONGINT_OK,       4294967295UL},
        {"4294967296",            LONGINT_OK,       4294967296UL},
        {"99999999999999999999999", LONGINT_OVERFLOW, ULONG_MAX},
        {"-5",                    LONGINT_INVALID,  123},
        {" \t-0",                 LONGINT_INVALID,  123},
        {"abc",                   LONGINT_INVALID,  123},
        {"",                      LONGINT_INVALID,  123},
        {"  ",                    LONGINT_INVALID,  123},
    };
    for (const row &r : rows) {
        unsigned long value = 123;
        // Base 0 lets the prefix pick the base, so "010" gives 8. With a null suffix list, "12abc"
        // still succeeds as 12.
        EXPECT_EQ(xstrtoul(r.text, nullptr, 0, &value, nullptr), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
}

TEST(xstrtoul, reports_where_the_number_ends)
{
    const char *text = "42:rest";
    char *end = nullptr;
    unsigned long value = 0;
    EXPECT_EQ(xstrtoul(text, &end, 10, &value, nullptr), LONGINT_OK);
    EXPECT_EQ(value, 42u);
    EXPECT_EQ(end, text + 2);
}

TEST(xstrtoul, suffix_list_checks_and_scales)
{
    struct row { const char *text; strtol_error result; unsigned long value; };
    const row rows[] = {
        {"3k",  LONGINT_OK,                  3072},
        {"2M",  LONGINT_OK,                  2UL << 20},
        {"3q",  LONGINT_INVALID_SUFFIX_CHAR, 3},
        {"3kx", LONGINT_INVALID_SUFFIX_CHAR, 3072},
    };
    for (const row &r : rows) {
        unsigned long value = 0;
        // Suffixes scale by powers of 1024, so "3k" gives 3 * 1024 = 3072. A bad suffix still
        // stores the number reached so far: 3 for "3q", 3072 for "3kx".
        EXPECT_EQ(xstrtoul(r.text, nullptr, 10, &value, "kM"), r.result) << r.text;
        EXPECT_EQ(value, r.value) << r.text;
    }
}

TEST(xstrtoul_death, base_outside_range_asserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned long value;
    // Each call ends the process, so its result is never there to use.
    EXPECT_DEATH((void)xstrtoul("1", nullptr, 37, &value, nullptr),
                 "0 <= strtol_base && strtol_base <= 36");
    EXPECT_DEATH((void)xstrtoul("1", nullptr, -1, &value, nullptr),
                 "0 <= strtol_base && strtol_base <= 36");
}

}  // namespace
}  // namespace fieldkit
