// Backups of replaced destinations, through the program.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Runs deploy onto destinations that already exist and checks the name and content of what it
// leaves beside them. The small tests start from a source holding new and a destination holding
// old, so a backup is right when it reads old and the destination reads new. Tables of cases reuse
// one directory, so a case that changes it has to clean up or rebuild before the next one runs.
// The larger fixture further down does the same for 300 files in one run and writes a run number
// into the sources, which shows the run each backup came from.
struct backup : program_test {
    void SetUp() override
    {
        write_file(dir / "a", "new\n");
        write_file(dir / "b", "old\n");
    }
    // Everything in the scratch directory except the source and the destination. Tests compare
    // this whole list, so a stray file fails them as surely as a missing backup does.
    std::vector<std::string> others() const
    {
        std::vector<std::string> names;
        for (const std::string &n : list_dir(dir.path))
            if (n != "a" && n != "b")
                names.push_back(n);
        return names;
    }
};

TEST_F(backup, simple_suffixes_come_from_the_option_or_the_environment)
{
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // The complete result of others() after the run, empty where no backup may be made.
        std::vector<std::string> backups;
    };
    // A suffix given with -S turns backups on by itself, while SIMPLE_BACKUP_SUFFIX only changes
    // the name of a backup asked for in another way. With both set the option wins: .opt against
    // .env gives b.opt.
    const row rows[] = {
        {{"-b"}, {}, {"b~"}},
        {{"--backup=simple", "-S", ".bak"}, {}, {"b.bak"}},
        {{"-S", ".sav"}, {}, {"b.sav"}},
        {{}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {}},
        {{"-b"}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {"b.env"}},
        {{"-S", ".opt"}, {{"SIMPLE_BACKUP_SUFFIX", ".env"}}, {"b.opt"}},
        {{"--backup=none"}, {}, {}},
        // Without a backup a suffix has no effect, even one that names a path.
        {{"--backup=none", "-S", "/../escaped"}, {}, {}},
        {{}, {{"SIMPLE_BACKUP_SUFFIX", "/x"}}, {}},
    };
    for (const row &r : rows) {
        // The previous case left its backup behind and turned b into new. Without this removal the
        // old backup would show up in others(), and without the rewrite below the next backup
        // would not read old.
        for (const std::string &n : others())
            unlink((dir / n).c_str());
        write_file(dir / "b", "old\n");
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"a", "b"});
        run_result res = deploy(args, r.env);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(res.status, 0) << label << res.err;
        EXPECT_EQ(read_file(dir / "b"), "new\n") << label;
        EXPECT_EQ(others(), r.backups) << label;
        for (const std::string &n : r.backups)
            EXPECT_EQ(read_file(dir / n), "old\n") << label;
    }
    // This path lies beside the scratch directory, where others() does not look, so it needs a
    // check of its own.
    EXPECT_FALSE(exists(dir.path + "/../escaped"));
}

TEST_F(backup, a_suffix_with_a_slash_is_refused_before_any_operand_is_touched)
{
    // A manual copy under the default backup name must survive.
    write_file(dir / "b~", "manual\n");
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string err;
    };
    // The suffix is checked wherever it comes from, and the environment's is refused even for
    // numbered backups, whose names do not use it. The last case has both a bad method and a bad
    // suffix; as the whole error text is compared, only the complaint about the method may appear.
    const row rows[] = {
        {{"-b", "-S", ".d/bak"}, {}, "deploy: invalid suffix '.d/bak', contains directory separator\n"},
        {{"-S", "x/"}, {}, "deploy: invalid suffix 'x/', contains directory separator\n"},
        {{"--backup=simple", "--suffix=/../escaped"}, {},
         "deploy: invalid suffix '/../escaped', contains directory separator\n"},
        {{"--backup=numbered"}, {{"SIMPLE_BACKUP_SUFFIX", "a/b"}},
         "deploy: invalid suffix 'a/b', contains directory separator\n"},
        // The method is examined first.
        {{"--backup=bogus", "-S", "a/b"}, {},
         "deploy: invalid argument 'bogus' for 'backup type'\n"
         "Valid arguments are:\n"
         "  - 'none', 'off'\n"
         "  - 'simple', 'never'\n"
         "  - 'existing', 'nil'\n"
         "  - 'numbered', 't'\n"
         "Try 'deploy --help' for more information.\n"},
    };
    // Nothing is reset between cases. Each run must fail before it changes a file, so b and b~
    // have to come through all of them untouched.
    for (const row &r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"a", "b"});
        run_result res = deploy(args, r.env);
        std::string label = ::testing::PrintToString(args);
        EXPECT_EQ(res.status, 1) << label;
        EXPECT_EQ(res.out, "") << label;
        EXPECT_EQ(res.err, r.err) << label;
        EXPECT_EQ(read_file(dir / "b"), "old\n") << label;
        EXPECT_EQ(others(), std::vector<std::string>{"b~"}) << label;
        EXPECT_EQ(read_file(dir / "b~"), "manual\n") << label;
    }
    EXPECT_FALSE(exists(dir.path + "/../escaped"));
}

