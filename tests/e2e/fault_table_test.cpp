// Every system call of a placement failed in turn: a run first counts the
// calls the program makes (strace), then each occurrence of each call is
// made to fail with EIO in a run of its own, and the rule is checked after
// every one.  The rule: a run that fails leaves the destination and every
// backup exactly as they were (same content, same inode) and nothing of its
// own; a run that succeeds leaves the new file, the backup it was asked for
// and nothing else.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

struct scenario {
    const char *what;
    std::vector<std::string> options;
    enum { none, simple, numbered } backup;
    const char *content;  // of the placed file
    mode_t mode;
    bool shared_dir = false;  // the destination's directory may be written by all
    const char *fs = nullptr;  // "btrfs" or "xfs": the destination's directory is
                               // such a file system of its own
};

std::ostream &operator<<(std::ostream &os, const scenario &s)
{
    return os << s.what;
}

const char strip_program[] = "#!/bin/sh\necho stripped >> \"$1\"\n";

const scenario scenarios[] = {
    {"plain", {}, scenario::none, "new content\n", 0755},
    {"simple", {"--backup=simple"}, scenario::simple, "new content\n", 0755},
    {"numbered", {"--backup=numbered"}, scenario::numbered, "new content\n", 0755},
    {"atomic", {"--atomic"}, scenario::none, "new content\n", 0755},
    {"atomic_simple", {"--atomic", "--backup=simple"}, scenario::simple, "new content\n", 0755},
    {"atomic_numbered", {"--atomic", "--backup=numbered"}, scenario::numbered, "new content\n",
     0755},
    {"strip", {"-s", "--strip-program=./strip.sh", "--backup=simple"}, scenario::simple,
     "new content\nstripped\n", 0755},
    {"atomic_strip", {"--atomic", "-s", "--strip-program=./strip.sh"}, scenario::none,
     "new content\nstripped\n", 0755},
    {"compare", {"-C", "-m", "644", "--backup=numbered"}, scenario::numbered, "new content\n",
     0644},
    {"atomic_shared", {"--atomic"}, scenario::none, "new content\n", 0755, true},
    {"atomic_numbered_shared", {"--atomic", "--backup=numbered"}, scenario::numbered,
     "new content\n", 0755, true},
    // On btrfs and xfs an old file without a backup is replaced by a rename,
    // and btrfs counts no links of the private directory.
    {"atomic_btrfs", {"--atomic"}, scenario::none, "new content\n", 0755, false, "btrfs"},
    {"atomic_numbered_btrfs", {"--atomic", "--backup=numbered"}, scenario::numbered,
     "new content\n", 0755, false, "btrfs"},
    {"strip_btrfs", {"-s", "--strip-program=./strip.sh", "--backup=simple"}, scenario::simple,
     "new content\nstripped\n", 0755, false, "btrfs"},
    {"atomic_strip_btrfs", {"--atomic", "-s", "--strip-program=./strip.sh"}, scenario::none,
     "new content\nstripped\n", 0755, false, "btrfs"},
    {"atomic_shared_btrfs", {"--atomic"}, scenario::none, "new content\n", 0755, true, "btrfs"},
    {"atomic_xfs", {"--atomic"}, scenario::none, "new content\n", 0755, false, "xfs"},
    {"atomic_shared_xfs", {"--atomic"}, scenario::none, "new content\n", 0755, true, "xfs"},
};

// The call that strace made fail, as its log LOG shows it; removes LOG.
std::string injected_call(const std::string &log)
{
    std::istringstream lines(read_file(log));
    unlink(log.c_str());
    for (std::string line; std::getline(lines, line);)
        if (line.find("(INJECTED)") != std::string::npos)
            return line;
    return "";
}

