// Faults injected from outside the program: a full file system, failing
// writes, closes and renames of the destination (through the preloaded fault
// shim), standard output on a full device, and too little address space.
// After each fault the program must name the file, exit with status 1, keep
// an old file that it had backed up, and go on with later operands.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/mount.h>
#include <unistd.h>

using namespace testing_support;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(DEPLOY_SANITIZED)
constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif
#else
constexpr bool under_sanitizer = false;
#endif

// Fault scenarios run (one fault each) and those the program came through
// as it should; printed at the end of each test program.
int injected = 0;
int survived = 0;

struct faults : program_test {
    int injected_before = 0;

    void SetUp() override
    {
        write_file(dir / "a", "new content\n");
        write_file(dir / "c", "other content\n");
        write_file(dir / "dst", "old\n");
        make_dir(dir / "d");
    }

    static void TearDownTestSuite()
    {
        std::cout << "fault summary: " << injected << " injected, " << survived
                  << " survived\n";
    }

    // Runs deploy with the shim failing OP on names matching PATTERN.
    run_result with_fault(const std::vector<std::string> &args, const std::string &op,
                          const std::string &pattern, int error_number = EIO)
    {
        run_options o = in_dir;
        o.preload = {FAULT_SHIM};
        o.env = {{"FAULT_OP", op},
                 {"FAULT_PATH", pattern},
                 {"FAULT_ERRNO", std::to_string(error_number)},
                 {"FAULT_LOG", dir / "fault.log"}};
        unlink((dir / "fault.log").c_str());
        run_result r = run(args, o);
        std::string log = exists(dir / "fault.log") ? read_file(dir / "fault.log") : "";
        if (log.rfind("fault ", 0) == 0 || log.find("\nfault ") != std::string::npos)
            injected++;
        return r;
    }

    // Counts one fault as survived when this test has seen no failure so far.
    void tally(bool fault_was_made)
    {
        EXPECT_TRUE(fault_was_made) << "the fault was not injected";
        if (fault_was_made && !HasFailure())
            survived++;
    }
};

