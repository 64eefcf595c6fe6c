/*
 * Checks that a descriptor's owner passes it on when moved, closes it at scope end, gives it up on
 * release and leaves errno alone on reset. The tests keep the raw number, so they can still ask
 * the kernel about it after the owner is gone.
 */
#include "unique-fd.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

namespace fieldkit {
namespace {

bool is_open(int fd)
{
    // F_GETFD changes nothing and fails once the number is closed.
    return fcntl(fd, F_GETFD) != -1;
}

TEST(unique_fd, closes_once_whoever_holds_it_last)
{
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        unique_fd a(raw);
        unique_fd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_FALSE(a);
        unique_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(unique_fd, release_hands_the_descriptor_over)
{
    int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        unique_fd a(raw);
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    close(raw);
}

TEST(unique_fd, reset_keeps_the_error_of_the_call_that_failed)
{
    unique_fd a(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    errno = ENOSPC;
    a.reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(a);
}

}  // namespace
}  // namespace fieldkit
