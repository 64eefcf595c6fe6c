#include "euidaccess.h"
#include "fadvise.h"
#include "mknod.h"
#include "savedir.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// This executable's posix_fadvise stands in front of the C library's: it
// records each call as the library code made it, then gives the advice to
// the kernel and returns its answer.
namespace {
struct advice_call {
    int fd;
    off_t offset, len;
    int advice;
    int result;  // 0 or the kernel's error number
};
std::vector<advice_call> advice_calls;
}  // namespace

extern "C" int posix_fadvise(int fd, off_t offset, off_t len, int advice) noexcept
{
    const int saved = errno;
    const int result = syscall(SYS_fadvise64, fd, offset, len, advice) == 0 ? 0 : errno;
    errno = saved;
    advice_calls.push_back({fd, offset, len, advice, result});
    return result;
}

namespace fieldkit {
namespace {

using testing_support::lstat_of;
using testing_support::scratch_dir;
using testing_support::write_file;

TEST(rpl_mknod, makes_fifos_without_privilege)
{
    scratch_dir dir;
    ASSERT_EQ(rpl_mknod((dir / "p").c_str(), S_IFIFO | 0640, 0), 0);
    struct stat st = lstat_of(dir / "p");
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    errno = 0;
    EXPECT_EQ(rpl_mknod((dir / "p").c_str(), S_IFIFO | 0640, 0), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST(euidaccess, checks_with_the_effective_ids)
{
    scratch_dir dir;
    write_file(dir / "locked", "x", 0);
    EXPECT_EQ(euidaccess((dir / "locked").c_str(), F_OK), 0);
    errno = 0;
    EXPECT_EQ(euidaccess((dir / "missing").c_str(), F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    // Only the owner's lack of permission counts for an ordinary user.
    int expected = geteuid() == 0 ? 0 : -1;
    EXPECT_EQ(euidaccess((dir / "locked").c_str(), R_OK), expected);
}

TEST(savedir, lists_entries_without_dot_and_dotdot)
{
    scratch_dir dir;
    write_file(dir / "b", "");
    write_file(dir / "a", "");
    std::vector<std::string> names;
    ASSERT_TRUE(savedir(dir.path.c_str(), names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    errno = 0;
    EXPECT_FALSE(savedir((dir / "missing").c_str(), names));
    EXPECT_EQ(errno, ENOENT);
}

// The advice reaches the kernel as given, for a stream's whole file; no
// stream makes no call, and a descriptor the kernel refuses is no error.
TEST(fadvise, gives_the_advice_for_a_stream_or_descriptor_to_the_kernel)
{
    scratch_dir dir;
    write_file(dir / "f", std::string(8192, 'x'));
    FILE *fp = fopen((dir / "f").c_str(), "r");
    ASSERT_NE(fp, nullptr);
    const int fd = fileno(fp);
    advice_calls.clear();

    fadvise(nullptr, FADVISE_SEQUENTIAL);
    EXPECT_TRUE(advice_calls.empty());
    fadvise(fp, FADVISE_SEQUENTIAL);
    fdadvise(fd, 4096, 100, FADVISE_WILLNEED);
    fdadvise(fd, 0, 0, FADVISE_DONTNEED);
    fdadvise(-1, 0, 0, FADVISE_NORMAL);
    fclose(fp);

    struct row {
        int fd;
        off_t offset, len;
        int advice;
        int result;
    };
    const row expected[] = {
        {fd, 0, 0, POSIX_FADV_SEQUENTIAL, 0},
        {fd, 4096, 100, POSIX_FADV_WILLNEED, 0},
        {fd, 0, 0, POSIX_FADV_DONTNEED, 0},
        {-1, 0, 0, POSIX_FADV_NORMAL, EBADF},
    };
    ASSERT_EQ(advice_calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(advice_calls[i].fd, expected[i].fd);
        EXPECT_EQ(advice_calls[i].offset, expected[i].offset);
        EXPECT_EQ(advice_calls[i].len, expected[i].len);
        EXPECT_EQ(advice_calls[i].advice, expected[i].advice);
        EXPECT_EQ(advice_calls[i].result, expected[i].result);
    }
}

}  // namespace
}  // namespace fieldkit
