#include "yesno.h"

#include "test_support.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace fieldkit {
namespace {

// Answers of successive yesno calls with INPUT on standard input.
std::vector<bool> answers(const std::string &input, size_t calls)
{
    testing_support::scratch_dir dir;
    testing_support::write_file(dir / "answers", input);
    EXPECT_TRUE(freopen((dir / "answers").c_str(), "r", stdin));
    std::vector<bool> result;
    for (size_t i = 0; i < calls; ++i)
        result.push_back(yesno());
    return result;
}

TEST(yesno, first_byte_of_each_line_decides)
{
    struct row { const char *input; std::vector<bool> expected; };
    const row rows[] = {
        {"y\n", {true}},
        {"Y\n", {true}},
        {"yes please\n", {true}},
        {"n\n", {false}},
        {"\n", {false}},
        {" y\n", {false}},
        {"", {false}},
        {"oui\n", {false}},
        // The rest of a line is consumed, so each call reads a fresh line.
        {"yn\nnyy\n\nY\n", {true, false, false, true}},
        // A last line without newline, then end of input.
        {"n\ny", {false, true, false}},
    };
    for (const row &r : rows)
        EXPECT_EQ(answers(r.input, r.expected.size()), r.expected) << '"' << r.input << '"';
}

}  // namespace
}  // namespace fieldkit
