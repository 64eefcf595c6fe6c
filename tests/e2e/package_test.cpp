// Installing from the build tree: `cmake --install` under a prefix and under
// DESTDIR, scripts/install.sh with a build directory of its own, and the
// Debian package that cpack makes of the same files, checked by lintian.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <elf.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

run_result run_tool(const std::string &program, const std::vector<std::string> &args,
                    const run_options &base = {})
{
    run_options options = base;
    options.program = program;
    options.argv0 = program.substr(program.rfind('/') + 1);
    return run(args, options);
}

struct elf_section {
    std::string name;
    unsigned type;
};

// Reads the sections of the 64-bit ELF file NAME into SECTIONS; false when
// it is no such file or its headers lie outside it.
bool read_sections(const std::string &name, std::vector<elf_section> &sections)
{
    std::string image = read_file(name);
    Elf64_Ehdr header;
    if (image.size() < sizeof header)
        return false;
    std::copy_n(image.data(), sizeof header, reinterpret_cast<char *>(&header));
    if (image.compare(0, SELFMAG, ELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_shoff + header.e_shnum * sizeof(Elf64_Shdr) > image.size()
        || header.e_shstrndx >= header.e_shnum)
        return false;
    std::vector<Elf64_Shdr> headers(header.e_shnum);
    std::copy_n(image.data() + header.e_shoff, headers.size() * sizeof(Elf64_Shdr),
                reinterpret_cast<char *>(headers.data()));
    const Elf64_Shdr &names = headers[header.e_shstrndx];
    for (const Elf64_Shdr &section : headers) {
        if (names.sh_offset + section.sh_name >= image.size())
            return false;
        sections.push_back({image.c_str() + names.sh_offset + section.sh_name, section.sh_type});
    }
    return true;
}

// Whether the ELF file NAME still has a symbol table section (or cannot be
// read as one).
bool has_symbol_table(const std::string &name)
{
    std::vector<elf_section> sections;
    if (!read_sections(name, sections))
        return true;
    return std::any_of(sections.begin(), sections.end(),
                       [](const elf_section &s) { return s.type == SHT_SYMTAB; });
}

// Whether the ELF file NAME has a section SECTION (or cannot be read as one).
bool has_section(const std::string &name, const std::string &section)
{
    std::vector<elf_section> sections;
    if (!read_sections(name, sections))
        return true;
    return std::any_of(sections.begin(), sections.end(),
                       [&](const elf_section &s) { return s.name == section; });
}

// The info manual is built only where makeinfo is.
bool info_built()
{
    return exists(build_dir() + "/doc/fieldkit.info.gz");
}

struct installed_file {
    const char *name;  // below the prefix
    mode_t mode;
    const char *source;  // below the build tree, or null for the program
    bool info;           // the info manual, present when it was built
};

// Compressed files are installed as the build made them.
const installed_file installed[] = {
    {"bin/deploy", 0755, nullptr, false},
    {"share/man/man1/deploy.1.gz", 0644, "doc/deploy.1.gz", false},
    {"share/info/fieldkit.info.gz", 0644, "doc/fieldkit.info.gz", true},
    {"share/bash-completion/completions/deploy", 0644, nullptr, false},
    {"share/doc/deploy/copyright", 0644, nullptr, false},
    {"share/doc/deploy/changelog.gz", 0644, "doc/changelog.gz", false},
    {"share/doc/deploy/changelog.Debian.gz", 0644, "doc/changelog.Debian.gz", false},
    {"share/lintian/overrides/deploy", 0644, nullptr, false},
};

std::string expected_content(const installed_file &file)
{
    std::string name = file.name;
    if (name == "share/bash-completion/completions/deploy")
        return read_file(source_dir() + "/completions/deploy.bash");
    if (name == "share/doc/deploy/copyright")
        return read_file(source_dir() + "/doc/copyright");
    if (name == "share/lintian/overrides/deploy")
        return read_file(source_dir() + "/doc/lintian-overrides");
    return read_file(build_dir() + "/" + file.source);
}

// The files under ROOT (a prefix) with their modes; the program is stripped,
// still runs, and names its version.
void expect_installed(const std::string &root)
{
    for (const installed_file &file : installed) {
        if (file.info && !info_built())
            continue;
        std::string name = root + "/" + file.name;
        ASSERT_TRUE(exists(name)) << name;
        EXPECT_TRUE(S_ISREG(lstat_of(name).st_mode)) << name;
        EXPECT_EQ(mode_of(name), file.mode) << name;
        if (file.source || std::string(file.name) != "bin/deploy") {
            EXPECT_EQ(read_file(name), expected_content(file)) << name;
        }
        if (file.source) {
            EXPECT_EQ(read_file(name).substr(0, 2), "\x1f\x8b") << name << " is not gzip";
        }
    }
    std::string program = root + "/bin/deploy";
    EXPECT_FALSE(has_symbol_table(program)) << program << " is not stripped";
    EXPECT_FALSE(has_section(program, ".comment")) << program << " carries the compilers' notes";
    EXPECT_TRUE(has_symbol_table(deploy_program())) << "the built program is already stripped";
    run_options placed;
    placed.program = program;
    run_result version = run({"--version"}, placed);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "deploy (Tessel fieldkit) 8.22");
}

