// The manual page and the info manual: the page names every long option that
// --help prints and no other, holds the sections a reader looks for, and
// renders without warnings; info finds the node "deploy invocation", and the
// page, the info manual and --help name the same long options; both
// manuals say what a failed flush under --atomic --sync leaves.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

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

// The build makes the page from doc/deploy.1.in, with the version and date
// filled in, and the info manual from doc/fieldkit.texi.
std::string built_doc(const std::string &name)
{
    return build_dir() + "/doc/" + name;
}

// The page as a reader sees its words: escaped minus signs and font changes
// removed.
std::string page_words()
{
    std::string source = read_file(built_doc("deploy.1"));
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
        EXPECT_TRUE(in_page.count(option)) << option << " is missing from the manual page";
    for (const std::string &option : in_page)
        EXPECT_TRUE(in_help.count(option)) << option << " is in the manual page but not in --help";
}

TEST(manpage, footer_date_and_version_year_agree)
{
    run_result version = run({"--version"});
    ASSERT_EQ(version.status, 0) << version.err;
    size_t year = version.out.find("Copyright (C) ");
    ASSERT_NE(year, std::string::npos) << version.out;
    std::string in_version = version.out.substr(year + 14, 4);
    EXPECT_EQ(page_words().rfind(".TH DEPLOY 1 \"" + in_version + "\" \"Tessel fieldkit 8.22\"", 0), 0u)
        << "the page's .TH line does not carry " << in_version;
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
    const std::string page = built_doc("deploy.1");
    const renderer_row rows[] = {
        {"man", {"--warnings", "-E", "UTF-8", "-l", page}},
        {"groff", {"-ww", "-man", "-Tutf8", "-P-cbou", page}},
    };
    SKIP_UNLESS(prerequisite::man_renderer);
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
    EXPECT_GT(rendered, 0);
}

// Every tag of NOTES stands on its own line, the body below it, however
// short the tag.
TEST(manpage, notes_tags_stand_on_their_own_lines)
{
    SKIP_UNLESS(prerequisite::man_renderer);
    run_options options;
    options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
    std::vector<std::string> args = {"-man", "-Tutf8", "-P-cbou", "-rLL=80n", built_doc("deploy.1")};
    options.program = find_program("groff");
    options.argv0 = "groff";
    if (options.program.empty()) {
        options.program = find_program("man");
        options.argv0 = "man";
        args = {"-E", "UTF-8", "-l", built_doc("deploy.1")};
    }
    run_result r = run(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t notes = r.out.find("\nNOTES\n");
    ASSERT_NE(notes, std::string::npos) << r.out;
    std::string section = r.out.substr(notes, r.out.find("\nSEE ALSO\n") - notes);
    for (const char *tag : {"Modes", "Backups", "Directories", "Owner and group",
                            "What is atomic", "Completion", "Finding the manuals"})
        EXPECT_NE(section.find("\n       " + std::string(tag) + "\n              "),
                  std::string::npos)
            << tag << " in\n" << section;
}

// The node "deploy invocation" of the built info manual, as info prints it.
run_result info_node()
{
    run_options options;
    options.program = find_program("info");
    options.argv0 = "info";
    return run({"--file", built_doc("fieldkit.info"), "--node", "deploy invocation",
                "--output", "-"}, options);
}

TEST(info_manual, info_finds_the_node_the_help_points_to)
{
    SKIP_UNLESS(prerequisite::info_manual);
    SKIP_UNLESS(prerequisite::info_reader);
    run_result help = run({"--help"});
    ASSERT_NE(help.out.find("info fieldkit 'deploy invocation'"), std::string::npos);
    run_result node = info_node();
    ASSERT_EQ(node.status, 0) << node.err;
    EXPECT_NE(node.out.find("Node: deploy invocation"), std::string::npos) << node.out;
    // The parts a reader looks for.
    for (const char *text : {"Synopsis", "Options", "Backups", "VERSION_CONTROL",
                             "SIMPLE_BACKUP_SUFFIX", "Directories and their modes", "Compare",
                             "Exit status", "Examples", "-t DIRECTORY SOURCE...",
                             "-d DIRECTORY...", "'-m u+x' gives 0100"})
        EXPECT_NE(node.out.find(text), std::string::npos) << text;
}

TEST(info_manual, page_info_and_help_name_the_same_long_options)
{
    SKIP_UNLESS(prerequisite::info_manual);
    SKIP_UNLESS(prerequisite::info_reader);
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    run_result node = info_node();
    ASSERT_EQ(node.status, 0) << node.err;
    std::set<std::string> in_help = long_options_in(help.out);
    ASSERT_GE(in_help.size(), 17u) << help.out;
    EXPECT_EQ(long_options_in(node.out), in_help) << "the info manual and --help differ";
    EXPECT_EQ(long_options_in(page_words()), in_help) << "the manual page and --help differ";
}

// info searches the indices only when it runs on a terminal: it runs under
// script, with a q to read from a file of keystrokes, which ends it once
// it has gone to the entry.  An entry it cannot find fails it.
TEST(info_manual, index_search_finds_the_backups)
{
    SKIP_UNLESS(prerequisite::info_manual);
    SKIP_UNLESS(prerequisite::info_reader);
    SKIP_UNLESS(prerequisite::script);
    std::string script = find_program("script");
    scratch_dir dir;
    write_file(dir / "keys", "q");
    run_options options;
    options.program = script;
    options.argv0 = "script";
    options.env = {{"TERM", "xterm"}, {"INFOPATH", built_doc("")}};
    const struct {
        const char *entry;
        int status;
    } rows[] = {{"backup", 0}, {"no such entry", 1}};
    for (const auto &row : rows) {
        std::string command = "timeout --foreground 60 info --restore=" + dir / "keys"
                              + " --index-search='" + row.entry + "' fieldkit";
        run_result r = run({"-qec", command, "/dev/null"}, options);
        EXPECT_EQ(r.status, row.status) << row.entry << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("no index entries found") == std::string::npos, row.status == 0)
            << row.entry << "\n" << r.out;
    }
}

