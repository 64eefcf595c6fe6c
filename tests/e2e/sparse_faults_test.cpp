// The extent walk of a sparse source under failing seeks: each lseek of a
// run in turn fails with EIO (strace's fault injection).  The copy either
// ends complete, because the walk fell back to the plain transfer from a
// known offset, or fails naming the file; it never reports success with the
// wrong content.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// A file of SIZE bytes holding 4 KiB of data at each offset of AT and holes
// elsewhere; false when the file system did not make the holes.
bool make_sparse(const std::string &name, off_t size, const std::vector<off_t> &at)
{
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0)
        return false;
    for (size_t i = 0; i < at.size(); i++) {
        std::string block(4096, static_cast<char>('a' + i % 26));
        if (pwrite(fd, block.data(), block.size(), at[i]) != ssize_t(block.size()))
            return false;
    }
    struct stat st;
    bool sparse = fsync(fd) == 0 && fstat(fd, &st) == 0 && st.st_blocks < st.st_size / 512
                  && lseek(fd, 0, SEEK_DATA) == at.front();
    close(fd);
    return sparse;
}

struct sparse_faults : program_test {
    std::string strace;
    std::vector<std::string> tracing;  // how strace follows the program

    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::strace);
        strace = find_program("strace");
        // Stopping only at the traced calls makes a run several times
        // faster where strace and the kernel can.
        tracing = {"-f", "--seccomp-bpf"};
        if (under_strace({"-e", "trace=lseek", "/bin/true"}).status != 0)
            tracing = {};
    }

    run_result under_strace(const std::vector<std::string> &args)
    {
        run_options o = traced_by_strace(in_dir);
        std::vector<std::string> all = {"-q", "-o", dir / "strace.log"};
        all.insert(all.end(), tracing.begin(), tracing.end());
        all.insert(all.end(), args.begin(), args.end());
        return run(all, o);
    }

    // The lseek calls of a clean run of deploy SRC DST.
    int count_seeks(const std::string &src, const std::string &dst)
    {
        run_result r = under_strace({"-e", "trace=lseek", deploy_program(), src, dst});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / src), read_file(dir / dst));
        std::istringstream log(read_file(dir / "strace.log"));
        int n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find(" lseek(") != std::string::npos || line.rfind("lseek(", 0) == 0;
        return n;
    }
};

TEST_F(sparse_faults, every_failing_seek_gives_a_whole_copy_or_an_error)
{
    SKIP_UNLESS(prerequisite::holes);
    const off_t kib = 1024, mib = 1024 * kib;
    std::vector<off_t> many;  // more extents than one scan delivers
    for (off_t i = 0; i < 70; i++)
        many.push_back(i * 128 * kib);
    struct row {
        const char *name;
        off_t size;
        std::vector<off_t> data;
        int last;  // inject into the first 4 and the last LAST seeks; 0: all
    };
    const row rows[] = {
        // Two extents and a hole at the end: the scan finds the end of the
        // data in its first batch.
        {"two", 5 * mib, {mib, 3 * mib}, 0},
        // Data up to the end.
        {"tail", 4 * mib, {mib, 4 * mib - 4096}, 0},
        // Data from offset 0, over two batches of the scan.  The first
        // batch's seeks repeat those of the rows above; the last 40 hold the
        // whole second scan and the copy of its extents.
        {"many", 70 * 128 * kib + mib, many, 40},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(make_sparse(dir / r.name, r.size, r.data));
        std::string src = r.name, dst = std::string(r.name) + ".out";
        const std::set<std::string> messages = {
            "cannot lseek '" + src + "'",
            "cannot lseek '" + dst + "'",
            "'" + src + "': failed to get extents info",
            "error reading '" + src + "'",
            "error writing '" + dst + "'",
            "failed to extend '" + dst + "'",
        };
        int seeks = count_seeks(src, dst);
        EXPECT_GE(seeks, 4);
        // One run past the last seek fails nothing.
        for (int n = 1; n <= seeks + 1; n++) {
            if (r.last && n > 4 && n <= seeks - r.last)
                continue;
            SCOPED_TRACE("lseek " + std::to_string(n) + " of " + std::to_string(seeks));
            unlink((dir / dst).c_str());
            run_result res = under_strace(
                {"-e", "trace=lseek", "-e", "inject=lseek:error=EIO:when=" + std::to_string(n),
                 deploy_program(), src, dst});
            if (res.status == 0) {
                EXPECT_EQ(res.err, "");
                EXPECT_TRUE(read_file(dir / src) == read_file(dir / dst))
                    << "status 0 with content that differs from the source";
                continue;
            }
            EXPECT_EQ(res.status, 1);
            std::string prefix = deploy_program() + ": ", suffix = ": Input/output error\n";
            ASSERT_TRUE(res.err.size() > prefix.size() + suffix.size()
                        && res.err.compare(0, prefix.size(), prefix) == 0
                        && res.err.compare(res.err.size() - suffix.size(), suffix.size(),
                                           suffix) == 0)
                << res.err;
            std::string message = res.err.substr(
                prefix.size(), res.err.size() - prefix.size() - suffix.size());
            EXPECT_TRUE(messages.count(message)) << res.err;
        }
    }
}

// A source whose regions of data cannot be listed, at the first look or at
// a later one, as a seccomp filter refuses the seek that asks: the first
// gives a whole copy by the plain transfer, the later one an error.  Either
// way the walk keeps nothing of its own, which a leak-checking build of the
// program confirms at its exit.
TEST(sparse_scan, a_walk_that_cannot_list_the_regions_keeps_nothing)
{
    SKIP_UNLESS(prerequisite::seccomp);
    SKIP_UNLESS(prerequisite::holes);
    scratch_dir dir;
    const off_t kib = 1024;
    std::vector<off_t> many;  // more extents than one scan delivers
    for (off_t i = 0; i < 70; i++)
        many.push_back(i * 128 * kib);
    ASSERT_TRUE(make_sparse(dir / "many", 70 * 128 * kib, many));
    // The second scan asks for data from the end of the 64th extent on.
    const unsigned second_scan = 63 * 128 * kib + 4096;
    struct row {
        const char *refused;
        syscall_failure failure;
        int status;
        std::string err;
    };
    const row rows[] = {
        {"every SEEK_DATA", {SYS_lseek, EIO, 2, SEEK_DATA}, 0, ""},
        {"every SEEK_HOLE", {SYS_lseek, EIO, 2, SEEK_HOLE}, 0, ""},
        {"the second scan", {SYS_lseek, EIO, 1, second_scan}, 1,
         "deploy: 'many': failed to get extents info: Input/output error\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.refused);
        unlink((dir / "copy").c_str());
        run_options o;
        o.cwd = dir.path;
        auto refused_run = [&] {
            ASSERT_TRUE(install_syscall_failure(r.failure));
            run_result res = run({"many", "copy"}, o);
            EXPECT_EQ(res.status, r.status);
            EXPECT_EQ(res.err, r.err);
        };
        EXPECT_EQ(run_in_child(refused_run), 0);
        if (r.status == 0) {
            EXPECT_TRUE(read_file(dir / "many") == read_file(dir / "copy"));
        }
    }
}

}  // namespace
