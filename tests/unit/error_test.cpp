#include "error.h"

#include <gtest/gtest.h>

namespace fieldkit {
namespace {

TEST(set_program_name, keeps_the_whole_name_unless_under_libs)
{
    struct row { const char *argv0, *name; };
    const row rows[] = {
        {"deploy", "deploy"},
        {"./deploy", "./deploy"},
        {"/usr/bin/deploy", "/usr/bin/deploy"},
        {"build/.libs/lt-deploy", "deploy"},
        {"x/.libs/other", "other"},
        {".libs/lt-deploy", ".libs/lt-deploy"},
    };
    for (const row &r : rows) {
        set_program_name(r.argv0);
        EXPECT_STREQ(program_name, r.name) << r.argv0;
    }
}

}  // namespace
}  // namespace fieldkit
