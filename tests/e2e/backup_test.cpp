// Backups of replaced destinations, through the program.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

struct backup : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "new\n");
        write_file(dir / "b", "old\n");
    }
    std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        for (const std::string &n : list_dir(dir.path))
            if (n != "a" && n != "b")
                names.push_back(n);
        return names;
    }
};

TEST_F(backup, simple_suffixes_come_from_the_option_or_the_environment)
{
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::string> backups;
    };
    const row rows[] = {
        {{"-b"}, {}, {"b~"}},
        {{"--backup=simple", "-S", ".bak"}, {}, {"b.bak"}},
        {{"-S", ".sav"}, {}, {"b.sav"}},
        {{}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {}},
        {{"-b"}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {"b.env"}},
        {{"-S", ".opt"}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {"b.opt"}},
        {{"--backup=none"}, {}, {}},
        // A suffix names a sibling: one with a slash would leave the directory.
        {{"-S", "/../escaped"}, {}, {"b~"}},
        {{"-b"}, {{"SIMPLE_BACKUP_SUFFIX", "/x"}}, {"b~"}},
    };
    for (const row &r : rows) {
        for (const std::string &n : others())
            unlink((dir / n).c_str());
        write_file(dir / "b", "old\n");
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"a", "b"});
        run_result res = deploy(args, r.env);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(res.status, 0) << label << res.err;
        EXPECT_EQ(read_file(dir / "b"), "new\n") << label;
        EXPECT_EQ(others(), r.backups) << label;
        for (const std::string &n : r.backups)
            EXPECT_EQ(read_file(dir / n), "old\n") << label;
    }
    EXPECT_FALSE(exists(dir.path + "/../escaped"));
}

TEST_F(backup, an_empty_suffix_names_the_file_itself)
{
    run_result res = deploy({"-v", "-S", "", "a", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "'a' -> 'b' (backup: 'b')\n'b' -> 'b' (unbackup)\n");
    EXPECT_EQ(res.err, "deploy: cannot create regular file 'b': File exists\n");
    EXPECT_EQ(read_file(dir / "b"), "old\n");
}

TEST_F(backup, numbered_backups_take_the_next_number)
{
    struct row {
        std::vector<std::string> present;
        std::string method;
        std::string expected;
    };
    const row rows[] = {
        {{}, "numbered", "b.~1~"},
        {{"b.~1~", "b.~3~", "b.~10~"}, "numbered", "b.~11~"},
        {{"b.~9~"}, "numbered", "b.~10~"},
        {{"b.~99~"}, "t", "b.~100~"},
        {{"b.~01~", "b.~0~", "b.~1~x", "b.~~", "b.~a~", "bb.~5~", "c.~7~"}, "numbered", "b.~1~"},
        {{}, "existing", "b~"},
        {{"b.~2~"}, "existing", "b.~3~"},
        {{"b.~2~"}, "simple", "b~"},
    };
    for (const row &r : rows) {
        for (const std::string &n : others())
            unlink((dir / n).c_str());
        for (const std::string &n : r.present)
            write_file(dir / n, "earlier\n");
        write_file(dir / "b", "old\n");
        run_result res = deploy({"--backup=" + r.method, "a", "b"});
        EXPECT_EQ(res.status, 0) << r.expected << res.err;
        EXPECT_EQ(read_file(dir / r.expected), "old\n") << r.expected;
        EXPECT_EQ(others().size(), r.present.size() + 1) << r.expected;
    }
}

TEST_F(backup, numbered_backups_live_in_the_destination_directory)
{
    make_dir(dir / "sub");
    write_file(dir / "sub/b", "old\n");
    write_file(dir / "sub/b.~4~", "earlier\n");
    write_file(dir / "b.~8~", "elsewhere\n");
    run_result res = deploy({"--backup=numbered", "a", "sub/b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "sub/b.~5~"), "old\n");
}

TEST_F(backup, an_unreadable_directory_starts_at_one)
{
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    make_dir(dir / "sub");
    write_file(dir / "sub/b", "old\n");
    write_file(dir / "sub/b.~4~", "earlier\n");
    if (running_as_root()) {
        ASSERT_EQ(chown((dir / "sub").c_str(), nobody_uid, nobody_gid), 0);
    }
    chmod((dir / "sub").c_str(), 0333);
    run_result res = deploy({"--backup=numbered", "a", "sub/b"});
    chmod((dir / "sub").c_str(), 0755);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(read_file(dir / "sub/b.~1~"), "old\n");
    EXPECT_EQ(read_file(dir / "sub/b.~4~"), "earlier\n");
}

TEST_F(backup, long_names_are_shortened)
{
    long name_max = pathconf(dir.path.c_str(), _PC_NAME_MAX);
    if (name_max != 255)
        GTEST_SKIP() << "needs a file system whose name limit is 255";
    std::string n253(253, 'x'), n255(255, 'y');
    write_file(dir / n253, "old 253\n");
    write_file(dir / n255, "old 255\n");
    run_result res = deploy({"--backup=numbered", "a", n253});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / (n253 + "~")), "old 253\n");
    res = deploy({"-b", "a", n255});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / (std::string(254, 'y') + "~")), "old 255\n");
}

TEST_F(backup, a_backup_that_would_destroy_the_source_is_refused)
{
    write_file(dir / "b~", "source\n");
    run_result res = deploy({"-b", "b~", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: backing up 'b' would destroy source;  'b~' not copied\n");
    EXPECT_EQ(read_file(dir / "b"), "old\n");
    EXPECT_EQ(read_file(dir / "b~"), "source\n");
}

}  // namespace
