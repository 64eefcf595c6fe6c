/*
 * Checks functions that read a symbolic link's target into a buffer of sufficient size, whatever
 * size they start from. The tests make real links in a scratch directory, except the last, which
 * passes its own link reader and allocator to careadlinkat to force an allocation failure. Results
 * on the heap are released with free; a result may also be the caller's own buffer, which must not
 * be.
 */
#include "areadlink.h"
#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::scratch_dir;
using testing_support::write_file;

TEST(areadlink_with_size, a_wrong_claimed_size_only_costs_retries)
{
    scratch_dir dir;
    const std::string target(300, 't');
    ASSERT_EQ(symlink(target.c_str(), (dir / "l").c_str()), 0);
    // Sizes below, at and above the real 300. readlink cuts a long target short without an error,
    // so a buffer filled exactly proves nothing and needs another try. SIZE_MAX must not overflow
    // when room for the NUL is added.
    const size_t claims[] = {0, 1, 299, 300, 301, 5000, SIZE_MAX};
    for (size_t claim : claims) {
        char *contents = areadlink_with_size((dir / "l").c_str(), claim);
        ASSERT_NE(contents, nullptr) << claim;
        EXPECT_EQ(contents, target) << claim;
        free(contents);
    }
}

TEST(areadlink_with_size, failures_keep_the_error_number)
{
    scratch_dir dir;
    write_file(dir / "f", "x");
    struct row { std::string name; int error; };
    const row rows[] = {{dir / "f", EINVAL}, {dir / "missing", ENOENT}};
    for (const row &r : rows) {
        errno = 0;
        EXPECT_EQ(areadlink_with_size(r.name.c_str(), 10), nullptr) << r.name;
        EXPECT_EQ(errno, r.error) << r.name;
        errno = 0;
        EXPECT_EQ(areadlinkat(AT_FDCWD, r.name.c_str()), nullptr) << r.name;
        EXPECT_EQ(errno, r.error) << r.name;
    }
}

TEST(areadlinkat, reads_links_of_any_length_relative_to_a_directory)
{
    scratch_dir dir;
    // 1023 letters and a NUL fill 1024 bytes exactly; 1024 letters need one more.
    const std::string lengths[] = {"a", std::string(1023, 'b'), std::string(1024, 'c'),
                                   std::string(3000, 'd')};
    int dfd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    for (const std::string &target : lengths) {
        // symlink does not replace an existing name; in the first round there is nothing to
        // remove.
        unlink((dir / "l").c_str());
        ASSERT_EQ(symlink(target.c_str(), (dir / "l").c_str()), 0);
        char *contents = areadlinkat(dfd, "l");
        ASSERT_NE(contents, nullptr);
        EXPECT_EQ(contents, target);
        free(contents);
    }
    close(dfd);
}

TEST(careadlinkat, returns_the_callers_buffer_when_it_fits)
{
    scratch_dir dir;
    ASSERT_EQ(symlink("target", (dir / "l").c_str()), 0);
    // Six letters and the NUL: an exact fit.
    char buf[7];
    char *contents = careadlinkat(AT_FDCWD, (dir / "l").c_str(), buf, sizeof buf, nullptr, readlinkat);
    EXPECT_EQ(contents, buf);
    EXPECT_STREQ(buf, "target");

    // No room for the NUL: a heap copy instead.
    char small[6];
    contents = careadlinkat(AT_FDCWD, (dir / "l").c_str(), small, sizeof small, nullptr, readlinkat);
    ASSERT_NE(contents, nullptr);
    EXPECT_NE(contents, small);
    EXPECT_STREQ(contents, "target");
    free(contents);
}

// An allocator that refuses blocks above a megabyte and records the failure.
size_t failed_size = 0;
void *limited_allocate(size_t n)
{
    // Exactly one megabyte is still granted.
    return n > (1u << 20) ? nullptr : malloc(n);
}
void record_failure(size_t n)
{
    failed_size = n;
}

// A link reader for which every buffer is too small.
ssize_t always_full(int, const char *, char *buf, size_t size)
{
    memset(buf, 'x', size);
    return size;
}

TEST(careadlinkat, allocation_failure_calls_the_hook_and_gives_enomem)
{
    const allocator limited = {limited_allocate, realloc, free, record_failure};
    errno = 0;
    // The reader ignores the name, so no such link has to exist.
    EXPECT_EQ(careadlinkat(AT_FDCWD, "any", nullptr, 0, &limited, always_full), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(failed_size, size_t{2} << 20);  // 1024 doubled until refused
}

}  // namespace
}  // namespace fieldkit
