/*
 * Checks that the allocation helpers return usable memory, and that a request whose count times
 * size exceeds SIZE_MAX exits with status 1 and a message on standard error.
 */
#include "xalloc.h"

#include "error.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>

namespace fieldkit {
namespace {

TEST(xalloc, copies_and_allocates)
{
    unique_cstr s(xstrdup("name"));
    EXPECT_STREQ(s.get(), "name");
    unique_cstr m(static_cast<char *>(xmemdup("a\0b", 3)));
    EXPECT_EQ(std::memcmp(m.get(), "a\0b", 3), 0);
    unique_cstr z(static_cast<char *>(xzalloc(16)));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(z.get()[i], 0);
    // The 8-byte block passes straight into the resize to 16 bytes, so only the final pointer
    // needs an owner.
    unique_cstr grown(static_cast<char *>(xnrealloc(xnmalloc(2, 4), 4, 4)));
    EXPECT_TRUE(grown);
}

TEST(xalloc_death, overflowing_sizes_exhaust_memory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style reruns this test in the child, which sets the prefix the patterns
    // expect.
    set_program_name("PROG");
    EXPECT_EXIT(xalloc_die(), testing::ExitedWithCode(1), "^PROG: memory exhausted\n$");
    // Each call ends the process, so its result is never there to use.
    EXPECT_EXIT((void)xnmalloc(SIZE_MAX / 2, 3), testing::ExitedWithCode(1),
                "^PROG: memory exhausted\n$");
    EXPECT_EXIT((void)xnrealloc(nullptr, SIZE_MAX / 4, 8), testing::ExitedWithCode(1),
                "^PROG: memory exhausted\n$");
    EXPECT_EXIT((void)xcalloc(SIZE_MAX / 2, 3), testing::ExitedWithCode(1),
                "^PROG: memory exhausted\n$");
}

}  // namespace
}  // namespace fieldkit
