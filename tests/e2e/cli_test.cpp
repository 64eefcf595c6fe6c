// The command line as a user meets it: usage errors and their order, the
// three run modes, help, version and the exit-time write check.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string hint = "Try 'deploy --help' for more information.\n";
const std::string valid_arguments =
    "Valid arguments are:\n"
    "  - 'none', 'off'\n"
    "  - 'simple', 'never'\n"
    "  - 'existing', 'nil'\n"
    "  - 'numbered', 't'\n";

// Each test here starts with two source files and an empty directory d. Nothing named b exists
// yet, so a test can take its presence as proof that a copy was made.
struct cli : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "content of a\n");
        write_file(dir / "c", "content of c\n");
        make_dir(dir / "d");
    }
};

struct usage_row {
    std::vector<std::string> args;
    std::string err;
    std::map<std::string, std::string> env = {};
};

// Each row fails before any file is touched; its stderr is exact.
TEST_F(cli, usage_errors_come_in_their_order)
{
    const std::string missing = "deploy: missing file operand\n" + hint;
    const std::string strip_dir = "deploy: the strip option may not be used when deploying a directory\n";
    const std::string tdir_dir = "deploy: target directory not allowed when deploying a directory\n";
    const std::string c_and_p = "deploy: options --compare (-C) and --preserve-timestamps are mutually exclusive\n" + hint;
    const std::string c_and_s = "deploy: options --compare (-C) and --strip are mutually exclusive\n" + hint;
    const std::string no_t = "deploy: failed to access 'missing': No such file or directory\n";
    const std::string bogus = "deploy: invalid argument 'bogus' for 'backup type'\n" + valid_arguments + hint;
    // Rows with several mistakes fix which one is reported. With -C and -p but no operand, the
    // missing operand wins; with -d, -s and -t together, the strip error wins; with -C, -p and -s,
    // the timestamp conflict comes before the strip conflict; an unknown user is named before an
    // unknown group, though -g stands first. Warnings do not stop the run, so their text precedes
    // the error that ends it. Moving a check in the program changes these texts.
    const usage_row rows[] = {
        {{}, missing},
        {{"-d"}, missing},
        {{"-t", "d"}, missing},
        {{"-T", "-t", "d"}, missing},
        {{"a"}, "deploy: missing destination file operand after 'a'\n" + hint},
        {{"a", "c", "nodir"}, "deploy: target 'nodir' is not a directory\n"},
        {{"-T", "a", "c", "x"}, "deploy: extra operand 'x'\n" + hint},
        {{"-d", "-T", "x", "y", "z"}, "deploy: extra operand 'z'\n" + hint},
        {{"-t", "d", "-T", "a"}, "deploy: cannot combine --target-directory (-t) and --no-target-directory (-T)\n"},
        {{"-t", "d", "-t", "d", "a"}, "deploy: multiple target directories specified\n"},
        {{"-t", "missing", "a"}, no_t},
        {{"-t", "a", "c"}, "deploy: target 'a' is not a directory\n"},
        {{"-d", "-s", "x"}, strip_dir},
        {{"-d", "-t", "d", "x"}, tdir_dir},
        {{"-d", "-s", "-t", "d", "x"}, strip_dir},
        {{"-d", "-T", "-t", "d", "x"}, tdir_dir},
        {{"--backup=bogus"}, bogus},
        {{"--backup=n", "a", "c"}, "deploy: ambiguous argument 'n' for 'backup type'\n" + valid_arguments + hint},
        {{"-b", "a", "c"}, "deploy: invalid argument 'bogus' for '$VERSION_CONTROL'\n" + valid_arguments + hint,
         {{"VERSION_CONTROL", "bogus"}}},
        {{"-C", "-p"}, missing},
        {{"-m", "u+z", "a", "c", "x"}, "deploy: target 'x' is not a directory\n"},
        {{"-m", "u+z", "-C", "-p", "a", "c"}, "deploy: invalid mode 'u+z'\n"},
        {{"--strip-program=nostrip", "-C", "-p", "a", "c"},
         "deploy: WARNING: ignoring --strip-program option as -s option was not specified\n" + c_and_p},
        {{"-C", "-p", "-s", "a", "c"}, c_and_p},
        {{"-s", "-C", "-o", "no_such_user_q7z", "a", "c"}, c_and_s},
        {{"-C", "-m", "4755", "-o", "no_such_user_q7z", "a", "c"},
         "deploy: the --compare (-C) option is ignored when you specify a mode with non-permission bits\n"
         "deploy: invalid user 'no_such_user_q7z'\n"},
        {{"-g", "no_such_group_q7z", "-o", "no_such_user_q7z", "a", "c"}, "deploy: invalid user 'no_such_user_q7z'\n"},
        {{"-t", "d", "-g", "no_such_group_q7z", "a"}, "deploy: invalid group 'no_such_group_q7z'\n"},
        {{"-t", "missing", "--backup=bogus", "a"}, no_t},
        {{"--preserve-context", "-C", "-p", "a", "c"},
         "deploy: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n" + c_and_p},
    };
    // All rows share one scratch directory with no clean-up between them, which works because a
    // row that fails as expected changes nothing there. The two lists after the loop confirm that
    // for all rows at once.
    for (const usage_row &r : rows) {
        run_result res = deploy(r.args, r.env);
        std::string label = ::testing::PrintToString(r.args);
        EXPECT_EQ(res.status, 1) << label;
        EXPECT_EQ(res.out, "") << label;
        EXPECT_EQ(res.err, r.err) << label;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_TRUE(list_dir(dir / "d").empty());
}

// Checks just the end of the message, leaving the wording before the hint open. --ver, --co, --pre
// and --stri each fit two long options and so are ambiguous, and -q fails before --version is
// reached. With --backup=bogus ahead of --frobnicate the scanner's error still wins, so no list of
// valid arguments may appear: the backup type is judged after the scan.
TEST_F(cli, scanner_errors_end_in_the_usage_hint)
{
    const std::vector<std::vector<std::string>> rows = {
        {"--frobnicate", "a", "c"}, {"-x", "a", "c"},          {"a", "c", "-m"},
        {"a", "c", "--target-directory"},                      {"--verbose=yes", "a", "c"},
        {"--help=yes"},            {"--ver", "a", "c"},        {"--co", "a", "c"},
        {"--pre", "a", "c"},       {"--stri", "a", "c"},       {"-q", "--version"},
        {"--backup=bogus", "--frobnicate"},
    };
    for (const auto &args : rows) {
        run_result res = deploy(args);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(res.status, 1) << label;
        EXPECT_EQ(res.out, "") << label;
        // Stops here if the text is shorter than the hint; the unsigned subtraction below would
        // wrap and substr would throw.
        ASSERT_GE(res.err.size(), hint.size()) << label;
        EXPECT_EQ(res.err.substr(res.err.size() - hint.size()), hint) << label;
        EXPECT_EQ(res.err.find("Valid arguments"), std::string::npos) << label;
    }
}

// The locale of the environment is in force wherever output depends on it,
// though a run that prints nothing never needs it: quoted names in verbose
// lines, in the program's messages and in an invalid argument's list, and
// the scanner's own messages.
TEST_F(cli, output_is_in_the_locale_of_the_environment)
{
    SKIP_UNLESS(prerequisite::utf8_locale);
    const std::map<std::string, std::string> utf8 = {{"LC_ALL", "C.UTF-8"}};
    run_result res = deploy({"-v", "a", "copy"}, utf8);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "\u2018a\u2019 -> \u2018copy\u2019\n");

    res = deploy({"missing", "copy"}, utf8);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot stat \u2018missing\u2019: No such file or directory\n");

    res = deploy({"--backup=bogus", "a", "c"}, utf8);
    EXPECT_EQ(res.status, 1);
    // Takes the first line with its newline. If there is none, npos + 1 is 0, the result is empty
    // and the comparison fails without throwing.
    EXPECT_EQ(res.err.substr(0, res.err.find('\n') + 1),
              "deploy: invalid argument \u2018bogus\u2019 for \u2018backup type\u2019\n");
    EXPECT_NE(res.err.find("  - \u2018none\u2019, \u2018off\u2019\n"), std::string::npos)
        << res.err;

    // After options the first scan took in: the scanner's words, once.
    res = deploy({"-t", "d", "-v", "--frobnicate", "a"}, utf8);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: unrecognized option '--frobnicate'\n" + hint);
    // A warning of the first scan is not repeated (on a kernel without
    // SELinux, --context warns).
    res = deploy({"--context=ctx", "a", "-m"}, utf8);
    EXPECT_EQ(res.status, 1);
    const std::string missing = "deploy: option requires an argument -- 'm'\n" + hint;
    ASSERT_GE(res.err.size(), missing.size());
    EXPECT_EQ(res.err.substr(res.err.size() - missing.size()), missing);
    // The first and last positions agree when the warning occurs once, and also when it is absent,
    // as both searches then return npos. The check therefore holds on a kernel that gives no
    // warning.
    EXPECT_EQ(res.err.find("deploy: warning"), res.err.rfind("deploy: warning")) << res.err;
}