TEST_F(backup, an_empty_suffix_names_the_file_itself)
{
    run_result res = deploy({"-v", "-S", "", "a", "b"});
    EXPECT_EQ(res.status, 1);
    // The backup name reported is the destination's own, so moving b aside leaves it in place.
    // Creating the new file then meets the old one and fails, the backup is reported as undone,
    // and b keeps its content.
    EXPECT_EQ(res.out, "'a' -> 'b' (backup: 'b')\n'b' -> 'b' (unbackup)\n");
    EXPECT_EQ(res.err, "deploy: cannot create regular file 'b': File exists\n");
    EXPECT_EQ(read_file(dir / "b"), "old\n");
}

TEST_F(backup, numbered_backups_take_the_next_number)
{
    struct row {
        std::vector<std::string> present;
        std::string method;
        std::string expected;
    };
    // The next number is one above the highest present, compared as a number and without filling
    // gaps: 1, 3 and 10 give 11, not 2 or 4. Leading zeros, zero itself, trailing characters,
    // missing digits, letters and the backups of other files do not count, so that case starts at
    // 1. The method existing numbers only when a numbered backup is already there, and simple
    // ignores numbered ones.
    const row rows[] = {
        {{}, "numbered", "b.~1~"},
        {{"b.~1~", "b.~3~", "b.~10~"}, "numbered", "b.~11~"},
        {{"b.~9~"}, "numbered", "b.~10~"},
        {{"b.~99~"}, "t", "b.~100~"},
        {{"b.~01~", "b.~0~", "b.~1~x", "b.~~", "b.~a~", "bb.~5~", "c.~7~"}, "numbered", "b.~1~"},
        {{}, "existing", "b~"},
        {{"b.~2~"}, "existing", "b.~3~"},
        {{"b.~2~"}, "simple", "b~"},
    };
    for (const row &r : rows) {
        for (const std::string &n : others())
            unlink((dir / n).c_str());
        for (const std::string &n : r.present)
            write_file(dir / n, "earlier\n");
        write_file(dir / "b", "old\n");
        run_result res = deploy({"--backup=" + r.method, "a", "b"});
        EXPECT_EQ(res.status, 0) << r.expected << res.err;
        EXPECT_EQ(read_file(dir / r.expected), "old\n") << r.expected;
        // Exactly one file more than before: had the run replaced an earlier backup instead of
        // adding one, the count would be short.
        EXPECT_EQ(others().size(), r.present.size() + 1) << r.expected;
    }
}

