// Replacing files where removals are slow.  Once removals are seen to wait
// (here the fault shim makes each removal of a destination wait, as a file
// system that discards freed blocks does), the replaced files are freed by
// worker threads; output, its order, the exit status and what is on disk at
// exit stay what they are where removals are fast.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace testing_support;

namespace {

struct replace : program_test {
    static constexpr int files = 40;

    // Sources s/f00..., placed once into t, then changed; "missing" comes
    // in the middle of the operands.
    std::vector<std::string> prepare(const std::string &root)
    {
        make_dir(root);
        make_dir(root + "/s");
        make_dir(root + "/t");
        std::vector<std::string> args = {"-v", "-m", "0640", "-t", "t"};
        for (int i = 0; i < files; i++) {
            std::string name = "s/f" + std::to_string(100 + i);
            write_file(root + "/" + name, "old " + std::to_string(i) + "\n");
            args.push_back(name);
            if (i == files / 2)
                args.push_back("s/missing");
        }
        run_options o = in_dir;
        o.cwd = root;
        run_result first = run(args, o);
        EXPECT_EQ(first.status, 1) << first.err;
        for (int i = 0; i < files; i++)
            write_file(root + "/s/f" + std::to_string(100 + i),
                       "new " + std::to_string(i) + "\n");
        return args;
    }

    // Every name under ROOT/t with its mode and content.
    std::string tree(const std::string &root)
    {
        std::string all;
        for (const std::string &name : list_dir(root + "/t")) {
            std::string path = root + "/t/" + name;
            std::ostringstream line;
            line << name << " " << std::oct << mode_of(path) << " " << read_file(path);
            all += line.str();
        }
        return all;
    }
};

TEST_F(replace, slow_removals_change_nothing_that_can_be_seen)
{
    struct row {
        const char *what;
        std::string stdout_path;
        int status;
    };
    // With /dev/full the exit-time check of the standard output fails the
    // run after the workers have been waited for.
    const row rows[] = {{"terminal", "", 1}, {"full", "/dev/full", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string slow = dir / (std::string("slow-") + r.what);
        const std::string fast = dir / (std::string("fast-") + r.what);
        std::vector<std::string> args = prepare(slow);
        prepare(fast);

        run_options o = in_dir;
        o.stdout_path = r.stdout_path;
        o.cwd = fast;
        run_result expected = run(args, o);

        o.cwd = slow;
        o.preload = {FAULT_SHIM};
        o.env = {{"FAULT_OP", "slow-unlink,log"},
                 {"FAULT_PATH", slow + "/t/*"},
                 {"FAULT_LOG", dir / "calls.log"}};
        unlink((dir / "calls.log").c_str());
        run_result seen = run(args, o);

        EXPECT_EQ(seen.status, r.status) << seen.err;
        EXPECT_EQ(seen.status, expected.status);
        EXPECT_EQ(seen.out, expected.out);
        EXPECT_EQ(seen.err, expected.err);
        EXPECT_EQ(tree(slow), tree(fast));
        EXPECT_EQ(read_file(slow + "/t/f100"), "new 0\n");
        EXPECT_EQ(mode_of(slow + "/t/f139"), 0640u);
        // The replaced files were freed by the workers.
        std::string log = exists(dir / "calls.log") ? read_file(dir / "calls.log") : "";
        EXPECT_NE(log.find("thread-close " + slow + "/t/f1"), std::string::npos) << log;
    }
}

}  // namespace