// A warning must not cost the copy: each row expects status 0, the full content and the mode 0755
// that applies without -m. The rows also show that --context alone is silent while --context=x
// warns.
TEST_F(cli, warnings_leave_the_status_alone)
{
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {{"-Z", "a", "b"}, ""},
        {{"--context", "a", "b"}, ""},
        {{"-c", "a", "b"}, ""},
        {{"--context=x", "a", "b"}, "deploy: warning: ignoring --context; it requires an SELinux-enabled kernel\n"},
        {{"--preserve-context", "a", "b"}, "deploy: WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled\n"},
        {{"--strip-program=/bin/false", "a", "b"},
         "deploy: WARNING: ignoring --strip-program option as -s option was not specified\n"},
    };
    for (const row &r : rows) {
        // b has to go before each run, or the file left by the row before could satisfy the
        // content and mode checks.
        remove_tree(dir / "b");
        run_result res = deploy(r.args);
        std::string label = ::testing::PrintToString(r.args);
        EXPECT_EQ(res.status, 0) << label;
        EXPECT_EQ(res.err, r.err) << label;
        EXPECT_EQ(read_file(dir / "b"), "content of a\n") << label;
        EXPECT_EQ(mode_of(dir / "b"), 0755u) << label;
    }
}

TEST_F(cli, operands_resolve_into_the_three_modes)
{
    // one file
    run_result res = deploy({"-v", "a", "b"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.out, "'a' -> 'b'\n");
    // the last operand an existing directory, also when given with -D
    res = deploy({"-v", "-D", "a", "c", "d"});
    EXPECT_EQ(res.out, "'a' -> 'd/a'\n'c' -> 'd/c'\n");
    EXPECT_EQ(read_file(dir / "d/c"), "content of c\n");
    // -t anywhere, abbreviated, attached
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"a", "-t", "d"}, {"--tar=d", "a"}, {"-td", "a"}, {"a", "--target-directory", "d"}}) {
        // The runs above already made d/a; without removing it, a spelling that copied nothing
        // could pass the content check.
        remove_tree(dir / "d/a");
        res = deploy(args);
        EXPECT_EQ(res.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(read_file(dir / "d/a"), "content of a\n");
    }
    // -T onto a directory: the copy engine refuses
    res = deploy({"-T", "a", "d"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: cannot overwrite directory 'd' with non-directory\n");
    // "--" ends the options
    res = deploy({"a", "--", "-m"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(read_file(dir / "-m"), "content of a\n");
}

TEST_F(cli, a_failed_operand_does_not_stop_the_run)
{
    write_file(dir / "b", "content of b\n");
    // The missing operand stands between two good ones, so finding d/b proves the run went on
    // after the error, while the status still reports it.
    run_result res = deploy({"-v", "-t", "d", "a", "missing", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.out, "'a' -> 'd/a'\n'b' -> 'd/b'\n");
    EXPECT_EQ(res.err, "deploy: cannot stat 'missing': No such file or directory\n");
    EXPECT_EQ(read_file(dir / "d/b"), "content of b\n");
}

TEST_F(cli, the_mode_expression_alone_decides)
{
    struct row { const char *expr; mode_t mode; };
    // The expressions start from mode 0, not from the source's mode: u+x gives 0100 and nothing
    // more. a=rwx,o-w is 0777 less 0002, thus 0775. X grants execute only to a directory or where
    // an execute bit is already set, so ug=rwX,o= gives 0660. b stays in place between rows, so
    // this also shows that the 0775 of the row before does not leak into that result.
    const row rows[] = {{"u+x", 0100}, {"600", 0600}, {"a=rwx,o-w", 0775}, {"ug=rwX,o=", 0660}, {"4755", 04755}};
    for (const row &r : rows) {
        run_result res = deploy({"-m", r.expr, "a", "b"});
        EXPECT_EQ(res.status, 0) << r.expr << res.err;
        EXPECT_EQ(mode_of(dir / "b"), r.mode) << r.expr;
    }
    run_result res = deploy({"--mode=", "a", "b"});
    EXPECT_EQ(res.err, "deploy: invalid mode ''\n");
}

// Splits at each newline and keeps empty lines, since the tests address lines by index. Text after
// the last newline is dropped, so output that ends without one loses its last line.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

TEST_F(cli, help_prints_every_line_and_wins_when_met_first)
{
    // Help wins over the operands and over the bad backup type before it, as that value is not
    // judged until the scan is over.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--help"}, {"a", "b", "--help"}, {"--backup=bogus", "--help"}, {"--h"}}) {
        run_result res = deploy(args);
        EXPECT_EQ(res.status, 0);
        EXPECT_EQ(res.err, "");
        std::vector<std::string> lines = lines_of(res.out);
        // Guards the indexing and back() below, which are undefined on a vector too short for
        // them.
        ASSERT_GT(lines.size(), 50u);
        EXPECT_EQ(lines[0], "Usage: deploy [OPTION]... [-T] SOURCE DEST");
        EXPECT_EQ(lines[3], "  or:  deploy [OPTION]... -d DIRECTORY...");
        EXPECT_EQ(lines.back(), "For complete documentation, run: info fieldkit 'deploy invocation'");
        EXPECT_NE(res.out.find("\n  -S, --suffix=SUFFIX  override the usual backup suffix\n"), std::string::npos);
        EXPECT_NE(res.out.find("\n  simple, never   always make simple backups\n\nTessel fieldkit online help: <"),
                  std::string::npos);
    }
    EXPECT_FALSE(exists(dir / "b"));
}

TEST_F(cli, program_name_shows_whole_in_usage_and_short_in_closing_lines)
{
    run_options o = in_dir;
    o.argv0 = "/usr/local/bin/deploy";
    run_result res = run({"--help"}, o);
    EXPECT_EQ(lines_of(res.out)[0], "Usage: /usr/local/bin/deploy [OPTION]... [-T] SOURCE DEST");
    EXPECT_EQ(lines_of(res.out).back(), "For complete documentation, run: info fieldkit 'deploy invocation'");
    res = run({"a"}, o);
    EXPECT_EQ(res.err, "/usr/local/bin/deploy: missing destination file operand after 'a'\n"
                       "Try '/usr/local/bin/deploy --help' for more information.\n");
    // For a path with .libs/ and an lt- prefix, as libtool gives its built programs, the messages
    // show plain deploy, both before the error and in the hint.
    o.argv0 = "build/.libs/lt-deploy";
    res = run({}, o);
    EXPECT_EQ(res.err, "deploy: missing file operand\n" + hint);
}

TEST_F(cli, version_has_four_parts)
{
    run_result res = deploy({"--version", "a", "b"});
    EXPECT_EQ(res.status, 0);
    std::vector<std::string> lines = lines_of(res.out);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "deploy (Tessel fieldkit) 8.22");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7].rfind("Written by ", 0), 0u);
    EXPECT_FALSE(exists(dir / "b"));
}

TEST_F(cli, lost_standard_output_is_a_write_error)
{
    run_options o = in_dir;
    // Writes to /dev/full fail with ENOSPC, so the lost output must turn a run that otherwise
    // succeeds into status 1.
    o.stdout_path = "/dev/full";
    run_result res = run({"--help"}, o);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: write error: No space left on device\n");

    res = run({"-v", "a", "b"}, o);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: write error: No space left on device\n");
    EXPECT_EQ(read_file(dir / "b"), "content of a\n");

    o.stdout_path.clear();
    // With standard output closed, a run that prints nothing still succeeds; -v, which has a line
    // to write, turns the closed descriptor into an error.
    o.close_stdout = true;
    res = run({"a", "e"}, o);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "");
    res = run({"-v", "a", "f"}, o);
    EXPECT_EQ(res.status, 1);
    // Compares the first 20 characters, which is the message up to its second colon; the system's
    // reason after it is left open.
    EXPECT_EQ(res.err.substr(0, 20), "deploy: write error:");
}

}  // namespace
