#include "safe-walk.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using namespace testing_support;

constexpr uid_t another_uid = 12345;

// The device and inode of what FD holds, and of what NAME is, following
// links, for comparing.
std::pair<dev_t, ino_t> id_of_fd(int fd)
{
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return {st.st_dev, st.st_ino};
}

std::pair<dev_t, ino_t> id_of(const std::string &name)
{
    struct stat st {};
    EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
    return {st.st_dev, st.st_ino};
}

void link_as(const std::string &target, const std::string &link, uid_t owner)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
    ASSERT_EQ(lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0) << link;
}

// Each way a link is met, for a link owned by root, by the effective user
// (root here too) or by another user, in a directory that others may write
// or not.  Only another user's link in a directory others may write is
// refused; it is named as the caller wrote it.
TEST(safe_open, follows_a_link_only_where_no_one_else_could_have_planted_it)
{
    SKIP_UNLESS(prerequisite::root);
    struct way {
        const char *what;
        std::string name;  // with L for the link's directory and name
        const char *target;  // what the link holds
        int flags;
        const char *refused;  // the refused link's name, after the written directory
    };
    const way ways[] = {
        {"a directory on the way", "L/l/inner", "../real", O_PATH | O_DIRECTORY, "L/l"},
        {"the last component", "L/l", "../real", O_PATH | O_DIRECTORY, "L/l"},
        {"the last component, read", "L/l", "../real", O_RDONLY | O_DIRECTORY, "L/l"},
        {"the last, with a slash", "L/l/", "../real", O_PATH, "L/l"},
        {"an absolute target", "L/l/inner", "", O_PATH | O_DIRECTORY, "L/l"},
    };
    struct owner_row {
        const char *what;
        uid_t uid;
    };
    const owner_row owners[] = {{"root's", 0}, {"another user's", another_uid}};
    for (bool shared : {false, true}) {
        for (const owner_row &o : owners) {
            for (const way &w : ways) {
                SCOPED_TRACE(std::string(w.what) + ", " + o.what + ", "
                             + (shared ? "shared" : "private"));
                scratch_dir dir;
                const std::string holding = shared ? "shared" : "private";
                make_dir(dir / holding, shared ? 0777 : 0755);
                make_dir(dir / "real");
                make_dir(dir / "real/inner");
                std::string target = *w.target ? w.target : dir / "real";
                link_as(target, dir / (holding + "/l"), o.uid);
                std::string name = w.name;
                name.replace(0, 1, holding);
                std::string followed = dir / (name.find("inner") != std::string::npos
                                                  ? "real/inner"
                                                  : "real");
                int at = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
                ASSERT_GE(at, 0);
                walk_report report;
                report.written_dir = "top/";
                errno = 0;
                int fd = safe_open(at, name.c_str(), w.flags, &report);
                int err = errno;
                close(at);
                bool refused = shared && o.uid != 0;
                if (refused) {
                    EXPECT_EQ(fd, -1);
                    EXPECT_EQ(err, EACCES);
                    std::string expected = w.refused;
                    expected.replace(0, 1, holding);
                    EXPECT_EQ(report.refused_link, "top/" + expected);
                } else {
                    ASSERT_GE(fd, 3) << strerror(err);
                    EXPECT_EQ(id_of_fd(fd), id_of(followed));
                    EXPECT_EQ(report.refused_link, "");
                    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                    close(fd);
                }
            }
        }
    }
}

