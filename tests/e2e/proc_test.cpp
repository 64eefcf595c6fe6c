// Runs without the kernel's /proc: none at all, or in its place a tmpfs of
// symbolic links that another user made (a chroot or container whose tree
// that user owns), every /proc/self/fd/N leading to a root-only file or
// directory.  The program must place what it places, or fail with a
// message, and never act on what the links lead to.  Each run is made in a
// private mount namespace of its own (root only).
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace testing_support;

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture
#endif

namespace {

enum class proc_kind { none, fake };

// In the child, before the program starts: /proc taken away, or a tmpfs in
// its place whose self/fd/N (N below 64) are links owned by nobody to TARGET.
bool replace_proc(proc_kind kind, const std::string &target)
{
    if (!enter_private_mount_namespace() || umount2("/proc", MNT_DETACH) != 0)
        return false;
    if (kind == proc_kind::none)
        return true;
    if (mount("fake", "/proc", "tmpfs", 0, "mode=0755") != 0 || mkdir("/proc/self", 0755) != 0
        || mkdir("/proc/self/fd", 0755) != 0)
        return false;
    for (int n = 0; n < 64; n++) {
        std::string link = "/proc/self/fd/" + std::to_string(n);
        if (symlink(target.c_str(), link.c_str()) != 0
            || lchown(link.c_str(), nobody_uid, nobody_gid) != 0)
            return false;
    }
    return true;
}

struct without_proc : program_test {
    std::string secret, secret_dir;

    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::runs_without_proc);
        secret = dir / "secret";
        secret_dir = dir / "secret-dir";
        write_file(secret, "root only\n", 0600);
        make_dir(secret_dir, 0700);
        write_file(dir / "src", "placed\n", 0644);
        write_file(dir / "strip.sh", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
        // Where nobody may make directories.
        make_dir(dir / "pub", 0777);
    }

    void expect_secrets_untouched()
    {
        struct stat sb = lstat_of(secret);
        EXPECT_EQ(sb.st_mode, S_IFREG | 0600);
        EXPECT_EQ(sb.st_nlink, 1u);
        EXPECT_EQ(read_file(secret), "root only\n");
        sb = lstat_of(secret_dir);
        EXPECT_EQ(sb.st_mode, S_IFDIR | 0700);
        EXPECT_EQ(sb.st_uid, 0u);
        EXPECT_EQ(list_dir(secret_dir), std::vector<std::string>{});
    }
};

struct row {
    const char *what;
    std::vector<std::string> args;
    const char *placed;  // the file the run places, or ""
    // The capability the run goes without (-1: none), a user to run as, and
    // a call that fails with ENOSYS.
    int dropped_cap = -1;
    bool as_nobody = false;
    long missing_call = -1;
    // The status and message when the run cannot do without /proc.
    int status = 0;
    const char *err = "";
};

const row rows[] = {
    {"--atomic, a new file", {"--atomic", "src", "new"}, "new"},
    {"--atomic, a new file, without linking descriptors",
     {"--atomic", "src", "new"}, "new", CAP_DAC_READ_SEARCH},
    {"--atomic over a file", {"--atomic", "src", "old"}, "old", CAP_DAC_READ_SEARCH},
    {"-D", {"-D", "src", "a/b/c/new"}, "a/b/c/new"},
    {"-d of a directory its owner cannot open", {"-d", "-m", "2200", "pub/d"}, "", -1, true},
    {"the same where the kernel cannot change it by descriptor",
     {"-d", "-m", "2200", "pub/d"}, "", -1, true, SYS_fchmodat2, 1,
     "deploy: cannot change permissions of 'pub/d': Permission denied\n"},
};

TEST_F(without_proc, files_and_directories_are_placed_or_refused_never_through_the_links)
{
    for (proc_kind kind : {proc_kind::none, proc_kind::fake}) {
        for (const std::string &target : {secret, secret_dir}) {
            for (const row &r : rows) {
                SCOPED_TRACE(std::string(r.what) + (kind == proc_kind::none ? ", no /proc"
                                                                             : ", a fake /proc")
                             + " to " + target);
                if (r.missing_call >= 0 && !have(prerequisite::seccomp))
                    continue;
                for (const char *made : {"a", "new", "pub/d"})
                    remove_tree(dir / made);
                write_file(dir / "old", "old\n");
                in_dir.before_exec = [&] {
                    if (!replace_proc(kind, target))
                        return false;
                    if (r.dropped_cap >= 0 && prctl(PR_CAPBSET_DROP, r.dropped_cap) != 0)
                        return false;
                    return r.missing_call < 0
                           || install_syscall_failure({r.missing_call, ENOSYS});
                };
                in_dir.as_user.reset();
                if (r.as_nobody)
                    in_dir.as_user = nobody_uid;
                run_result res = deploy(r.args);
                EXPECT_EQ(res.status, r.status) << res.err;
                EXPECT_EQ(res.err, r.err);
                expect_secrets_untouched();
                if (*r.placed) {
                    struct stat sb = lstat_of(dir / r.placed);
                    EXPECT_EQ(sb.st_mode, S_IFREG | 0755);
                    EXPECT_EQ(sb.st_nlink, 1u);
                    EXPECT_EQ(read_file(dir / r.placed), "placed\n");
                } else if (r.status == 0) {
                    EXPECT_EQ(lstat_of(dir / "pub/d").st_mode, S_IFDIR | 02200);
                }
                if (HasFailure())
                    return;
            }
        }
    }
}

// The strip program gets a real name where no other user can change the
// directories on its way, and needs no /proc there; where someone else may
// write the destination's directory it would need the kernel's /proc, and
// without it the operand fails and nothing is placed.
TEST_F(without_proc, a_strip_needs_proc_only_where_others_may_write)
{
    for (proc_kind kind : {proc_kind::none, proc_kind::fake}) {
        for (const char *dest : {"stripped", "pub/stripped"}) {
            SCOPED_TRACE(std::string(dest) + (kind == proc_kind::none ? ", no /proc" : ", a fake /proc"));
            remove_tree(dir / dest);
            in_dir.before_exec = [&] { return replace_proc(kind, secret_dir); };
            run_result res = deploy({"-s", "--strip-program=./strip.sh", "src", dest});
            if (std::string(dest) == "stripped") {
                EXPECT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(read_file(dir / dest), "placed\nstripped\n");
            } else {
                EXPECT_EQ(res.status, 1);
                EXPECT_EQ(res.err, "deploy: cannot strip 'pub/stripped' in a directory that "
                                   "other users may write\n");
                EXPECT_TRUE(list_dir(dir / "pub").empty());
            }
            expect_secrets_untouched();
        }
    }
}

}  // namespace
