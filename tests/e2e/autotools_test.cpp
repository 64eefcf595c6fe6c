// deploy as the install program of a real autotools build: configure, make
// install, install-strip, a DESTDIR stage, uninstall, and libtool's install
// mode, on the small client project in tests/e2e/clients/autotools.
//
// The build is told its install program everywhere (configure, every make,
// the configure cache variable), and the helper script that automake copies
// in is replaced by a tripwire, so that nothing but deploy places a file.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

bool has_symbol_table(const std::string &file)
{
    return read_file(file).find(".symtab") != std::string::npos;
}

bool is_elf(const std::string &file)
{
    return read_file(file).compare(0, 4, "\x7f" "ELF") == 0;
}

// Regular files and symbolic links below DIR, as names relative to it.
std::vector<std::string> files_below(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_directory(ec) || it->is_symlink(ec))
            names.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    return names;
}

struct autotools : ::testing::Test {
    scratch_dir dir;
    std::string src;
    std::string prefix;
    std::string install_cmd;
    std::string tripwire;

    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::autotools);
        src = dir / "src";
        prefix = dir / "prefix";
        install_cmd = deploy_program() + " -c";
        tripwire = dir / "install-sh-ran";
        std::filesystem::copy(source_dir() + "/tests/e2e/clients/autotools", src,
                              std::filesystem::copy_options::recursive);

        ASSERT_EQ(shell("autoreconf -fi").status, 0);
        write_file(src + "/build-aux/install-sh",
                   "#!/bin/sh\necho \"$*\" >> '" + tripwire + "'\nexit 1\n", 0755);
        ASSERT_EQ(shell("./configure --prefix=\"$PREFIX\" INSTALL=\"$INSTALL_CMD\""
                        " CONFIG_SITE=/dev/null").status, 0);
        ASSERT_EQ(make("").status, 0);
    }

    void TearDown() override
    {
        if (!src.empty()) {
            EXPECT_FALSE(exists(tripwire)) << "the build ran its own install script";
        }
    }

    // Runs SCRIPT with sh in the client's tree; the install commands are in
    // the environment as INSTALL_CMD and STRIP_CMD.
    run_result shell(const std::string &script)
    {
        run_options options;
        options.program = "/bin/sh";
        options.argv0 = "sh";
        options.cwd = src;
        options.env = {{"PREFIX", prefix},
                       {"INSTALL_CMD", install_cmd},
                       {"STRIP_CMD", install_cmd + " -s"},
                       {"ac_cv_path_install", install_cmd}};
        run_result r = run({"-c", script}, options);
        EXPECT_EQ(r.status, 0) << script << "\n" << r.out << r.err;
        return r;
    }

    // Every make is told the install programs, so that none is looked up.
    run_result make(const std::string &targets)
    {
        return shell("make INSTALL=\"$INSTALL_CMD\" INSTALL_STRIP_PROGRAM=\"$STRIP_CMD\""
                     " install_sh=\"$INSTALL_CMD\" " + targets);
    }
};

struct placed_file {
    const char *name;    // below the prefix
    mode_t mode;
    const char *source;  // below the client's tree when the content is a copy
};

const placed_file placed[] = {
    {"bin/greet", 0755, nullptr},
    {"lib/libgreet.so.1.0.0", 0755, nullptr},
    {"lib/libgreet.la", 0755, nullptr},
    {"lib/libgreet.a", 0644, nullptr},
    {"include/greet.h", 0644, "include/greet.h"},
    {"include/greetlib/sub/detail.h", 0644, "greetlib/sub/detail.h"},
    {"share/greet/greeting.txt", 0644, "data/greeting.txt"},
    {"share/man/man1/greet.1", 0644, "greet.1"},
};

void expect_placed(const std::string &root, const std::string &src)
{
    for (const placed_file &file : placed) {
        std::string name = root + "/" + file.name;
        ASSERT_TRUE(exists(name)) << name;
        EXPECT_TRUE(S_ISREG(lstat_of(name).st_mode)) << name;
        EXPECT_EQ(mode_of(name), file.mode) << name;
        if (file.source) {
            EXPECT_EQ(read_file(name), read_file(src + "/" + file.source)) << name;
        }
    }
    for (const char *link : {"lib/libgreet.so", "lib/libgreet.so.1"})
        EXPECT_TRUE(S_ISLNK(lstat_of(root + "/" + link).st_mode)) << link;
    EXPECT_TRUE(is_elf(root + "/bin/greet"));
}

void expect_greeting(const std::string &program, const std::string &libdir)
{
    run_options options;
    options.program = program;
    options.argv0 = "greet";
    options.env = {{"LD_LIBRARY_PATH", libdir}};
    run_result r = run({"deploy"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello, deploy\n");
}

TEST_F(autotools, make_install_strip_destdir_and_uninstall)
{
    make("install");
    expect_placed(prefix, src);
    expect_greeting(prefix + "/bin/greet", prefix + "/lib");
    ASSERT_TRUE(has_symbol_table(prefix + "/bin/greet"));

    make("uninstall");
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{});

    std::string stage = dir / "stage";
    make("install DESTDIR=\"" + stage + "\"");
    expect_placed(stage + prefix, src);
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{});

    // Over an earlier install, so every destination is replaced.
    make("install");
    make("install-strip");
    expect_placed(prefix, src);
    EXPECT_FALSE(has_symbol_table(prefix + "/bin/greet"));
    expect_greeting(prefix + "/bin/greet", prefix + "/lib");

    make("uninstall");
    EXPECT_EQ(files_below(prefix), std::vector<std::string>{});
}

TEST_F(autotools, libtool_install_mode_places_library_and_program)
{
    std::string lib = dir / "lt/lib";
    std::string bin = dir / "lt/bin";
    make_dir(dir / "lt");
    make_dir(lib);
    make_dir(bin);
    shell("./libtool --mode=install $INSTALL_CMD libgreet.la '" + lib + "'");
    shell("./libtool --mode=install $INSTALL_CMD greet '" + bin + "'");

    EXPECT_EQ(mode_of(lib + "/libgreet.so.1.0.0"), 0755);
    EXPECT_TRUE(S_ISLNK(lstat_of(lib + "/libgreet.so.1").st_mode));
    EXPECT_EQ(mode_of(lib + "/libgreet.a"), 0644);
    EXPECT_TRUE(exists(lib + "/libgreet.la"));
    // The program, not libtool's wrapper script for the build tree.
    ASSERT_TRUE(exists(bin + "/greet"));
    EXPECT_EQ(mode_of(bin + "/greet"), 0755);
    EXPECT_TRUE(is_elf(bin + "/greet"));
    expect_greeting(bin + "/greet", lib);
}

}  // namespace
