// Placements on a btrfs and an xfs of their own, which differ from the usual
// scratch file system where it matters: an old file kept by no backup is
// replaced there by one rename, and btrfs counts no links of a directory (a
// fresh private directory has one, not two).
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

struct file_systems : program_test, ::testing::WithParamInterface<const char *> {};

TEST_P(file_systems, every_way_of_placing_works)
{
    if (std::string(GetParam()) == "btrfs") {
        SKIP_UNLESS(prerequisite::loop_btrfs);
    } else {
        SKIP_UNLESS(prerequisite::loop_xfs);
    }
    write_file(dir / "src", "new content\n");
    write_file(dir / "strip.sh", "#!/bin/sh\necho stripped >> \"$1\"\n", 0755);
    make_dir(dir / "b");
    loop_mount mnt(dir / "b", GetParam());
    ASSERT_TRUE(mnt.mounted);
    make_dir(dir / "b/own");
    make_dir(dir / "b/shared");
    ASSERT_EQ(chmod((dir / "b/shared").c_str(), 0777), 0);
    struct row {
        const char *what;
        std::vector<std::string> options;
        const char *content;
        const char *backup;  // the old file's name after the run, or null
    } rows[] = {
        {"plain", {}, "new content\n", nullptr},
        {"atomic", {"--atomic"}, "new content\n", nullptr},
        {"atomic, simple backup", {"--atomic", "-b"}, "new content\n", "a~"},
        {"strip", {"-s", "--strip-program=./strip.sh"}, "new content\nstripped\n", nullptr},
        {"atomic strip", {"--atomic", "-s", "--strip-program=./strip.sh"},
         "new content\nstripped\n", nullptr},
        {"validate", {"--validate=test -s %s"}, "new content\n", nullptr},
    };
    for (const char *where : {"own", "shared"}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(where) + ", " + r.what);
            const std::string d = std::string("b/") + where;
            for (const std::string &n : list_dir(dir / d))
                remove_tree(dir / (d + "/" + n));
            for (bool over : {false, true}) {
                SCOPED_TRACE(over ? "over an old file" : "new");
                if (over)
                    write_file(dir / (d + "/a"), "old\n", 0600);
                std::vector<std::string> args = r.options;
                args.insert(args.end(), {"src", d + "/a"});
                run_result res = deploy(args);
                EXPECT_EQ(res.status, 0) << res.err;
                EXPECT_EQ(res.err, "");
                EXPECT_EQ(read_file(dir / (d + "/a")), r.content);
                EXPECT_EQ(mode_of(dir / (d + "/a")), 0755u);
                EXPECT_TRUE(temporaries_in(dir / d).empty());
                if (over && r.backup) {
                    EXPECT_EQ(read_file(dir / (d + "/" + r.backup)), "old\n");
                }
            }
        }
    }

    // Several files by several workers, half of them over old files.  On
    // xfs they stage them in directories of their own where the directory
    // is closed to others ("own"); on btrfs, and in "shared", they make
    // them beside the destination.
    constexpr int files = 6;
    std::vector<std::string> sources;
    for (int i = 0; i < files; i++) {
        sources.push_back("s" + std::to_string(i));
        write_file(dir / sources.back(), "new " + std::to_string(i) + "\n");
    }
    for (const char *where : {"own", "shared"}) {
        for (const std::vector<std::string> &options :
             {std::vector<std::string>{"--atomic"}, {"--atomic", "-b"}}) {
            SCOPED_TRACE(std::string(where) + ", workers " + ::testing::PrintToString(options));
            const std::string d = std::string("b/") + where;
            for (const std::string &n : list_dir(dir / d))
                remove_tree(dir / (d + "/" + n));
            for (int i = 0; i < files; i += 2)
                write_file(dir / (d + "/s" + std::to_string(i)), "old\n", 0600);
            std::vector<std::string> args = options;
            args.insert(args.end(), {"--jobs=3", "-t", d});
            args.insert(args.end(), sources.begin(), sources.end());
            run_result res = deploy(args);
            EXPECT_EQ(res.status, 0) << res.err;
            EXPECT_EQ(res.err, "");
            for (int i = 0; i < files; i++) {
                const std::string name = d + "/s" + std::to_string(i);
                EXPECT_EQ(read_file(dir / name), "new " + std::to_string(i) + "\n");
                if (options.size() > 1 && i % 2 == 0) {
                    EXPECT_EQ(read_file(dir / (name + "~")), "old\n");
                }
            }
            EXPECT_TRUE(temporaries_in(dir / d).empty());
            EXPECT_EQ(list_dir(dir / d).size(), size_t(options.size() > 1 ? files + 3 : files));
        }
    }
}

// By default a run of many files places them from several threads, but
// not on btrfs, where those threads only wait for each other; asked for,
// or waiting for the device file by file, they are started there too.
TEST_P(file_systems, workers_start_where_they_pay)
{
    const bool btrfs = std::string(GetParam()) == "btrfs";
    if (btrfs) {
        SKIP_UNLESS(prerequisite::loop_btrfs);
    } else {
        SKIP_UNLESS(prerequisite::loop_xfs);
    }
    SKIP_UNLESS(prerequisite::strace);
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        GTEST_SKIP() << "needs two processors, where a run starts workers by default";
    make_dir(dir / "b");
    loop_mount mnt(dir / "b", GetParam());
    ASSERT_TRUE(mnt.mounted);
    std::vector<std::string> sources;
    for (int i = 0; i < 64; i++) {
        sources.push_back("s" + std::to_string(i));
        write_file(dir / sources.back(), "new\n");
    }
    const struct {
        std::vector<std::string> options;
        bool workers_on_btrfs;
    } rows[] = {
        {{}, false},
        {{"--atomic"}, false},
        {{"--sync"}, false},
        {{"--jobs=4"}, true},
        {{"--atomic", "--sync"}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.options));
        const std::string d = "b/" + std::to_string(&r - rows);
        make_dir(dir / d);
        const std::string log = dir / "threads";
        std::vector<std::string> args = {"-qq", "-f", "-o", log, "-e", "trace=clone,clone3",
                                         deploy_program()};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), {"-t", d});
        args.insert(args.end(), sources.begin(), sources.end());
        run_result res = run(args, traced_by_strace(in_dir));
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(list_dir(dir / d).size(), sources.size());
        const bool threads = read_file(log).find("clone") != std::string::npos;
        EXPECT_EQ(threads, !btrfs || r.workers_on_btrfs) << read_file(log);
    }
}

INSTANTIATE_TEST_SUITE_P(loop_mounted, file_systems, ::testing::Values("btrfs", "xfs"),
                         [](const auto &param_info) { return std::string(param_info.param); });

}  // namespace
