// Installing from the build tree: `cmake --install` under a prefix and under
// DESTDIR, and the Debian package that cpack makes of the same files.
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// The built program lies at the top of the build tree.
std::string build_dir()
{
    std::string program = deploy_program();
    return program.substr(0, program.rfind('/'));
}

run_result run_tool(const std::string &program, const std::vector<std::string> &args,
                    const run_options &base = {})
{
    run_options options = base;
    options.program = program;
    options.argv0 = program.substr(program.rfind('/') + 1);
    return run(args, options);
}

struct installed_file {
    const char *name;  // below the prefix
    mode_t mode;
    const char *source;  // below the source tree, or null for the program
};

const installed_file installed[] = {
    {"bin/deploy", 0755, nullptr},
    {"share/man/man1/deploy.1", 0644, "doc/deploy.1"},
    {"share/bash-completion/completions/deploy", 0644, "completions/deploy.bash"},
};

void expect_installed(const std::string &prefix)
{
    for (const installed_file &file : installed) {
        std::string name = prefix + "/" + file.name;
        ASSERT_TRUE(exists(name)) << name;
        EXPECT_TRUE(S_ISREG(lstat_of(name).st_mode)) << name;
        EXPECT_EQ(mode_of(name), file.mode) << name;
        std::string expected = read_file(file.source ? source_dir() + "/" + file.source
                                                     : deploy_program());
        EXPECT_EQ(read_file(name), expected) << name;
    }
}

struct install_row {
    const char *prefix;   // "" for a prefix in the scratch directory
    bool destdir;
    mode_t umask;
};

// cmake --install and cpack write their manifests into the build tree.
bool build_tree_writable()
{
    return access(build_dir().c_str(), W_OK) == 0;
}

TEST(package, cmake_install_places_program_page_and_completion)
{
    if (!build_tree_writable())
        GTEST_SKIP() << "needs a build tree this user may write";
    std::string cmake = find_program("cmake");
    if (cmake.empty())
        GTEST_SKIP() << "needs cmake";
    const install_row rows[] = {
        {"", false, 022},
        {"/usr/local", true, 022},
        {"/opt/fieldkit", true, 077},
    };
    for (const install_row &row : rows) {
        scratch_dir dir;
        std::string prefix = *row.prefix ? row.prefix : dir / "prefix";
        run_options options;
        options.umask = row.umask;
        std::string root = prefix;
        if (row.destdir) {
            options.env["DESTDIR"] = dir / "stage";
            root = dir / "stage" + prefix;
        }
        run_result r = run_tool(cmake, {"--install", build_dir(), "--prefix", prefix}, options);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        expect_installed(root);

        run_options placed;
        placed.program = root + "/bin/deploy";
        run_result version = run({"--version"}, placed);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "deploy (Tessel fieldkit) 8.22");
    }
}

TEST(package, cpack_makes_a_debian_package_for_usr)
{
    if (!build_tree_writable())
        GTEST_SKIP() << "needs a build tree this user may write";
    std::string cpack = find_program("cpack");
    std::string dpkg_deb = find_program("dpkg-deb");
    if (cpack.empty() || dpkg_deb.empty())
        GTEST_SKIP() << "needs cpack and dpkg-deb";
    std::string config = build_dir() + "/CPackConfig.cmake";
    if (!exists(config))
        GTEST_SKIP() << "needs " << config;

    // The build tree's configuration, except that cpack installs what is
    // built instead of first running the Makefiles' preinstall step, which
    // would rebuild the tree while its tests run.
    scratch_dir dir;
    write_file(dir / "config.cmake", "include(\"" + config + "\")\n"
                                     "set(CPACK_CMAKE_GENERATOR \"Ninja\")\n");
    run_options in_dir;
    in_dir.cwd = dir.path;
    run_result packed = run_tool(cpack, {"-G", "DEB", "-B", dir.path, "--config",
                                         dir / "config.cmake"}, in_dir);
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    std::string deb;
    for (const std::string &name : list_dir(dir.path))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb")
            deb = dir / name;
    ASSERT_FALSE(deb.empty()) << packed.out;

    run_result fields = run_tool(dpkg_deb, {"-f", deb, "Package", "Version", "Section"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out, "Package: deploy\nVersion: 8.22\nSection: utils\n");
    run_result maintainer = run_tool(dpkg_deb, {"-f", deb, "Maintainer"});
    EXPECT_NE(maintainer.out.find('@'), std::string::npos) << maintainer.out;

    run_result contents = run_tool(dpkg_deb, {"-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    const struct {
        const char *mode;
        const char *name;
    } listed[] = {
        {"-rwxr-xr-x", "./usr/bin/deploy\n"},
        {"-rw-r--r--", "./usr/share/man/man1/deploy.1\n"},
        {"-rw-r--r--", "./usr/share/bash-completion/completions/deploy\n"},
    };
    for (const auto &file : listed) {
        size_t at = contents.out.find(std::string(" ") + file.name);
        ASSERT_NE(at, std::string::npos) << file.name << contents.out;
        size_t line = contents.out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        EXPECT_EQ(contents.out.substr(line, 10), file.mode) << file.name;
    }
}

}  // namespace
