#include "proc-fd.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using namespace testing_support;

TEST(proc_fd_name, names_the_descriptor_and_what_is_inside_it)
{
    EXPECT_EQ(proc_fd_name(7), "/proc/self/fd/7");
    EXPECT_EQ(proc_fd_name(12, "-x"), "/proc/self/fd/12/-x");
}

// What the machine's own /proc looks like from here, asked another way.
bool proc_looks_like_the_kernels()
{
    struct statfs fs;
    struct stat root;
    return statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC
           && stat("/", &root) == 0 && (root.st_uid == 0 || root.st_uid == geteuid())
           && (root.st_mode & 022) == 0;
}

TEST(proc_is_kernels, answers_once_and_keeps_errno)
{
    EXPECT_EQ(run_in_child([] {
                  errno = EXDEV;
                  bool first = proc_is_kernels();
                  EXPECT_EQ(errno, EXDEV);
                  EXPECT_EQ(first, proc_looks_like_the_kernels());
                  EXPECT_EQ(proc_is_kernels(), first);
              }),
              0);
}

// In a mount namespace of its own, a child gets /proc taken away, a tmpfs
// of symbolic links in its place, or a root directory that another user
// owns (a chroot of theirs) with a real proc in it: none of them is trusted.
TEST(proc_is_kernels, trusts_only_the_kernels_proc_under_a_root_of_ours)
{
    SKIP_UNLESS(prerequisite::mount_namespace);
    scratch_dir tree;
    make_dir(tree / "proc");
    struct row {
        const char *what;
        bool trusted;
        std::function<bool()> set_up;
    };
    const std::string root = tree.path;
    const row rows[] = {
        {"no /proc", false, [] { return umount2("/proc", MNT_DETACH) == 0; }},
        {"a tmpfs of links", false,
         [] {
             return mount("fake", "/proc", "tmpfs", 0, nullptr) == 0
                    && symlink("/", "/proc/self") == 0;
         }},
        {"another user's root", false,
         [root] {
             return chown(root.c_str(), nobody_uid, nobody_gid) == 0
                    && mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0
                    && chroot(root.c_str()) == 0 && chdir("/") == 0;
         }},
        {"a root of ours", true,
         [root] {
             return chown(root.c_str(), 0, 0) == 0
                    && mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0
                    && chroot(root.c_str()) == 0 && chdir("/") == 0;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run_in_child([&] {
                      if (!enter_private_mount_namespace() || !r.set_up())
                          _exit(2);
                      EXPECT_EQ(proc_is_kernels(), r.trusted);
                  }),
                  0);
    }
    ASSERT_EQ(chown(root.c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace fieldkit
