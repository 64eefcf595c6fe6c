#include "euidaccess.h"
#include "fadvise.h"
#include "mknod.h"
#include "savedir.h"
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(fadvise, accepts_any_stream_or_descriptor)
{
    fadvise(nullptr, FADVISE_SEQUENTIAL);
    fadvise(stdin, FADVISE_SEQUENTIAL);
    fdadvise(-1, 0, 0, FADVISE_NORMAL);
}

}  // namespace
}  // namespace fieldkit