struct install_row {
    const char *prefix;   // "" for a prefix in the scratch directory
    bool destdir;
    mode_t umask;
};

TEST(package, cmake_install_places_stripped_program_manuals_and_completion)
{
    SKIP_UNLESS(prerequisite::writable_build_tree);
    SKIP_UNLESS(prerequisite::cmake);
    std::string cmake = find_program("cmake");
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
    }
}

// scripts/install.sh run by another user, who may not write the source tree,
// with its own build directory: it configures without the tests, installs
// a stripped program and says where the files went and what to add to PATH.
TEST(package, install_script_builds_outside_a_read_only_tree)
{
    // As user nobody, on a tree that user cannot write.
    SKIP_UNLESS(prerequisite::nobody);
    SKIP_UNLESS(prerequisite::source_readable_by_nobody);
    SKIP_UNLESS(prerequisite::cmake);
    scratch_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
    run_options options;
    options.program = "/bin/bash";
    options.argv0 = "bash";
    options.as_user = nobody_uid;
    options.as_group = nobody_gid;
    options.env = {{"HOME", dir.path}, {"BUILD_DIR", dir / "build-deploy"}, {"JOBS", "2"}};
    run_result r = run({source_dir() + "/scripts/install.sh"}, options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string prefix = dir / ".local";
    for (const char *name : {"bin/deploy", "share/man/man1/deploy.1.gz",
                             "share/bash-completion/completions/deploy"}) {
        EXPECT_NE(r.out.find("  " + prefix + "/" + name + "\n"), std::string::npos)
            << name << " not reported in\n" << r.out;
        EXPECT_EQ(lstat_of(prefix + "/" + name).st_uid, nobody_uid) << name;
    }
    EXPECT_FALSE(has_symbol_table(prefix + "/bin/deploy"));
    EXPECT_EQ(mode_of(prefix + "/bin/deploy"), 0755u);
    EXPECT_NE(r.out.find("  export PATH=\"" + prefix + "/bin:$PATH\"\n"), std::string::npos)
        << r.out;
    std::string cache = read_file(dir / "build-deploy/CMakeCache.txt");
    EXPECT_NE(cache.find("DEPLOY_TESTS:BOOL=OFF"), std::string::npos);
}

// Without BUILD_DIR the script would build in the tree it cannot write: it
// says so in one line, and that BUILD_DIR serves, before building anything.
TEST(package, install_script_names_build_dir_for_a_read_only_tree)
{
    SKIP_UNLESS(prerequisite::source_read_only_for_nobody);
    SKIP_UNLESS(prerequisite::cmake);
    scratch_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), nobody_uid, nobody_gid), 0);
    run_options options;
    options.as_user = nobody_uid;
    options.as_group = nobody_gid;
    options.env = {{"HOME", dir.path}};
    const std::string script = source_dir() + "/scripts/install.sh";
    run_result r = run_install_script(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install.sh: the source tree " + source_dir()
                         + " is not writable; set BUILD_DIR to a directory you may write,"
                           " as in BUILD_DIR=$HOME/build-deploy " + script + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists(dir / ".local"));
}

