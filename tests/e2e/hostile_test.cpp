// Hostile names and texts: option-like names, control characters and bytes
// that are not UTF-8, names at and past the component limit, paths past
// PATH_MAX, and huge mode and owner texts.  The program must place what is
// valid, quote what it reports with escapes, and never crash.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Every test starts with src as the only file it adds to the directory, which the exact listings
// below rely on.
struct hostile : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "content\n");
    }
};

// Removes NAME under PARENT however deep it goes, one level at a time, where
// whole-path walkers give up past PATH_MAX.
void remove_deep(int parent, const char *name)
{
    // O_NOFOLLOW makes a symbolic link fail to open, so the link itself is unlinked below and its
    // target is never entered.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        // A name that does not open as a directory is removed as a plain entry. The result is
        // ignored, so a name that was never made does no harm.
        unlinkat(parent, name, 0);
        return;
    }
    // The stream takes over fd, so closedir is what closes it.
    DIR *d = fdopendir(fd);
    // The names are copied out before anything is removed, so the directory does not change while
    // readdir is still walking it.
    std::vector<std::string> entries;
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            entries.push_back(e->d_name);
    // Each call gets one component relative to the open parent, so no path grows with the depth.
    // The cost is one open descriptor per level.
    for (const std::string &e : entries)
        remove_deep(::dirfd(d), e.c_str());
    closedir(d);
    // AT_REMOVEDIR takes only an empty directory, so this has to follow the loop.
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A relative path of LEN bytes or more made of 200-byte components.
std::string long_path(size_t len)
{
    std::string p;
    // N components make 201 * N - 1 bytes. With a PATH_MAX of 4096, asking for 4196 gives 21
    // components and 4220 bytes, each component short enough to be valid alone.
    while (p.size() < len)
        p += (p.empty() ? "" : "/") + std::string(200, 'd');
    return p;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    // The size test must come first: with a longer tail the unsigned subtraction would wrap and
    // compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(hostile, strange_names_are_placed_under_their_exact_names)
{
    // The last name is 255 bytes, the longest component that is still valid; a later test uses
    // 256.
    const std::string names[] = {
        "-v", "--help", "-", "a\nb", "tab\there", "\xff\xfe", "caf\xc3\xa9", "sp ace",
        "'quoted'", "back\\slash", "$(echo x)", std::string(255, 'n'),
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        // The "--" ends the options, so "-v" and "--help" arrive as operands.
        run_result r = deploy({"--", "src", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / name), "content\n");
        // And as a source, through the target-directory form.
        make_dir(dir / "t");
        r = deploy({"-t", "t", "--", name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / ("t/" + name)), "content\n");
        // Removed so that each name gets an empty t of its own.
        remove_tree(dir / "t");
    }
}

TEST_F(hostile, reported_names_are_quoted_with_escapes)
{
    struct row {
        std::string source;
        std::string err;
    };
    // Bytes without a letter escape appear as three octal digits: 0xff becomes \377 and 0x1b
    // becomes \033.
    const row rows[] = {
        {"a\nb", "deploy: cannot stat 'a\\nb': No such file or directory\n"},
        {"tab\there\xff", "deploy: cannot stat 'tab\\there\\377': No such file or directory\n"},
        {"it's", "deploy: cannot stat 'it\\'s': No such file or directory\n"},
        {"-x", "deploy: cannot stat '-x': No such file or directory\n"},
        {"\x1b[31mred", "deploy: cannot stat '\\033[31mred': No such file or directory\n"},
    };
    for (const row &r : rows) {
        // No source here exists, so each row fails at the stat and prints its name.
        run_result res = deploy({"--", r.source, "dst"});
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err);
        EXPECT_FALSE(exists(dir / "dst"));
    }
}