// A link found in a link's target is judged where it is, and named by the
// target's text.
TEST(safe_open, judges_a_link_inside_a_target_where_it_lies)
{
    SKIP_UNLESS(prerequisite::root);
    scratch_dir dir;
    make_dir(dir / "private", 0755);
    make_dir(dir / "shared", 0777);
    make_dir(dir / "real");
    link_as("../shared/planted", dir / "private/l", 0);
    link_as("../real", dir / "shared/planted", another_uid);
    walk_report report;
    EXPECT_EQ(safe_open(AT_FDCWD, (dir / "private/l").c_str(), O_PATH, &report), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(report.refused_link, dir / "private/../shared/planted");
}

void opens_like_openat();

// Where the kernel resolves names without meeting links (openat2) and where
// it cannot, which walks every name one component at a time.
TEST(safe_open, opens_like_openat_where_every_link_is_its_own)
{
    for (bool with_openat2 : {true, false}) {
        SCOPED_TRACE(with_openat2 ? "with openat2" : "without openat2");
        if (!with_openat2 && !have(prerequisite::seccomp))
            continue;
        EXPECT_EQ(run_in_child([&] {
                      if (!with_openat2 && !install_syscall_failure({SYS_openat2, ENOSYS}))
                          _exit(2);
                      opens_like_openat();
                  }),
                  0);
    }
}

void opens_like_openat()
{
    scratch_dir dir;
    make_dir(dir / "real");
    write_file(dir / "real/file", "x");
    ASSERT_EQ(symlink("real", (dir / "rel").c_str()), 0);
    ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "abs").c_str()), 0);
    ASSERT_EQ(symlink("rel/file", (dir / "chain").c_str()), 0);
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    struct row {
        const char *name;
        int flags;
        const char *opens;  // what it opens, or "" for a failure with ERR
        int err;
    };
    const row rows[] = {
        {"real/file", O_RDONLY, "real/file", 0},
        {"rel/file", O_RDONLY, "real/file", 0},
        {"abs/file", O_RDONLY, "real/file", 0},
        {"chain", O_RDONLY, "real/file", 0},
        {"rel/../real/file", O_RDONLY, "real/file", 0},
        {"./rel//file", O_RDONLY, "real/file", 0},
        {"rel/", O_PATH, "real", 0},
        {"rel", O_PATH | O_DIRECTORY, "real", 0},
        {"chain/", O_RDONLY, "", ENOTDIR},
        {"rel/file/x", O_RDONLY, "", ENOTDIR},
        {"rel/missing", O_RDONLY, "", ENOENT},
        {"dangling", O_RDONLY, "", ENOENT},
        {"loop", O_RDONLY, "", ELOOP},
        {"rel", O_RDONLY | O_NOFOLLOW, "", ELOOP},
        {"", O_RDONLY, "", ENOENT},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int at = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(at, 0);
        walk_report report;
        errno = 0;
        int fd = safe_open(at, r.name, r.flags, &report);
        int err = errno;
        close(at);
        EXPECT_EQ(report.refused_link, "");
        if (*r.opens) {
            ASSERT_GE(fd, 0) << strerror(err);
            EXPECT_EQ(id_of_fd(fd), id_of(dir / r.opens));
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, r.err) << strerror(err);
        }
    }
    // With O_PATH and O_NOFOLLOW, a link at the end is opened as itself.
    int fd = safe_open(AT_FDCWD, (dir / "rel").c_str(), O_PATH | O_NOFOLLOW);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(fd);
}

// Every directory a name is looked up in, for a name that another user
// must not be able to redirect.
TEST(safe_open, tells_whether_every_directory_on_the_way_is_closed_to_others)
{
    scratch_dir dir;
    make_dir(dir / "closed", 0755);
    make_dir(dir / "closed/in", 0755);
    make_dir(dir / "open", 0777);
    make_dir(dir / "open/in", 0755);
    make_dir(dir / "sticky", 01777);
    make_dir(dir / "sticky/in", 0755);
    ASSERT_EQ(symlink("../open/in", (dir / "closed/to-open").c_str()), 0);
    struct row {
        const char *name;
        bool closed;
    };
    const row rows[] = {
        {"closed/in", true}, {"open/in", false}, {"sticky/in", true}, {"closed/to-open", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int at = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(at, 0);
        walk_report report;
        int fd = safe_open(at, r.name, O_PATH | O_DIRECTORY, &report, WALK_CHECK_DIRS);
        close(at);
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(report.closed_to_others, r.closed);
        close(fd);
    }
}

TEST(dir_closed_to_others, asks_the_owner_and_who_may_write)
{
    scratch_dir dir;
    struct row {
        mode_t mode;
        bool closed, closed_if_sticky_counts;
    };
    const row rows[] = {
        {0755, true, true}, {0775, false, false}, {0757, false, false},
        {01777, false, true}, {0700, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        remove_tree(dir / "d");
        make_dir(dir / "d", r.mode);
        int fd = open((dir / "d").c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dir_closed_to_others(fd), r.closed);
        EXPECT_EQ(dir_closed_to_others(fd, true), r.closed_if_sticky_counts);
        close(fd);
    }
    if (running_as_root()) {
        // Another user's directory is not closed to that user.
        ASSERT_EQ(chown((dir / "d").c_str(), another_uid, static_cast<gid_t>(-1)), 0);
        int fd = open((dir / "d").c_str(), O_PATH | O_DIRECTORY);
        EXPECT_FALSE(dir_closed_to_others(fd));
        close(fd);
    }
    write_file(dir / "f", "x");
    int fd = open((dir / "f").c_str(), O_PATH);
    errno = 0;
    EXPECT_FALSE(dir_closed_to_others(fd));
    EXPECT_EQ(errno, ENOTDIR);
    close(fd);
}

}  // namespace
}  // namespace fieldkit
