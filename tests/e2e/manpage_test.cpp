// The manual page: it names every long option that --help prints and no
// other, holds the sections a reader looks for, and renders without warnings.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <unistd.h>

using namespace testing_support;

namespace {

// Every "--word" or "--word-word" in TEXT; "--" alone is not an option.
std::set<std::string> long_options_in(const std::string &text)
{
    std::set<std::string> found;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        if (at > 0 && (isalnum((unsigned char)text[at - 1]) || text[at - 1] == '-'))
            continue;
        size_t end = at + 2;
        while (end < text.size() && (islower((unsigned char)text[end]) || text[end] == '-'))
            ++end;
        while (end > at + 2 && text[end - 1] == '-')
            --end;
        if (end > at + 2)
            found.insert(text.substr(at, end - at));
    }
    return found;
}

// The page's source as a reader sees its words: escaped minus signs and font
// changes removed.
std::string page_words()
{
    std::string source = read_file(source_dir() + "/doc/deploy.1");
    std::string plain;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\\' && i + 1 < source.size() && source[i + 1] == '-') {
            plain += '-';
            ++i;
        } else if (source.compare(i, 2, "\\f") == 0 && i + 2 < source.size()) {
            i += 2;
        } else if (source.compare(i, 2, "\\&") == 0) {
            ++i;
        } else {
            plain += source[i];
        }
    }
    return plain;
}

TEST(manpage, names_exactly_the_long_options_of_help)
{
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> in_help = long_options_in(help.out);
    ASSERT_GE(in_help.size(), 17u) << help.out;

    std::set<std::string> in_page = long_options_in(page_words());
    for (const std::string &option : in_help)
        EXPECT_TRUE(in_page.count(option)) << option << " is missing from doc/deploy.1";
    for (const std::string &option : in_page)
        EXPECT_TRUE(in_help.count(option)) << option << " is in doc/deploy.1 but not in --help";
}

TEST(manpage, holds_the_sections_and_names_a_reader_looks_for)
{
    const std::string page = page_words();
    const char *const wanted[] = {
        ".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH ENVIRONMENT",
        ".SH \"EXIT STATUS\"", ".SH EXAMPLES",
        "SIMPLE_BACKUP_SUFFIX", "VERSION_CONTROL",
        "none", "off", "numbered", "existing", "nil", "simple", "never",
        "SOURCE DEST", "SOURCE... DIRECTORY", "-t DIRECTORY SOURCE...", "-d DIRECTORY...",
    };
    for (const char *text : wanted)
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

struct renderer_row {
    const char *program;
    std::vector<std::string> args;
};

TEST(manpage, renders_without_warnings)
{
    const std::string page = source_dir() + "/doc/deploy.1";
    const renderer_row rows[] = {
        {"man", {"--warnings", "-E", "UTF-8", "-l", page}},
        {"groff", {"-ww", "-man", "-Tutf8", "-P-cbou", page}},
    };
    int rendered = 0;
    for (const renderer_row &row : rows) {
        std::string program = find_program(row.program);
        if (program.empty())
            continue;
        run_options options;
        options.program = program;
        options.argv0 = row.program;
        options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
        run_result r = run(row.args, options);
        EXPECT_EQ(r.status, 0) << row.program;
        EXPECT_EQ(r.err, "") << row.program;
        EXPECT_NE(r.out.find("--target-directory"), std::string::npos) << row.program;
        ++rendered;
    }
    if (rendered == 0)
        GTEST_SKIP() << "needs man or groff";
}

}  // namespace