TEST_F(hostile, names_past_the_limits_fail_cleanly)
{
    std::string deep = long_path(PATH_MAX + 100);
    // The first row breaks the component limit by one byte, the others the limit on the whole
    // path.
    const std::vector<std::string> cases[] = {
        {"src", std::string(256, 'n')},
        {deep, "dst"},
        {"src", deep},
        {"-D", "src", deep + "/f"},
        {"-t", deep, "src"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.size());
        run_result r = deploy(args);
        EXPECT_EQ(r.status, 1);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.err.rfind("deploy: ", 0), 0u) << r.err.substr(0, 80);
        EXPECT_TRUE(ends_with(r.err, ": File name too long\n")) << r.err.substr(0, 80);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
    // The first 200 bytes of deep are its top component, which clears whatever the -D row may have
    // created before it failed.
    remove_deep(AT_FDCWD, (dir / deep.substr(0, 200)).c_str());
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"src"});
}

TEST_F(hostile, directory_mode_walks_past_path_max)
{
    // Created one component at a time, a path longer than PATH_MAX is fine.
    std::string deep = long_path(PATH_MAX + 100);
    run_result r = deploy({"-d", deep});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.err, "");
    remove_deep(AT_FDCWD, (dir / deep.substr(0, 200)).c_str());
}

TEST_F(hostile, huge_mode_and_owner_texts_are_refused)
{
    const std::string huge_mode(10000, '7');
    // Exactly 10000 bytes and valid as it stands; the row below spoils it with only a trailing
    // comma.
    const std::string huge_symbolic = std::string(9998, 'u') + "+x";
    const std::string huge_name(10000, 'u');
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    // Each message must repeat the whole text, so a shortened one fails the comparison.
    const row rows[] = {
        {{"-m", huge_mode, "src", "dst"}, "deploy: invalid mode '" + huge_mode + "'\n"},
        {{"-m", huge_symbolic + ",", "src", "dst"},
         "deploy: invalid mode '" + huge_symbolic + ",'\n"},
        {{"-o", huge_name, "src", "dst"}, "deploy: invalid user '" + huge_name + "'\n"},
        {{"-g", huge_name, "src", "dst"}, "deploy: invalid group '" + huge_name + "'\n"},
        {{"-o", std::string(10000, '9'), "src", "dst"},
         "deploy: invalid user '" + std::string(10000, '9') + "'\n"},
    };
    for (const row &r : rows) {
        run_result res = deploy(r.args);
        EXPECT_EQ(res.status, 1);
        EXPECT_EQ(res.err, r.err) << res.err.substr(0, 80);
        EXPECT_FALSE(exists(dir / "dst"));
    }
    // A long but valid symbolic expression is accepted.
    run_result ok = deploy({"-m", huge_symbolic, "src", "dst"});
    EXPECT_EQ(ok.status, 0) << ok.err.substr(0, 80);
}

TEST_F(hostile, a_backup_suffix_with_a_slash_never_leaves_the_directory)
{
    make_dir(dir / "sub");
    write_file(dir / "sub/dst", "old\n");
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string suffix;
    };
    // Joined to sub/dst, the first suffix spells sub/dst/../../escaped, which read as text names a
    // file beside sub. The rows give the suffix by option and by environment, and the first is
    // refused even without -b.
    const row rows[] = {
        {{"-S", "/../../escaped"}, {}, "/../../escaped"},
        {{"-b", "-S", "x/y"}, {}, "x/y"},
        {{"-b"}, {{"SIMPLE_BACKUP_SUFFIX", "/../escaped"}}, "/../escaped"},
        {{"--backup=simple"}, {{"SIMPLE_BACKUP_SUFFIX", "/"}}, "/"},
    };
    for (const row &r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"src", "sub/dst"});
        // A fresh copy for each row, so one row's environment does not reach the next.
        run_options o = in_dir;
        o.env = r.env;
        run_result res = run(args, o);
        EXPECT_EQ(res.status, 1) << r.suffix;
        EXPECT_EQ(res.err, "deploy: invalid suffix '" + r.suffix
                               + "', contains directory separator\n");
        EXPECT_EQ(read_file(dir / "sub/dst"), "old\n");
        // Both levels are listed, since a stray backup could land in sub or above it.
        EXPECT_EQ(list_dir(dir / "sub"), (std::vector<std::string>{"dst"}));
        EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"src", "sub"}));
    }
}

}  // namespace
