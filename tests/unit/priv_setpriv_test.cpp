// The privilege answers of a process started without some capabilities: the
// test binary runs itself again under setpriv with those capabilities taken
// out of its bounding set, so they never reach its effective set.
#include "priv-set.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace testing_support;

namespace {

const char child_flag[] = "DEPLOY_PRIVILEGE_CHILD";

TEST(privileges_dropped, answers_follow_the_capabilities_the_process_lacks)
{
    if (getenv(child_flag))
        GTEST_SKIP() << "runs in the parent only";
    if (!running_as_root())
        GTEST_SKIP() << "needs root, whose capabilities setpriv can take away";
    std::string setpriv = find_program("setpriv");
    if (setpriv.empty())
        GTEST_SKIP() << "needs setpriv (util-linux)";

    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';

    run_options o;
    o.program = setpriv;
    o.argv0 = "setpriv";
    o.env[child_flag] = "1";
    run_result res = run({"--bounding-set=-dac_override,-chown", self,
                          "--gtest_also_run_disabled_tests",
                          "--gtest_filter=privileges_dropped_child.*"},
                         o);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    EXPECT_NE(res.out.find("[  PASSED  ] 1 test"), std::string::npos) << res.out;
}

// Disabled in ordinary runs: the test above runs it under setpriv.
TEST(privileges_dropped_child, DISABLED_lacks_dac_write_and_chown_but_keeps_owner)
{
    EXPECT_FALSE(fieldkit::can_write_any_file());
    EXPECT_EQ(fieldkit::priv_set_ismember("file_dac_write"), 0);
    EXPECT_EQ(fieldkit::priv_set_ismember("file_chown"), 0);
    EXPECT_EQ(fieldkit::priv_set_ismember("file_owner"), 1);
}

}  // namespace