// Makes the Debian package of the build tree in DIR and returns its name.
// It is the build tree's configuration, except that cpack installs what is
// built instead of first running the Makefiles' preinstall step, which would
// rebuild the tree while its tests run.
std::string make_package(const scratch_dir &dir)
{
    std::string cpack = find_program("cpack");
    std::string config = build_dir() + "/CPackConfig.cmake";
    write_file(dir / "config.cmake", "include(\"" + config + "\")\n"
                                     "set(CPACK_CMAKE_GENERATOR \"Ninja\")\n");
    run_options in_dir;
    in_dir.cwd = dir.path;
    run_result packed = run_tool(cpack, {"-G", "DEB", "-B", dir.path, "--config",
                                         dir / "config.cmake"}, in_dir);
    EXPECT_EQ(packed.status, 0) << packed.out << packed.err;
    for (const std::string &name : list_dir(dir.path))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".deb")
            return dir / name;
    ADD_FAILURE() << "no package in " << packed.out;
    return "";
}

TEST(package, cpack_makes_a_debian_package_for_usr)
{
    SKIP_UNLESS(prerequisite::writable_build_tree);
    SKIP_UNLESS(prerequisite::packaging);
    scratch_dir dir;
    std::string deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    std::string dpkg_deb = find_program("dpkg-deb");

    run_result fields = run_tool(dpkg_deb, {"-f", deb, "Package", "Version", "Section"});
    ASSERT_EQ(fields.status, 0) << fields.err;
    EXPECT_EQ(fields.out, "Package: deploy\nVersion: 8.22-1\nSection: utils\n");
    run_result maintainer = run_tool(dpkg_deb, {"-f", deb, "Maintainer"});
    EXPECT_NE(maintainer.out.find('@'), std::string::npos) << maintainer.out;
    EXPECT_EQ(maintainer.out.find(".example"), std::string::npos) << maintainer.out;
    run_result depends = run_tool(dpkg_deb, {"-f", deb, "Depends"});
    EXPECT_NE(depends.out.find("libc6 (>= "), std::string::npos) << depends.out;

    // Modes as the archive holds them, whatever the extracting umask.
    run_result contents = run_tool(dpkg_deb, {"-c", deb});
    ASSERT_EQ(contents.status, 0) << contents.err;
    for (const installed_file &file : installed) {
        if (file.info && !info_built())
            continue;
        std::string name = std::string(" ./usr/") + file.name + "\n";
        size_t at = contents.out.find(name);
        ASSERT_NE(at, std::string::npos) << file.name << contents.out;
        size_t line = contents.out.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        EXPECT_EQ(contents.out.substr(line, 10), file.mode == 0755 ? "-rwxr-xr-x" : "-rw-r--r--")
            << file.name;
    }

    std::string root = dir / "root";
    run_result extracted = run_tool(dpkg_deb, {"-x", deb, root});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    expect_installed(root + "/usr");
    std::string copyright = read_file(root + "/usr/share/doc/deploy/copyright");
    EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/"
                              "copyright-format/1.0/\n", 0), 0u);
    EXPECT_NE(copyright.find("\nLicense: Expat\n Permission is hereby granted"),
              std::string::npos);

    // The info manual carries its own entry for the directory of manuals,
    // which Debian's install-info trigger adds.
    std::string install_info = find_program("install-info");
    if (info_built() && !install_info.empty()) {
        make_dir(dir / "infodir");
        run_result registered = run_tool(install_info,
                                         {"--info-dir=" + dir / "infodir",
                                          root + "/usr/share/info/fieldkit.info.gz"});
        EXPECT_EQ(registered.status, 0) << registered.err;
        EXPECT_NE(read_file(dir / "infodir/dir").find("* deploy: (fieldkit)deploy invocation."),
                  std::string::npos);
    }
}

