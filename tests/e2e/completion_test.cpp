// The bash completion: the script is sourced into a plain bash, the words of
// a half-typed command line are set as readline would set them, and the
// completion function's replies are compared with what a user should be offered.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

const char bash_path[] = "/bin/bash";

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct completion : ::testing::Test {
    scratch_dir dir;
    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::bash);
        write_file(dir / "prog", "#!/bin/sh\n", 0755);
        write_file(dir / "prog.1", ".TH PROG 1\n");
        make_dir(dir / "prefix");
        make_dir(dir / "public");
    }

    // The replies, sorted, for the command line WORDS whose last word is
    // the one being completed.
    std::vector<std::string> complete(const std::vector<std::string> &words)
    {
        std::string script = "source \"$0\" || exit 9\n"
                             "COMP_WORDS=(\"$@\")\n"
                             "COMP_CWORD=$(($# - 1))\n"
                             "_deploy\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
        std::vector<std::string> args = {"-c", script,
                                         source_dir() + "/completions/deploy.bash"};
        args.insert(args.end(), words.begin(), words.end());
        run_options options;
        options.program = bash_path;
        options.argv0 = "bash";
        options.cwd = dir.path;
        run_result r = run(args, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> replies = lines_of(r.out);
        replies.erase(std::remove(replies.begin(), replies.end(), ""), replies.end());
        return replies;
    }
};

using list = std::vector<std::string>;

struct completion_row {
    list words;
    list replies;
};

TEST_F(completion, offers_what_the_word_before_calls_for)
{
    const completion_row rows[] = {
        {{"deploy", "--ta"}, {"--target-directory="}},
        {{"deploy", "--st"}, {"--strip", "--strip-program="}},
        {{"deploy", "--no"}, {"--no-target-directory"}},
        {{"deploy", "--su"}, {"--suffix="}},
        {{"deploy", "--sy"}, {"--sync"}},
        {{"deploy", "--a"}, {"--atomic"}},
        // bash splits at '=' by default; without that split it is one word.
        {{"deploy", "--backup", "=", "n"}, {"never", "nil", "none", "numbered"}},
        {{"deploy", "--backup", "="},
         {"existing", "never", "nil", "none", "numbered", "off", "simple", "t"}},
        {{"deploy", "--backup=nu"}, {"--backup=numbered"}},
        {{"deploy", "--backup=s"}, {"--backup=simple"}},
        // Directories only where a directory is wanted.
        {{"deploy", "-t", "p"}, {"prefix", "public"}},
        {{"deploy", "--target-directory", "=", "pr"}, {"prefix"}},
        {{"deploy", "--target-directory=pu"}, {"--target-directory=public"}},
        {{"deploy", "-d", "p"}, {"prefix", "public"}},
        {{"deploy", "-vd", "-m", "750", "p"}, {"prefix", "public"}},
        // Files otherwise, also after an option's separate argument.
        {{"deploy", "p"}, {"prefix", "prog", "prog.1", "public"}},
        {{"deploy", "-m", "644", "prog."}, {"prog.1"}},
        {{"deploy", "-D", "pro"}, {"prog", "prog.1"}},
        // A mode or suffix is typed, not chosen from files.
        {{"deploy", "-m", ""}, {}},
        {{"deploy", "--suffix", "=", ""}, {}},
    };
    for (const completion_row &row : rows) {
        std::string line;
        for (const std::string &w : row.words)
            line += w + " ";
        EXPECT_EQ(complete(row.words), row.replies) << line;
    }
}

TEST_F(completion, offers_file_names_after_a_double_dash)
{
    write_file(dir / "-notes", "");
    write_file(dir / "--weird", "");
    const completion_row rows[] = {
        {{"deploy", "--", "-"}, {"--weird", "-notes"}},
        {{"deploy", "--", "--w"}, {"--weird"}},
        {{"deploy", "-m", "644", "--", "prog", "-"}, {"--weird", "-notes"}},
        // After '--', -t and -d are operands, not options.
        {{"deploy", "--", "-t", "p"}, {"prefix", "prog", "prog.1", "public"}},
        {{"deploy", "--", "-d", "p"}, {"prefix", "prog", "prog.1", "public"}},
        {{"deploy", "-d", "--", "p"}, {"prefix", "public"}},
        // A '--' that is an option's argument ends nothing.
        {{"deploy", "-S", "--", "--sy"}, {"--sync"}},
        {{"deploy", "-bS", "--", "--sy"}, {"--sync"}},
        {{"deploy", "--suffix", "=", "--", "--sy"}, {"--sync"}},
    };
    for (const completion_row &row : rows) {
        std::string line;
        for (const std::string &w : row.words)
            line += w + " ";
        EXPECT_EQ(complete(row.words), row.replies) << line;
    }
}

