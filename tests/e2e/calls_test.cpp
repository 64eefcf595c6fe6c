// The calls a placement makes per file, observed from outside with strace:
// calls that change nothing are left out (read-ahead advice for a small
// file, a kernel copy answering 0 after the whole known size, an ACL write
// on a file that already has exactly its mode), and kept wherever they do
// change something (a directory whose default ACL gives new files entries
// of their own).
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/xattr.h>

using namespace testing_support;

namespace {

struct calls : program_test {
    // Runs deploy ARGS under strace, tracing CALLS, expecting STATUS; the
    // trace comes back.
    std::string trace_log(const std::vector<std::string> &args, const std::string &calls_traced,
                          int status = 0)
    {
        std::vector<std::string> argv = {"-f", "-qq", "-e", "trace=" + calls_traced, "-e",
                                         "signal=none", "-o", dir / "strace.log",
                                         deploy_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result res = run(argv, traced_by_strace(in_dir));
        EXPECT_EQ(res.status, status) << res.err;
        return read_file(dir / "strace.log");
    }

    // As trace_log for a run that succeeds; the number of traced calls of
    // each name comes back.
    std::map<std::string, int> traced(const std::vector<std::string> &args,
                                      const std::string &calls_traced)
    {
        std::map<std::string, int> seen;
        std::string log = trace_log(args, calls_traced);
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            // "[PID ]call(...": the name is the word before the first '('.
            size_t paren = line.find('(');
            if (paren == std::string::npos)
                continue;
            size_t begin = paren;
            while (begin > 0 && (isalnum(static_cast<unsigned char>(line[begin - 1]))
                                 || line[begin - 1] == '_'))
                begin--;
            std::string call = line.substr(begin, paren - begin);
            // A replaced file held across its removal where removals are
            // slow is a matter of the machine's speed, not of the sequence.
            if (line.find("O_PATH") != std::string::npos)
                call += " O_PATH";
            seen[call]++;
            if (line.find("= -1 EEXIST") != std::string::npos)
                seen["EEXIST"]++;
        }
        return seen;
    }
};

// The kernel's binary form of a default ACL naming user 1234.
std::string default_acl_naming_a_user()
{
    const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
        {0x01, 7, 0xFFFFFFFF}, {0x02, 7, 1234}, {0x04, 5, 0xFFFFFFFF},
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

TEST_F(calls, small_files_get_no_advice_and_no_final_kernel_copy)
{
    SKIP_UNLESS(prerequisite::strace);
    write_file(dir / "a", std::string(5000, 'a'));
    write_file(dir / "b", std::string(200 * 1024, 'b'));
    write_file(dir / "empty", "");
    make_dir(dir / "t");
    struct row {
        const char *src;
        int advice, kernel_copies;
    };
    // The 200 KiB file is beyond the first read-ahead window: advised.  The
    // empty file learns its end from the kernel's 0, as before.
    const row rows[] = {{"a", 0, 1}, {"b", 1, 1}, {"empty", 0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.src);
        std::map<std::string, int> seen =
            traced({"-t", "t", r.src}, "fadvise64,copy_file_range");
        EXPECT_EQ(seen["fadvise64"], r.advice);
        EXPECT_EQ(seen["copy_file_range"], r.kernel_copies);
        EXPECT_EQ(read_file(dir / ("t/" + std::string(r.src))), read_file(dir / r.src));
    }
}

// Per file placed into a target directory: the source is opened and
// examined through its descriptor; a new destination is made exclusively
// without being looked up first, has the mode it was made with and is not
// examined, but is asked itself whether it got an ACL (its directory may
// have been given a default ACL since the run began).  Over earlier copies,
// the first files of a run each try the create in vain; after four in a
// row, each further destination is examined once and the create follows
// its removal.
TEST_F(calls, each_further_file_into_a_directory_is_looked_up_once)
{
    SKIP_UNLESS(prerequisite::strace);
    std::vector<std::string> few = {"-t", "t"};
    std::vector<std::string> more = {"-t", "t"};
    for (int i = 0; i < 8; i++) {
        const std::string n = "f" + std::to_string(i);
        write_file(dir / n, "content of " + n + "\n");
        if (i < 4)
            few.push_back(n);
        more.push_back(n);
    }
    const std::string traced_calls = "stat,lstat,fstat,newfstatat,statx,open,openat,fgetxattr,"
                                     "getxattr,unlinkat";
    auto fresh_target = [&] {
        remove_tree(dir / "t");
        make_dir(dir / "t");
        // Whatever the scratch directory's own parent would pass on.
        (void) removexattr((dir / "t").c_str(), "system.posix_acl_default");
    };
    for (bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over earlier copies" : "new files");
        if (!replacing)
            fresh_target();
        std::map<std::string, int> of_few = traced(few, traced_calls);
        if (!replacing)
            fresh_target();
        std::map<std::string, int> of_more = traced(more, traced_calls);
        auto per_file = [&](std::initializer_list<const char *> which) {
            int n = 0;
            for (const char *call : which)
                n += of_more[call] - of_few[call];
            return n / 4;
        };
        EXPECT_EQ(per_file({"open", "openat"}), 2);
        EXPECT_EQ(per_file({"stat", "lstat", "fstat", "newfstatat", "statx"}), replacing ? 2 : 1);
        EXPECT_EQ(per_file({"fgetxattr"}), 1);
        EXPECT_EQ(per_file({"unlinkat"}), replacing ? 1 : 0);
        EXPECT_EQ(of_more["getxattr"], 0);
        EXPECT_EQ(of_few["EEXIST"], replacing ? 4 : 0);
        EXPECT_EQ(of_more["EEXIST"], replacing ? 4 : 0);
        for (size_t i = 2; i < more.size(); i++)
            EXPECT_EQ(read_file(dir / ("t/" + more[i])), read_file(dir / more[i]));
    }
}

// The locale is read where output needs it, and only there: a run that
// prints nothing opens none of its files.
TEST_F(calls, only_a_run_that_prints_reads_the_locale)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::utf8_locale);
    write_file(dir / "a", "content\n");
    in_dir.env["LC_ALL"] = "C.UTF-8";
    struct row {
        std::vector<std::string> args;
        int status;
        bool reads_locale;
    };
    const row rows[] = {
        {{"a", "b"}, 0, false},
        {{"-v", "a", "c"}, 0, true},
        {{"missing", "d"}, 1, true},
        {{"--frobnicate", "a", "e"}, 1, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        std::string log = trace_log(r.args, "open,openat", r.status);
        EXPECT_EQ(log.find("/locale") != std::string::npos, r.reads_locale) << log;
    }
}

TEST_F(calls, the_acl_write_is_made_only_where_a_default_acl_gave_entries)
{
    SKIP_UNLESS(prerequisite::strace);
    SKIP_UNLESS(prerequisite::acls);
    write_file(dir / "a", "content\n");
    write_file(dir / "b", "other\n");
    make_dir(dir / "plain");
    make_dir(dir / "inheriting");
    // Whatever the scratch directory's own parent would pass on.
    (void) removexattr((dir / "plain").c_str(), "system.posix_acl_default");
    const std::string acl = default_acl_naming_a_user();
    ASSERT_EQ(setxattr((dir / "inheriting").c_str(), "system.posix_acl_default", acl.data(),
                       acl.size(), 0),
              0)
        << strerror(errno);
    struct row {
        const char *target;
        int acl_writes;  // per file
    };
    const row rows[] = {{"plain", 0}, {"inheriting", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        std::map<std::string, int> seen =
            traced({"-m", "0750", "-t", r.target, "a", "b"}, "fsetxattr,setxattr");
        EXPECT_EQ(seen["fsetxattr"] + seen["setxattr"], 2 * r.acl_writes);
        for (const char *name : {"a", "b"}) {
            const std::string placed = dir / (std::string(r.target) + "/" + name);
            EXPECT_EQ(read_file(placed), read_file(dir / name));
            // Exactly its mode, no entry of its own.
            EXPECT_EQ(mode_of(placed), 0750u);
            EXPECT_LT(getxattr(placed.c_str(), "system.posix_acl_access", nullptr, 0), 0);
            EXPECT_EQ(errno, ENODATA);
        }
    }
}

}  // namespace