// scripts/install.sh into a prefix of its own for a user whose INFOPATH
// lacks it: after the line the script printed, info opens the node that
// --help points to.  The directory of info manuals is among the installed
// files.
TEST(info_manual, opens_from_the_install_prefix_after_the_printed_line)
{
    SKIP_UNLESS(prerequisite::cmake);
    SKIP_UNLESS(prerequisite::info_manual);
    SKIP_UNLESS(prerequisite::info_reader);
    scratch_dir dir;
    std::string prefix = dir / "opt/tools";
    run_options options;
    options.env = {{"HOME", dir.path}, {"BUILD_DIR", dir / "build-deploy"}, {"PREFIX", prefix},
                   {"INFOPATH", "/usr/share/info"}};
    run_result installed = run_install_script(options);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::string line = start_up_line(installed.out);
    EXPECT_NE(line.find("INFOPATH=\"" + prefix + "/share/info:$INFOPATH\""), std::string::npos)
        << installed.out;
    if (!find_program("install-info").empty()) {
        EXPECT_NE(installed.out.find("\n  " + prefix + "/share/info/dir\n"), std::string::npos)
            << installed.out;
    }

    for (bool with_line : {false, true}) {
        run_options shell = options;
        shell.program = "/bin/bash";
        shell.argv0 = "bash";
        shell.env.erase("PREFIX");
        run_result r = run({"-c", (with_line ? line : "")
                                      + "\ninfo fieldkit 'deploy invocation' --output -"},
                           shell);
        EXPECT_EQ(r.status == 0 && r.out.find("Node: deploy invocation") != std::string::npos,
                  with_line)
            << (with_line ? "with " : "without ") << line << "\n" << r.out << r.err;
    }
}

// TEXT with every run of white space one space, as a sentence reads
// whatever the line breaks.
std::string single_spaced(const std::string &text)
{
    std::string spaced;
    for (char c : text) {
        bool space = isspace(static_cast<unsigned char>(c));
        if (!space)
            spaced += c;
        else if (!spaced.empty() && spaced.back() != ' ')
            spaced += ' ';
    }
    return spaced;
}

// What a failed flush of the directory leaves under --atomic --sync (the
// atomic tests run it): the new file, already in place.
TEST(manuals, say_that_a_failed_directory_flush_comes_after_the_rename)
{
    const std::string said =
        "a failed flush of the directory comes after it: DEST is then already the new file";
    const std::string page = single_spaced(page_words());
    EXPECT_NE(page.find(said), std::string::npos) << "the manual page";
    EXPECT_EQ(page.find("the old file then stays"), std::string::npos) << "the manual page";
    SKIP_UNLESS(prerequisite::info_manual);
    SKIP_UNLESS(prerequisite::info_reader);
    run_result node = info_node();
    ASSERT_EQ(node.status, 0) << node.err;
    const std::string info = single_spaced(node.out);
    EXPECT_NE(info.find(said), std::string::npos) << "the info manual";
    EXPECT_EQ(info.find("the old file then stays"), std::string::npos) << "the info manual";
}

}  // namespace