TEST_F(completion, long_options_are_those_of_help)
{
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> in_help;
    const std::string &text = help.out;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < text.size() && (islower((unsigned char)text[end]) || text[end] == '-'))
            ++end;
        if (end > at + 2)
            in_help.insert(text.substr(at, end - at));
    }

    std::set<std::string> offered;
    for (std::string reply : complete({"deploy", "--"})) {
        if (!reply.empty() && reply.back() == '=')
            reply.pop_back();
        offered.insert(reply);
    }
    EXPECT_EQ(offered, in_help);
}

TEST_F(completion, a_lone_dash_offers_the_short_and_long_options_of_help)
{
    run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> in_help;
    for (std::string line : lines_of(help.out)) {
        // "  -b ...", "  -C, --compare ...": a short option starts the line.
        if (line.size() > 4 && line.compare(0, 3, "  -") == 0 && isalpha((unsigned char)line[3])
            && (line[4] == ' ' || line[4] == ','))
            in_help.insert(line.substr(2, 2));
        for (size_t at = line.find("--"); at != std::string::npos; at = line.find("--", at + 2)) {
            size_t end = at + 2;
            while (end < line.size() && (islower((unsigned char)line[end]) || line[end] == '-'))
                ++end;
            if (end > at + 2)
                in_help.insert(line.substr(at, end - at));
        }
    }
    ASSERT_GE(in_help.size(), 30u) << help.out;

    std::set<std::string> offered;
    for (std::string reply : complete({"deploy", "-"})) {
        if (!reply.empty() && reply.back() == '=')
            reply.pop_back();
        offered.insert(reply);
    }
    EXPECT_EQ(offered, in_help);
    EXPECT_EQ(complete({"deploy", "-T"}), list{"-T"});
}

TEST_F(completion, registers_itself_for_deploy)
{
    run_options options;
    options.program = bash_path;
    options.argv0 = "bash";
    run_result r = run({"-c", "source \"$0\" && complete -p deploy",
                        source_dir() + "/completions/deploy.bash"},
                       options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "complete -F _deploy deploy\n");
}

struct installed_row {
    const char *prefix;         // below the scratch directory; "" for the default ~/.local
    const char *xdg_data_dirs;  // the user's XDG_DATA_DIRS below it; "" for unset
    bool needs_line;            // the script asks for XDG_DATA_DIRS in the start-up line
};

// scripts/install.sh into a prefix, then a shell as the start-up files make
// it: the line the script printed, then the bash-completion package, whose
// loader looks for the completion on first use.
TEST_F(completion, loads_from_the_install_prefix_by_itself_or_after_the_printed_line)
{
    SKIP_UNLESS(prerequisite::cmake);
    SKIP_UNLESS(prerequisite::bash_completion);
    const installed_row rows[] = {
        {"", "", false},
        {"opt/tools", "", true},
        {"opt/tools", "opt/tools/share:/usr/share", false},
    };
    int n = 0;
    for (const installed_row &row : rows) {
        // A home of its own, whose ~/.local the loader searches; one build.
        std::string home = dir / ("home" + std::to_string(++n));
        make_dir(home);
        std::string prefix = *row.prefix ? dir / row.prefix : home + "/.local";
        run_options options;
        options.env = {{"HOME", home}, {"BUILD_DIR", dir / "build-deploy"}};
        if (*row.prefix)
            options.env["PREFIX"] = prefix;
        if (*row.xdg_data_dirs)
            options.env["XDG_DATA_DIRS"] = dir / row.xdg_data_dirs;
        run_result installed = run_install_script(options);
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        std::string line = start_up_line(installed.out);
        const std::string xdg = "XDG_DATA_DIRS=\"" + prefix
                                + "/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\"";
        if (row.needs_line)
            EXPECT_NE(line.find(xdg), std::string::npos) << installed.out;
        else
            EXPECT_EQ(installed.out.find("XDG_DATA_DIRS"), std::string::npos) << installed.out;

        // The completion of the first "deploy <TAB>", without and with the line.
        for (bool with_line : {false, true}) {
            run_options shell = options;
            shell.program = bash_path;
            shell.argv0 = "bash";
            shell.env.erase("PREFIX");
            std::string script = (with_line ? line : "") + "\n"
                                 "source " + std::string(bash_completion_loader) + "\n"
                                 "_completion_loader deploy\n"
                                 "complete -p deploy\n";
            run_result r = run({"-c", script}, shell);
            bool loaded = r.out == "complete -F _deploy deploy\n";
            EXPECT_EQ(loaded, with_line || !row.needs_line)
                << prefix << (with_line ? " with " : " without ") << line << "\n" << r.out << r.err;
        }
    }
}

}  // namespace