TEST_F(backup, numbered_backups_live_in_the_destination_directory)
{
    make_dir(dir / "sub");
    write_file(dir / "sub/b", "old\n");
    write_file(dir / "sub/b.~4~", "earlier\n");
    // A decoy in the working directory. If the search looked here instead of in sub, the result
    // would be .~9~ and not .~5~.
    write_file(dir / "b.~8~", "elsewhere\n");
    run_result res = deploy({"--backup=numbered", "a", "sub/b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / "sub/b.~5~"), "old\n");
}

TEST_F(backup, an_unreadable_directory_starts_at_one)
{
    // Root can list a directory whatever its mode, so under root the program has to run as an
    // ordinary user for the missing read permission to matter.
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    make_dir(dir / "sub");
    write_file(dir / "sub/b", "old\n");
    write_file(dir / "sub/b.~4~", "earlier\n");
    if (running_as_root()) {
        ASSERT_EQ(chown((dir / "sub").c_str(), nobody_uid, nobody_gid), 0);
    }
    // Write and search permission without read: files can be opened, made and renamed by name, but
    // the names cannot be listed. The existing .~4~ therefore goes unseen, and .~1~ is taken
    // because it is free.
    chmod((dir / "sub").c_str(), 0333);
    run_result res = deploy({"--backup=numbered", "a", "sub/b"});
    chmod((dir / "sub").c_str(), 0755);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(read_file(dir / "sub/b.~1~"), "old\n");
    EXPECT_EQ(read_file(dir / "sub/b.~4~"), "earlier\n");
}

TEST_F(backup, taken_numbers_in_an_unreadable_directory_are_counted_up)
{
    if (running_as_root()) {
        in_dir.as_user = nobody_uid;
        in_dir.as_group = nobody_gid;
    }
    struct row {
        std::vector<std::string> present;
        std::string expected;
    };
    // With no listing to go by, numbers are tried upward from 1 until a free one is found. In the
    // second case 1, 2 and 3 are taken, so the backup becomes .~4~ although .~5~ exists; a
    // readable directory would have given .~6~. The third case carries the count from one digit to
    // two.
    const row rows[] = {
        {{"b.~1~"}, "b.~2~"},
        {{"b.~1~", "b.~2~", "b.~3~", "b.~5~"}, "b.~4~"},
        {{"b.~1~", "b.~2~", "b.~3~", "b.~4~", "b.~5~", "b.~6~", "b.~7~", "b.~8~", "b.~9~"},
         "b.~10~"},
    };
    for (const row &r : rows) {
        remove_tree(dir / "sub");
        make_dir(dir / "sub");
        write_file(dir / "sub/b", "old\n");
        // Each earlier backup holds its own name, so one that was overwritten or exchanged with
        // another is noticed below.
        for (const std::string &n : r.present)
            write_file(dir / ("sub/" + n), "earlier " + n + "\n");
        if (running_as_root()) {
            // Mode 0300 admits only the owner, so sub must belong to the user the program runs as.
            // The files inside can stay root's, since renaming and removing them depends on the
            // directory.
            ASSERT_EQ(chown((dir / "sub").c_str(), nobody_uid, nobody_gid), 0);
        }
        // Writable and searchable, but its entries cannot be listed.
        chmod((dir / "sub").c_str(), 0300);
        run_result res = deploy({"--backup=numbered", "a", "sub/b"});
        // Listing sub below, and removing it for the next case, needs read permission again when
        // the tests do not run as root.
        chmod((dir / "sub").c_str(), 0755);
        EXPECT_EQ(res.status, 0) << r.expected << res.err;
        EXPECT_EQ(res.err, "") << r.expected;
        EXPECT_EQ(read_file(dir / ("sub/" + r.expected)), "old\n") << r.expected;
        EXPECT_EQ(read_file(dir / "sub/b"), "new\n") << r.expected;
        for (const std::string &n : r.present)
            EXPECT_EQ(read_file(dir / ("sub/" + n)), "earlier " + n + "\n") << r.expected;
        // The earlier backups plus b and its new backup, so no temporary file may remain.
        EXPECT_EQ(list_dir(dir / "sub").size(), r.present.size() + 2) << r.expected;
    }
}

TEST_F(backup, a_shortened_backup_name_is_replaced_on_the_next_run)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    struct row {
        size_t length;
        std::vector<std::string> args;
    };
    // Every run finds the same shortened name, already taken from the second on.
    const row rows[] = {
        {255, {"-b"}},
        {255, {"--backup=numbered"}},
        {253, {"--backup=numbered"}},
        {254, {"--backup=numbered"}},
    };
    for (const row &r : rows) {
        std::string name(r.length, 'z');
        // At most 254 characters of the name are kept, which leaves room for the ~ within the
        // limit of 255. A name of 255 loses its last character, while names of 253 and 254 are
        // kept whole and only lose the number.
        std::string shortened = name.substr(0, std::min<size_t>(r.length, 254)) + "~";
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"a", name});
        std::string label = ::testing::PrintToString(args).substr(0, 40);
        // The first round creates the shortened backup, and the next two must replace it. The
        // round number in the content proves that the backup is the latest one and not a leftover.
        for (int round = 1; round <= 3; ++round) {
            std::string old = "old " + std::to_string(round) + "\n";
            write_file(dir / name, old);
            run_result res = deploy(args);
            EXPECT_EQ(res.status, 0) << label << res.err;
            EXPECT_EQ(read_file(dir / shortened), old) << label;
        }
        // The destination, which others() does not leave out under this name, and its single
        // backup.
        EXPECT_EQ(others().size(), 2u) << label;
        unlink((dir / name).c_str());
        unlink((dir / shortened).c_str());
    }
}

