// The privilege answers of a process started without some capabilities: the
// helper program priv_setpriv_child runs under setpriv with those
// capabilities taken out of its bounding set, so they never reach its
// effective set.
#include "test_support.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

TEST(privileges_dropped, answers_follow_the_capabilities_the_process_lacks)
{
    SKIP_UNLESS(prerequisite::root);
    SKIP_UNLESS(prerequisite::setpriv);

    run_options o;
    o.program = find_program("setpriv");
    o.argv0 = "setpriv";
    run_result res = run({"--bounding-set=-dac_override,-chown", PRIV_SETPRIV_CHILD}, o);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
}

}  // namespace