struct fault_table : program_test, ::testing::WithParamInterface<scenario> {
    std::string strace;

    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::strace);
        // A sanitizer's run-time makes calls of its own among the program's
        // (its alternate signal stack, its shadow memory) that it cannot
        // survive failing.
        SKIP_UNLESS(prerequisite::unsanitized);
        strace = find_program("strace");
        write_file(dir / "src", "new content\n");
        write_file(dir / "strip.sh", strip_program, 0755);
        make_dir(dir / "d");
        if (const char *fs = GetParam().fs) {
            if (std::string(fs) == "btrfs") {
                SKIP_UNLESS(prerequisite::loop_btrfs);
            } else {
                SKIP_UNLESS(prerequisite::loop_xfs);
            }
            mounted = std::make_unique<loop_mount>(dir / "d", fs);
            ASSERT_TRUE(mounted->mounted);
        }
        if (GetParam().shared_dir) {
            ASSERT_EQ(chmod((dir / "d").c_str(), 0777), 0);
        }
    }
    std::unique_ptr<loop_mount> mounted;

    // The destination with an old file and one backup of each kind.
    void old_files()
    {
        for (const std::string &n : list_dir(dir / "d"))
            remove_tree(dir / ("d/" + n));
        write_file(dir / "d/a", "old\n", 0640);
        write_file(dir / "d/a~", "simple backup\n", 0600);
        write_file(dir / "d/a.~1~", "numbered backup\n", 0600);
    }

    run_result traced(const std::vector<std::string> &strace_args)
    {
        run_options o = traced_by_strace(in_dir);
        // Found through PATH, the program still calls itself "deploy".
        std::string program = deploy_program();
        o.env["PATH"] = program.substr(0, program.rfind('/')) + ":/usr/bin:/bin";
        std::vector<std::string> args = {"-qq"};
        args.insert(args.end(), strace_args.begin(), strace_args.end());
        args.push_back("deploy");
        args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
        args.insert(args.end(), {"src", "d/a"});
        return run(args, o);
    }

    // Each system call the program makes itself in a run without faults,
    // with the range of its occurrences (as strace counts them, from the
    // start of the process): those of the loader and of the C library's own
    // start come before the program's first call, capget.
    struct occurrences {
        int first = 1;
        int last = 0;
    };
    std::map<std::string, occurrences> calls()
    {
        old_files();
        std::string log = dir.path + ".calls";
        run_result r = traced({"-o", log});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, occurrences> found;
        bool started = false;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) {
            size_t paren = line.find('(');
            if (paren == std::string::npos || line.compare(0, 3, "---") == 0)
                continue;
            // A build that counts its lines run writes the counts at the
            // very end: the program's own calls are over.
            if (line.find(".gcda") != std::string::npos)
                break;
            std::string name = line.substr(0, paren);
            started = started || name == "capget";
            occurrences &o = found[name];
            o.last++;
            if (!started)
                o.first = o.last + 1;
        }
        unlink(log.c_str());
        // Nothing to fail: the end of the process, and the calls that never
        // fail with an error (the kernel's brk answers the old break, and the
        // C library's allocator relies on that).
        for (const char *never : {"exit_group", "brk", "geteuid", "getuid", "getgid", "getegid",
                                  "getpid", "gettid"})
            found.erase(never);
        return found;
    }

    // The state after a run that succeeded: the new file at the name, the
    // old one under its backup name (or gone), the rest as before.
    std::vector<entry_state> succeeded(const std::vector<entry_state> &before)
    {
        const scenario &s = GetParam();
        std::vector<entry_state> after;
        entry_state old = before[0];
        for (entry_state e : before) {
            if (e.name == "a")
                continue;
            if (s.backup == scenario::simple && e.name == "a~")
                continue;
            after.push_back(e);
        }
        if (s.backup == scenario::simple) {
            old.name = "a~";
            after.push_back(old);
        } else if (s.backup == scenario::numbered) {
            old.name = "a.~2~";
            after.push_back(old);
        }
        std::sort(after.begin(), after.end(),
                  [](const entry_state &a, const entry_state &b) { return a.name < b.name; });
        return after;
    }
};

TEST_P(fault_table, every_failed_call_keeps_the_rule)
{
    const scenario &s = GetParam();
    std::map<std::string, occurrences> count = calls();
    ASSERT_FALSE(count.empty());
    int runs = 0, failed_runs = 0;
    for (const auto &[call, range] : count) {
        for (int when = range.first; when <= range.last; when++) {
            SCOPED_TRACE(call + " #" + std::to_string(when));
            old_files();
            const std::vector<entry_state> before = state_of(dir / "d");
            std::string log = dir.path + ".injected";
            run_result r = traced({"-o", log, "-e", "trace=" + call, "-e",
                                   "inject=" + call + ":error=EIO:when=" + std::to_string(when)});
            std::string injected = injected_call(log);
            runs++;
            // The check of the standard streams at the exit, once every
            // placement was done: the placement itself succeeded.
            bool streams = injected.rfind("close(0)", 0) == 0 || injected.rfind("close(1)", 0) == 0
                           || injected.rfind("close(2)", 0) == 0;
            std::vector<std::string> left = temporaries_in(dir / "d");
            std::vector<entry_state> after = state_of(dir / "d", left);
            if (r.status == 0 || streams) {
                EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
                EXPECT_EQ(read_file(dir / "d/a"), s.content);
                EXPECT_EQ(mode_of(dir / "d/a"), s.mode);
                std::vector<entry_state> rest;
                for (const entry_state &e : after)
                    if (e.name != "a")
                        rest.push_back(e);
                std::vector<entry_state> want;
                for (const entry_state &e : succeeded(before))
                    want.push_back(e);
                EXPECT_EQ(rest, want);
                continue;
            }
            failed_runs++;
            EXPECT_NE(r.err, "") << "a failure said nothing";
            // What cannot be removed is named: a replaced file, after the new
            // one went in, or the emptied private directory of a strip, after
            // the placement was taken back or went in.
            if (left.size() == 1 && r.err == "deploy: cannot remove 'd/" + left[0]
                                                 + "': Input/output error\n") {
                if (S_ISREG(lstat_of(dir / ("d/" + left[0])).st_mode)) {
                    EXPECT_EQ(read_file(dir / ("d/" + left[0])), "old\n");
                    continue;
                }
                EXPECT_TRUE(list_dir(dir / ("d/" + left[0])).empty());
                if (after != before) {
                    EXPECT_EQ(read_file(dir / "d/a"), s.content);
                    continue;
                }
                left.clear();
            }
            EXPECT_TRUE(left.empty()) << r.err << ::testing::PrintToString(left);
            std::vector<entry_state> expected = before;
            // Without a backup, the placement at the name removes the old
            // file before it copies: a failure after that leaves no file.
            bool atomic = std::find(s.options.begin(), s.options.end(), "--atomic")
                          != s.options.end();
            if (s.backup == scenario::none && !atomic && !exists(dir / "d/a"))
                expected.erase(expected.begin());
            EXPECT_EQ(after, expected) << r.err;
        }
        if (HasFailure())
            break;
    }
    std::cout << s.what << ": " << runs << " faults, " << failed_runs << " runs failed\n";
}

INSTANTIATE_TEST_SUITE_P(placements, fault_table, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<scenario> &param) {
                             return std::string(param.param.what);
                         });

}  // namespace