TEST_F(faults, failing_writes_and_closes_of_the_destination_are_reported)
{
    struct row {
        std::vector<std::string> args;
        const char *op;
        const char *pattern;
        int error_number;
        const char *err;
        const char *dst_after;  // null: not checked
    };
    const row rows[] = {
        {{"a", "dst"}, "write", "*dst", EIO,
         "deploy: error writing 'dst': Input/output error\n", nullptr},
        {{"a", "dst"}, "write", "*dst", ENOSPC,
         "deploy: error writing 'dst': No space left on device\n", nullptr},
        {{"a", "dst"}, "close", "*dst", EIO,
         "deploy: failed to close 'dst': Input/output error\n", nullptr},
        // With a backup the old file is put back under its own name.
        {{"-b", "a", "dst"}, "write", "*dst", EIO,
         "deploy: error writing 'dst': Input/output error\n", "old\n"},
        {{"--backup=numbered", "a", "dst"}, "close", "*dst", EDQUOT,
         "deploy: failed to close 'dst': Disk quota exceeded\n", "old\n"},
        // The backup rename itself fails: the old file stays where it is.
        {{"-b", "a", "dst"}, "rename", "*dst~", EIO,
         "deploy: cannot backup 'dst': Input/output error\n", "old\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        write_file(dir / "dst", "old\n");
        int before = injected;
        run_result res = with_fault(r.args, r.op, r.pattern, r.error_number);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(res.out, "");
        if (r.dst_after) {
            EXPECT_EQ(read_file(dir / "dst"), r.dst_after);
        }
        EXPECT_EQ(list_dir(dir.path),
                  (std::vector<std::string>{"a", "c", "d", "dst", "fault.log"}));
        tally(injected > before);
    }
}

TEST_F(faults, later_operands_still_run_after_a_fault)
{
    write_file(dir / "d/a", "old a\n");
    for (const char *op : {"write", "close"}) {
        SCOPED_TRACE(op);
        write_file(dir / "d/a", "old a\n");
        unlink((dir / "d/c").c_str());
        int before = injected;
        run_result r = with_fault({"-b", "-t", "d", "a", "c"}, op, "*d/a");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("'d/a'"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(dir / "d/a"), "old a\n");
        EXPECT_EQ(read_file(dir / "d/c"), "other content\n");
        EXPECT_EQ(list_dir(dir / "d"), (std::vector<std::string>{"a", "c"}));
        tally(injected > before);
    }
}

TEST_F(faults, a_full_file_system_while_copying)
{
    SKIP_UNLESS(prerequisite::mount);
    std::string small = dir / "small";
    make_dir(small);
    tmpfs_mount mnt(small, "64k");
    ASSERT_TRUE(mnt.mounted);
    write_file(dir / "big", std::string(300000, 'x'));
    write_file(dir / "tiny", "tiny\n");

    struct row {
        std::vector<std::string> args;
        const char *err;
        const char *old_after;  // content of small/old afterwards; null: not checked
        bool tiny_placed;
    };
    const row rows[] = {
        {{"big", "small/old"}, "deploy: error writing 'small/old': No space left on device\n",
         nullptr, false},
        {{"-b", "big", "small/old"},
         "deploy: error writing 'small/old': No space left on device\n", "old\n", false},
        // The restored backup frees the space again, so the next operand fits.
        {{"--backup=numbered", "-t", "small", "big", "tiny"},
         "deploy: error writing 'small/big': No space left on device\n", nullptr, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.err);
        for (const std::string &n : list_dir(small))
            unlink((small + "/" + n).c_str());
        write_file(small + "/old", "old\n");
        write_file(small + "/big", "old big\n");
        run_result res = run(r.args, in_dir);
        injected++;
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        if (r.old_after) {
            EXPECT_EQ(read_file(small + "/old"), r.old_after);
            EXPECT_FALSE(exists(small + "/old~"));
        }
        if (r.tiny_placed) {
            EXPECT_EQ(read_file(small + "/big"), "old big\n");
            EXPECT_EQ(read_file(small + "/tiny"), "tiny\n");
            EXPECT_EQ(list_dir(small), (std::vector<std::string>{"big", "old", "tiny"}));
        }
        tally(true);
    }
}

TEST_F(faults, standard_output_on_a_full_device)
{
    SKIP_UNLESS(prerequisite::dev_full);
    const std::vector<std::string> cases[] = {
        {"-v", "a", "dst"},
        {"--help"},
        {"--version"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        write_file(dir / "dst", "old\n");
        run_options o = in_dir;
        o.stdout_path = "/dev/full";
        run_result r = run(args, o);
        injected++;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "deploy: write error: No space left on device\n");
        // The file itself is placed; only the report is lost.
        if (args[0] == "-v") {
            EXPECT_EQ(read_file(dir / "dst"), "new content\n");
        }
        tally(true);
    }
}

TEST_F(faults, too_little_address_space_ends_with_memory_exhausted)
{
    if (under_sanitizer)
        GTEST_SKIP() << "needs a build without the address sanitizer, which reserves "
                        "far more address space than any limit here";
    // A name that needs sizeable buffers to be examined, quoted and reported.
    std::string name(120000, 'n');
    const std::vector<std::string> args = {name, "dst"};
    run_result unlimited = run(args, in_dir);
    ASSERT_EQ(unlimited.status, 1);

    // The lowest limit at which the program starts at all with arguments
    // of this size; below it the loader, not the program, gives up.  The
    // long name goes along because its stack counts against the limit: with
    // the run-time libraries linked in, the loader needs little beyond the
    // arguments, and a start found without them falls below what they need.
    long step = 64 * 1024;
    long start = 0;
    for (long limit = step; limit < 256L * 1024 * 1024; limit += step) {
        run_options o = in_dir;
        o.address_space_limit = limit;
        if (run({"--version", name}, o).status == 0) {
            start = limit;
            break;
        }
    }
    ASSERT_NE(start, 0) << "the program never started under a limit";

    int exhausted = 0;
    for (long limit = start; limit < start + 128 * step; limit += step) {
        SCOPED_TRACE(limit);
        run_options o = in_dir;
        o.address_space_limit = limit;
        run_result r = run(args, o);
        injected++;
        EXPECT_LT(r.status, 128) << "ended by a signal";
        if (r.err == "deploy: memory exhausted\n") {
            EXPECT_EQ(r.status, 1);
            exhausted++;
        } else {
            EXPECT_EQ(r.status, unlimited.status);
            EXPECT_EQ(r.err, unlimited.err);
        }
        tally(true);
    }
    EXPECT_GT(exhausted, 0) << "no limit made an allocation fail";
    std::cout << "memory exhausted under " << exhausted << " of 128 limits from " << start
              << " bytes\n";
}

}  // namespace