TEST(package, lintian_finds_no_error_and_no_warning)
{
    SKIP_UNLESS(prerequisite::writable_build_tree);
    SKIP_UNLESS(prerequisite::packaging);
    SKIP_UNLESS(prerequisite::lintian);
    // The package holds the info manual.
    SKIP_UNLESS(prerequisite::info_manual);
    std::string lintian = find_program("lintian");
    scratch_dir dir;
    std::string deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    // The tags that cannot apply are overridden, with their reasons, in
    // doc/lintian-overrides, which the package carries.
    run_result r = run_tool(lintian, {"--fail-on", "error,warning", "--display-info", deb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("W: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("binary-has-unneeded-section"), std::string::npos) << r.out;
}

// The program that runs as root is built as the distribution builds such
// programs: lintian's informational notes find nothing missing.
TEST(package, lintian_finds_the_program_hardened)
{
    SKIP_UNLESS(prerequisite::hardened_build);
    SKIP_UNLESS(prerequisite::writable_build_tree);
    SKIP_UNLESS(prerequisite::packaging);
    SKIP_UNLESS(prerequisite::lintian);
    std::string lintian = find_program("lintian");
    scratch_dir dir;
    std::string deb = make_package(dir);
    ASSERT_FALSE(deb.empty());
    run_result r = run_tool(lintian, {"--display-info", deb});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *tag : {"hardening-no-bindnow", "hardening-no-fortify-functions",
                            "hardening-no-pie", "hardening-no-relro",
                            "binary-has-unneeded-section"})
        EXPECT_EQ(r.out.find(tag), std::string::npos) << tag << " in\n" << r.out;
}

// Whether readelf's dynamic symbols in LISTING name a checked C library
// call (__memcpy_chk, __printf_chk, ...), apart from the stack protector's.
bool names_checked_call(const std::string &listing)
{
    for (size_t at = listing.find("_chk@"); at != std::string::npos;
         at = listing.find("_chk@", at + 1)) {
        size_t start = listing.rfind(' ', at) + 1;
        std::string symbol = listing.substr(start, at - start);
        if (symbol.rfind("__", 0) == 0 && symbol != "__stack")
            return true;
    }
    return false;
}

// The program as cmake --install places it: a position-independent
// executable, its symbols bound at start and their table read-only after,
// with stack protection and the checked variants of the C library's calls.
TEST(package, installed_program_is_hardened)
{
    SKIP_UNLESS(prerequisite::hardened_build);
    SKIP_UNLESS(prerequisite::readelf);
    SKIP_UNLESS(prerequisite::cmake);
    SKIP_UNLESS(prerequisite::writable_build_tree);
    scratch_dir dir;
    run_result placed = run_tool(find_program("cmake"),
                                 {"--install", build_dir(), "--prefix", dir / "prefix"});
    ASSERT_EQ(placed.status, 0) << placed.out << placed.err;
    run_result r = run_tool(find_program("readelf"),
                            {"-W", "-h", "-l", "-d", "--dyn-syms", dir / "prefix/bin/deploy"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto line_with = [&](const std::string &key, const std::string &value) {
        for (size_t at = r.out.find(key); at != std::string::npos; at = r.out.find(key, at + 1))
            if (r.out.substr(at, r.out.find('\n', at) - at).find(value) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(line_with("Type:", "DYN")) << r.out;
    EXPECT_TRUE(line_with("(FLAGS_1)", "PIE")) << r.out;
    EXPECT_TRUE(line_with("(FLAGS)", "BIND_NOW")) << r.out;
    EXPECT_TRUE(line_with("GNU_RELRO", "")) << r.out;
    EXPECT_TRUE(line_with(" __stack_chk_fail@", "")) << r.out;
    EXPECT_TRUE(names_checked_call(r.out)) << r.out;
}

}  // namespace
