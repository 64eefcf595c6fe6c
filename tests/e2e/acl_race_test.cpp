// A target directory given a default ACL while a run places files into it.
// Whoever owns the directory may add one at any moment; the files made after
// it inherit its entries, and a named user's entry would be widened by the
// final mode (the mask follows the group bits) to read a 0640 secret or run
// a 4750 program.  Each new file's mode must replace whatever ACL it got,
// decided from that file, not from what the directory said earlier.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The kernel's binary form of "default: user::rwx, user:nobody:rwx,
// group::r-x, mask::rwx, other::r-x".
std::string default_acl_for_nobody()
{
    const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
        {0x01, 7, 0xFFFFFFFF}, {0x02, 7, nobody_uid}, {0x04, 5, 0xFFFFFFFF},
        {0x10, 7, 0xFFFFFFFF}, {0x20, 5, 0xFFFFFFFF}};
    std::string out = std::string("\x02\0\0\0", 4);
    for (const auto &e : entries) {
        for (int i = 0; i < 2; i++)
            out.push_back(static_cast<char>(e.tag >> (8 * i)));
        for (int i = 0; i < 2; i++)
            out.push_back(static_cast<char>(e.perm >> (8 * i)));
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<char>(e.id >> (8 * i)));
    }
    return out;
}

int give_default_acl(const std::string &dir)
{
    const std::string acl = default_acl_for_nobody();
    return setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0);
}

struct acl_race : program_test {
    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::acls);
        write_file(dir / "strip.sh", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
        for (const char *name : {"a", "b", "c"})
            write_file(dir / name, std::string("content of ") + name + "\n");
    }

    // A fresh target directory T that passes on no ACL.
    void fresh_target()
    {
        remove_tree(dir / "t");
        make_dir(dir / "t");
        // Whatever the scratch directory's own parent would pass on.
        (void) removexattr((dir / "t").c_str(), "system.posix_acl_default");
    }

    // NAME (in T) has MODE and no ACL entry of its own.
    void expect_exactly(const std::string &name, mode_t mode)
    {
        const std::string placed = dir / ("t/" + name);
        EXPECT_EQ(mode_of(placed), mode) << name;
        bool has_acl = getxattr(placed.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
        EXPECT_EQ(has_acl ? 0 : errno, ENODATA) << name << " has an ACL of its own";
    }
};

struct row {
    std::vector<std::string> options;
    mode_t mode;
};

const row rows[] = {
    {{}, 0755},
    {{"-m", "0640"}, 0640},
    {{"-m", "0660"}, 0660},
    {{"-m", "0750"}, 0750},
    {{"-m", "4750"}, 04750},
    {{"--atomic", "-m", "0640"}, 0640},
    {{"-s", "--strip-program=./strip.sh", "-m", "0750"}, 0750},
};

// The run waits for a FIFO's writer after its first file; the writer gives
// the directory its default ACL before it writes, so that every later file
// is made under it.
TEST_F(acl_race, a_default_acl_given_while_the_run_waits_leaves_later_files_exact)
{
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.options));
        fresh_target();
        unlink((dir / "fifo").c_str());
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
        const std::string target = dir / "t", fifo = dir / "fifo";
        pid_t writer = fork();
        if (writer == 0) {
            // Returns once the run has the FIFO open, after its first file.
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd < 0 || give_default_acl(target) != 0)
                _exit(1);
            _exit(write(fd, "through the pipe\n", 17) == 17 ? 0 : 1);
        }
        std::vector<std::string> args = r.options;
        for (const char *a : {"-t", "t", "a", "fifo", "b", "c"})
            args.push_back(a);
        run_result res = deploy(args);
        int writer_status = -1;
        waitpid(writer, &writer_status, 0);
        ASSERT_EQ(writer_status, 0) << "the default ACL could not be given";
        EXPECT_EQ(res.status, 0) << res.err;
        for (const char *name : {"a", "fifo", "b", "c"})
            expect_exactly(name, r.mode);
    }
}

// A racer that owns the directory gives it the default ACL and takes it
// away again in a loop while runs place files; bounded in rounds and time.
TEST_F(acl_race, a_default_acl_toggled_by_a_racer_never_reaches_a_placed_file)
{
    std::vector<std::string> sources;
    for (int i = 0; i < 40; i++) {
        sources.push_back("s" + std::to_string(i));
        write_file(dir / sources.back(), "source " + std::to_string(i) + "\n");
    }
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    for (; rounds < 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15);
         rounds++) {
        const row &r = rows[rounds % 2 ? 4 : 5];  // -m 4750, --atomic -m 0640
        SCOPED_TRACE(rounds);
        fresh_target();
        const std::string target = dir / "t";
        if (running_as_root()) {
            ASSERT_EQ(chown(target.c_str(), nobody_uid, nobody_gid), 0);
        }
        pid_t racer = fork();
        if (racer == 0) {
            if (running_as_root()
                && (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0
                    || setuid(nobody_uid) != 0))
                _exit(126);
            for (;;) {
                (void) give_default_acl(target);
                (void) removexattr(target.c_str(), "system.posix_acl_default");
            }
        }
        std::vector<std::string> args = r.options;
        args.push_back("-t");
        args.push_back("t");
        args.insert(args.end(), sources.begin(), sources.end());
        run_result res = deploy(args);
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        EXPECT_EQ(res.status, 0) << res.err;
        for (const std::string &name : sources)
            expect_exactly(name, r.mode);
        if (HasFailure())
            break;
    }
    std::cout << "default ACL racer: " << rounds << " rounds\n";
}

}  // namespace
