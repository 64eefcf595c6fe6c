// Symbolic links planted ahead of the run, on the way to a destination.  A
// link is followed only when it is owned by root or the user running the
// program, or when the directory holding it may be written by no one but
// them; otherwise the operand fails, naming the link as written, and
// nothing is made through it.  Each way a link is met, for each owner, in a
// directory that others may write and in one they may not.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr uid_t another_uid = 12345;

struct way {
    const char *what;
    std::vector<std::string> args;  // L stands for the link
    const char *made;               // what a followed link leads to, in "real"
};

const way ways[] = {
    {"the destination's directory", {"src", "L/file"}, "file"},
    {"the last operand", {"src", "L"}, "src"},
    {"a -t directory", {"-t", "L", "src"}, "src"},
    {"an ancestor -D finds", {"-D", "src", "L/file"}, "file"},
    {"an ancestor -D makes a directory in", {"-D", "src", "L/new/file"}, "new/file"},
    {"the directory of a -d operand", {"-d", "L/new"}, "new"},
    {"a -d operand", {"-d", "-m", "750", "L"}, ""},
};

struct planted_link : program_test {
    void SetUp() override { write_file(dir / "src", "placed\n"); }

    // A fresh case: "real", the runner's, where the link leads, and HOLDING
    // (others may write it when SHARED) with the link "l" of OWNER in it.
    void plant(const std::string &holding, bool shared, uid_t owner, uid_t runner)
    {
        remove_tree(dir / "real");
        remove_tree(dir / holding);
        make_dir(dir / "real", 0755);
        make_dir(dir / holding, shared ? 0777 : 0755);
        ASSERT_EQ(chown((dir / "real").c_str(), runner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(symlink("../real", (dir / (holding + "/l")).c_str()), 0);
        ASSERT_EQ(lchown((dir / (holding + "/l")).c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
};

TEST_F(planted_link, is_followed_only_where_no_one_else_could_have_planted_it)
{
    struct runner_row {
        const char *what;
        uid_t uid;
        std::vector<uid_t> owners;
    };
    std::vector<runner_row> runners;
    if (running_as_root()) {
        runners.push_back({"root", 0, {0, another_uid}});
        runners.push_back({"nobody", nobody_uid, {0, nobody_uid, another_uid}});
    } else {
        runners.push_back({"the user", geteuid(), {geteuid()}});
    }
    for (const runner_row &runner : runners) {
        in_dir.as_user.reset();
        if (runner.uid != geteuid())
            in_dir.as_user = runner.uid;
        for (uid_t owner : runner.owners) {
            for (bool shared : {false, true}) {
                const std::string holding = shared ? "shared" : "private";
                for (const way &w : ways) {
                    SCOPED_TRACE(std::string(w.what) + ", run by " + runner.what
                                 + ", a link of uid " + std::to_string(owner) + " in " + holding);
                    plant(holding, shared, owner, runner.uid);
                    std::vector<std::string> args;
                    for (std::string a : w.args)
                        args.push_back(a == "L" || a.rfind("L/", 0) == 0
                                           ? holding + "/l" + a.substr(1)
                                           : a);
                    run_result res = deploy(args);
                    bool refused = shared && owner != 0 && owner != runner.uid;
                    if (refused) {
                        EXPECT_EQ(res.status, 1);
                        EXPECT_EQ(res.err, "deploy: not following symbolic link '" + holding
                                               + "/l' owned by another user\n");
                        EXPECT_EQ(list_dir(dir / "real"), std::vector<std::string>{});
                        EXPECT_EQ(mode_of(dir / "real"), 0755u);
                    } else {
                        EXPECT_EQ(res.status, 0) << res.err;
                        EXPECT_EQ(res.err, "");
                        if (*w.made) {
                            EXPECT_TRUE(exists(dir / ("real/" + std::string(w.made))));
                        } else {
                            EXPECT_EQ(mode_of(dir / "real"), 0750u);
                        }
                    }
                    EXPECT_TRUE(S_ISLNK(lstat_of(dir / (holding + "/l")).st_mode));
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

}  // namespace