TEST_F(backup, long_names_are_shortened)
{
    SKIP_UNLESS(prerequisite::name_max_255);
    // Adding .~1~ to 253 characters would make 257, over the limit, so even a numbered backup ends
    // in a plain ~. Adding ~ to 255 characters is one too many, so the name itself is cut to 254.
    std::string n253(253, 'x'), n255(255, 'y');
    write_file(dir / n253, "old 253\n");
    write_file(dir / n255, "old 255\n");
    run_result res = deploy({"--backup=numbered", "a", n253});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / (n253 + "~")), "old 253\n");
    res = deploy({"-b", "a", n255});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_file(dir / (std::string(254, 'y') + "~")), "old 255\n");
}

TEST_F(backup, a_backup_that_would_destroy_the_source_is_refused)
{
    // The source bears the very name that b's simple backup would get, so moving b there would
    // overwrite the content about to be copied.
    write_file(dir / "b~", "source\n");
    run_result res = deploy({"-b", "b~", "b"});
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "deploy: backing up 'b' would destroy source;  'b~' not copied\n");
    EXPECT_EQ(read_file(dir / "b"), "old\n");
    EXPECT_EQ(read_file(dir / "b~"), "source\n");
}

}  // namespace

// Many files replaced in one directory, as a build's install step replaces
// them: every backup gets the name that a fresh look at the directory would
// give it, though the directory is read only once for the whole run.
struct many_backups : program_test {
    static constexpr int count = 300;
    std::vector<std::string> names;    // f000 to f299
    std::vector<std::string> sources;  // src/f000 to src/f299

    void SetUp() override
    {
        make_dir(dir / "src");
        for (int i = 0; i < count; ++i) {
            char name[8];
            snprintf(name, sizeof name, "f%03d", i);
            names.push_back(name);
            sources.push_back(std::string("src/") + name);
        }
    }
    // Every seventh file has a numbered backup from earlier runs, .~7~, and
    // every fifth names that are no numbered backup of it.
    static bool has_earlier_backup(int i) { return i % 7 == 0; }
    // The decoys catch loose parsing of names. For f005, which has no real backup, counting .~07~
    // would make the next number 8 instead of 1. Files whose index divides by both 5 and 7, such
    // as f035, have decoys and a real .~7~ together.
    void make_destination(const std::string &to)
    {
        make_dir(dir / to);
        for (int i = 0; i < count; ++i) {
            if (has_earlier_backup(i))
                write_file(dir / (to + "/" + names[i] + ".~7~"), "earlier\n");
            if (i % 5 == 0) {
                write_file(dir / (to + "/" + names[i] + ".~07~"), "decoy\n");
                write_file(dir / (to + "/" + names[i] + ".~8~x"), "decoy\n");
            }
        }
    }
    // Every source holding CONTENT, then placed into TO with ARGS.
    std::vector<std::string> placement(const std::string &content, const std::string &to,
                                       const std::vector<std::string> &args)
    {
        // The sources are rewritten here, not just named in the result, so a call changes what the
        // next run will copy.
        for (const std::string &s : sources)
            write_file(dir / s, content);
        std::vector<std::string> all = args;
        all.insert(all.end(), {"-t", to});
        all.insert(all.end(), sources.begin(), sources.end());
        return all;
    }
    void place(const std::string &content, const std::string &to,
               const std::vector<std::string> &args)
    {
        run_result res = deploy(placement(content, to, args));
        // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
        // own checks.
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
    }
};

