// Faults injected from outside the program: a full file system, failing
// writes, closes and renames of the destination (through the preloaded fault
// shim), failing system calls (through strace's fault injection), standard
// output on a full device, and too little address space.
// After each fault the program must name the file, exit with status 1, keep
// an old file that it had backed up, and go on with later operands.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/mount.h>
#include <unistd.h>

using namespace testing_support;

namespace {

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

    // Runs deploy under strace with STRACE_ARGS (which choose the calls to
    // trace and to fail), its trace written to TRACE when given.  deploy is
    // found through PATH, so that it is still called by its own name.
    run_result under_strace(const std::vector<std::string> &strace_args,
                            const std::vector<std::string> &args, const std::string &trace = "")
    {
        run_options o = traced_by_strace(in_dir);
        std::string program = deploy_program();
        const char *path = getenv("PATH");
        o.env["PATH"] =
            program.substr(0, program.rfind('/')) + ":" + (path ? path : "/usr/bin:/bin");
        std::vector<std::string> all = {"-o", trace.empty() ? "/dev/null" : trace};
        all.insert(all.end(), strace_args.begin(), strace_args.end());
        all.push_back("deploy");
        all.insert(all.end(), args.begin(), args.end());
        return run(all, o);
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
        const char *dst_after;  // null: no file is left at the name
    };
    // A failed copy leaves no partial file behind; with a backup the old
    // file is put back under its own name.
    const row rows[] = {
        {{"a", "dst"}, "write", "*dst", EIO,
         "deploy: error writing 'dst': Input/output error\n", nullptr},
        {{"a", "dst"}, "write", "*dst", ENOSPC,
         "deploy: error writing 'dst': No space left on device\n", nullptr},
        {{"a", "dst"}, "close", "*dst", EIO,
         "deploy: failed to close 'dst': Input/output error\n", nullptr},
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
        std::vector<std::string> left = {"a", "c", "d", "fault.log"};
        if (r.dst_after) {
            EXPECT_EQ(read_file(dir / "dst"), r.dst_after);
            left.insert(left.begin() + 3, "dst");
        }
        EXPECT_EQ(list_dir(dir.path), left);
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

TEST_F(faults, a_failed_fstat_of_the_new_destination_puts_the_backup_back)
{
    SKIP_UNLESS(prerequisite::strace);
    // Traced by an absolute name, strace sees only the calls on descriptors
    // open on the file: the first status call is the one right after the
    // exclusive create.  A dry run tells which system call that is.
    const std::string dst = dir / "dst";
    const std::vector<std::string> watch = {"-P", dst, "-e", "trace=fstat,newfstatat,statx"};
    const std::vector<std::string> args = {"--backup=numbered", "a", "dst"};
    scratch_dir traces;
    ASSERT_EQ(under_strace(watch, args, traces / "dry").status, 0);
    std::ifstream dry(traces / "dry");
    std::string first;
    std::getline(dry, first);
    std::string call = first.substr(0, first.find('('));
    ASSERT_FALSE(call.empty()) << "no status call on the destination was traced";

    for (const std::string &n : list_dir(dir.path))
        if (n.rfind("dst", 0) == 0)
            unlink((dir / n).c_str());
    write_file(dst, "old\n");
    std::vector<std::string> inject = watch;
    inject.insert(inject.end(), {"-e", "inject=" + call + ":error=EIO:when=1"});
    run_result r = under_strace(inject, args);
    injected++;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "deploy: cannot fstat 'dst': Input/output error\n");
    EXPECT_EQ(read_file(dst), "old\n");
    EXPECT_EQ(mode_of(dst), 0644u);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a", "c", "d", "dst"}));
    tally(true);
}

TEST_F(faults, times_that_cannot_be_preserved_fail_the_operand)
{
    SKIP_UNLESS(prerequisite::strace);
    // The first utimensat is the engine's, on the new copy; with -s the
    // front end sets the times again after the strip program.
    struct row {
        std::vector<std::string> args;
        const char *dst_after;
        std::vector<std::string> files_after;
    };
    // Like any failed copy, it takes the copy back: the backup comes back,
    // and without one no file is left at the name.
    const row rows[] = {
        {{"-p", "a", "dst"}, nullptr, {"a", "c", "d"}},
        {{"-p", "-s", "--strip-program=true", "a", "dst"}, nullptr, {"a", "c", "d"}},
        {{"-p", "-b", "a", "dst"}, "old\n", {"a", "c", "d", "dst"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        write_file(dir / "dst", "old\n");
        run_result res = under_strace(
            {"-e", "trace=utimensat", "-e", "inject=utimensat:error=EPERM:when=1"}, r.args);
        injected++;
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, "deploy: preserving times for 'dst': Operation not permitted\n");
        if (r.dst_after) {
            EXPECT_EQ(read_file(dir / "dst"), r.dst_after);
        }
        EXPECT_EQ(list_dir(dir.path), r.files_after);
        tally(true);
    }
}

TEST_F(faults, a_read_error_under_compare_makes_the_copy)
{
    SKIP_UNLESS(prerequisite::strace);
    // Three full blocks of the comparison and five bytes more: each file is
    // read in four reads and a fifth that finds its end.  Traced by an
    // absolute name, only the reads of the comparison are counted (the copy
    // itself moves the data in the kernel).
    const std::string content = std::string(3 * 4096, 'z') + "tail\n";
    struct row {
        const char *file;
        int when;
    };
    const row rows[] = {
        {"src", 2},  // part-way through the source
        {"src", 5},  // where the source's end would be found
        {"dst", 5},  // where the destination's end would be found
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " read " + std::to_string(r.when));
        write_file(dir / "src", content);
        write_file(dir / "dst", content);
        run_result res = under_strace({"-P", dir / r.file, "-e", "trace=read", "-e",
                                       "inject=read:error=EIO:when=" + std::to_string(r.when)},
                                      {"-C", "-v", "-m", "644", "src", "dst"});
        injected++;
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.out, "removed 'dst'\n'src' -> 'dst'\n");
        EXPECT_EQ(read_file(dir / "dst"), content);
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
    // The address sanitizer reserves far more address space than any limit here.
    SKIP_UNLESS(prerequisite::unsanitized);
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