TEST_F(many_backups, every_file_gets_the_number_a_fresh_look_gives)
{
    struct row {
        std::vector<std::string> args;
        bool existing;  // simple backups where a file has no numbered one
    };
    const row rows[] = {
        {{"--backup=numbered"}, false},
        {{"--backup=numbered", "--atomic"}, false},
        {{"-b"}, true},
        {{"-b", "--atomic"}, true},
    };
    for (const row &r : rows) {
        // The position in the table gives each case its own directory, dst0 to dst3, so nothing
        // has to be cleaned up between them. This needs r to be a reference into rows, not a copy.
        const std::string to = "dst" + std::to_string(&r - rows);
        const std::string label = ::testing::PrintToString(r.args);
        make_destination(to);
        // The first run puts plain copies in place without backups. Each later run then backs up
        // the content of the run before it, so run 1 saves run 0 and run 2 saves run 1.
        place("run 0\n", to, {});
        place("run 1\n", to, r.args);
        place("run 2\n", to, r.args);

        std::map<std::string, std::string> expected;
        for (int i = 0; i < count; ++i) {
            const std::string &f = names[i];
            expected[f] = "run 2\n";
            if (i % 5 == 0) {
                expected[f + ".~07~"] = "decoy\n";
                expected[f + ".~8~x"] = "decoy\n";
            }
            // Numbering goes on from .~7~, so f007 gets .~8~ and .~9~. Without a numbered backup,
            // the existing method reuses the one simple name, and the second run replaces the copy
            // of run 0 with that of run 1.
            if (has_earlier_backup(i)) {
                expected[f + ".~7~"] = "earlier\n";
                expected[f + ".~8~"] = "run 0\n";
                expected[f + ".~9~"] = "run 1\n";
            } else if (r.existing) {
                expected[f + "~"] = "run 1\n";
            } else {
                expected[f + ".~1~"] = "run 0\n";
                expected[f + ".~2~"] = "run 1\n";
            }
        }
        std::map<std::string, std::string> found;
        for (const std::string &n : list_dir(dir / to))
            found[n] = read_file(dir / (to + "/" + n));
        // The sizes are compared first because looking up a missing name in found below would add
        // it. This check catches extra files, and the loop catches missing or wrong ones.
        EXPECT_EQ(found.size(), expected.size()) << label;
        for (const auto &[name, content] : expected)
            EXPECT_EQ(found[name], content) << label << ": " << name;
    }
}

TEST_F(many_backups, the_directory_is_read_once)
{
    SKIP_UNLESS(prerequisite::strace);
    const std::vector<std::string> variants[] = {
        {"--backup=numbered"},
        {"--backup=numbered", "--atomic"},
        {"--backup=existing"},
    };
    for (const std::vector<std::string> &args : variants) {
        const std::string to = "dst" + std::to_string(&args - variants);
        const std::string label = ::testing::PrintToString(args);
        make_destination(to);
        place("run 0\n", to, {});
        // -y: each descriptor shown with its path, for the reads of the
        // destination's own directory (workers' private ones are read too).
        std::vector<std::string> argv = {"-f", "-qq", "-y", "-e", "trace=getdents64", "-e",
                                         "signal=none", "-o", dir / "strace.log",
                                         deploy_program()};
        // Rewriting the sources happens here, before strace starts, so the trace covers the
        // program's run alone.
        std::vector<std::string> rest = placement("run 1\n", to, args);
        argv.insert(argv.end(), rest.begin(), rest.end());
        run_result res = run(argv, traced_by_strace(in_dir));
        ASSERT_EQ(res.status, 0) << label << res.err;

        // Each read of a directory ends with a call that finds nothing more.
        std::string log = read_file(dir / "strace.log");
        // The path shown for a descriptor ends in >, so this matches calls on the destination
        // directory itself and not on a directory below it.
        const std::string of_destination = "/" + to + ">,";
        int reads = 0;
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            std::string line = log.substr(at, end - at);
            // Only the closing call, the one returning 0, is counted. A long listing may take
            // several calls that return data, yet it still counts as one read. The length test
            // keeps the subtraction from wrapping on a short line.
            reads += line.find("getdents64(") != std::string::npos
                     && line.find(of_destination) != std::string::npos
                     && line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0;
        }
        EXPECT_EQ(reads, 1) << label << "\n" << log;
        // f000 has a .~7~ from the start, so every variant, existing included, must give it .~8~.
        // This shows that the single read really did supply the numbers.
        EXPECT_EQ(read_file(dir / (to + "/" + names[0] + ".~8~")), "run 0\n") << label;
    }
}
