// The name the strip program is handed: the copy's real name inside the
// private directory where no other user can change the directories on the
// way (so wrappers that close inherited descriptors, and places without
// /proc, work), the child's own descriptor of it through /proc only where
// others may write the destination's directory.  And what the program
// makes there gets no ACL from the directory.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Records the operand, then writes the result as a new file renamed over
// the old one, as real strip programs do.
const char recording_strip[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/operands\"\n"
    "{ cat \"$1\"; echo stripped; } > \"$1.new\" && ln -f \"$1.new\" \"$1\" && rm \"$1.new\"\n";

struct strip_name : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "program\n", 0755);
        write_file(dir / "strip.sh", recording_strip, 0755);
    }
    std::string operands()
    {
        std::string all = exists(dir / "operands") ? read_file(dir / "operands") : "";
        unlink((dir / "operands").c_str());
        return descriptor_numbers_as_n(private_names_as_x(all));
    }
};

TEST_F(strip_name, the_real_name_where_no_one_else_may_change_the_way)
{
    make_dir(dir / "sub");
    make_dir(dir / "-d");
    struct row {
        const char *dest;
        const char *operand;
    };
    const row rows[] = {
        {"b", ".deploy-XXXXXX/b\n"},
        {"sub/b", "sub/.deploy-XXXXXX/b\n"},
        {"-d/b", "./-d/.deploy-XXXXXX/b\n"},
        {"-b", ".deploy-XXXXXX/-b\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dest);
        run_result res = deploy({"-s", "--strip-program=./strip.sh", "--", "src", r.dest});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(operands(), r.operand);
        EXPECT_EQ(read_file(dir / r.dest), "program\nstripped\n");
    }
}

TEST_F(strip_name, a_directory_others_may_write_is_named_through_proc)
{
    SKIP_UNLESS(prerequisite::proc);
    make_dir(dir / "pub", 0777);
    ASSERT_EQ(chmod((dir / "pub").c_str(), 0777), 0);
    run_result res = deploy({"-s", "--strip-program=./strip.sh", "src", "pub/b"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(operands(), "/proc/self/fd/N/b\n");
    EXPECT_EQ(read_file(dir / "pub/b"), "program\nstripped\n");
}

// Wrappers that close every descriptor they did not open themselves, as a
// shell script may and a Python one does by default.
TEST_F(strip_name, wrappers_that_close_inherited_descriptors_work)
{
    struct row {
        const char *what;
        std::string wrapper;
    };
    const std::string real = dir / "strip.sh";
    std::vector<row> rows = {
        {"shell", "#!/bin/sh\nfd=3\nwhile [ $fd -lt 10 ]; do eval \"exec $fd>&-\"; "
                  "fd=$((fd + 1)); done\nexec " + real + " \"$1\"\n"},
    };
    if (have(prerequisite::python3))
        rows.push_back({"python", "#!/usr/bin/env python3\nimport subprocess, sys\n"
                                  "sys.exit(subprocess.run(['" + real + "', sys.argv[1]])"
                                  ".returncode)\n"});
    else
        std::cout << "python wrapper skipped: " << skip_message(prerequisite::python3) << "\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        write_file(dir / "wrapper", r.wrapper, 0755);
        unlink((dir / "b").c_str());
        run_result res = deploy({"-s", "--strip-program=./wrapper", "src", "b"});
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(read_file(dir / "b"), "program\nstripped\n");
        EXPECT_EQ(mode_of(dir / "b"), 0755u);
        EXPECT_TRUE(temporaries_in(dir.path).empty());
    }
}

// The kernel's binary form of "default: user::rwx, user:nobody:rwx,
// group::r-x, mask::rwx, other::r-x".
std::string default_acl_for_nobody()
{
    const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
        {0x01, 7, 0xFFFFFFFF}, {0x02, 7, nobody_uid}, {0x04, 5, 0xFFFFFFFF},
        {0x10, 7, 0xFFFFFFFF}, {0x20, 5, 0xFFFFFFFF}};
    std::string out = std::string("\x02\0\0\0", 4);
    for (const auto &e : entries) {
        for (int i = 0; i < 2; i++)
            out.push_back(static_cast<char>(e.tag >> (8 * i)));
        for (int i = 0; i < 2; i++)
            out.push_back(static_cast<char>(e.perm >> (8 * i)));
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<char>(e.id >> (8 * i)));
    }
    return out;
}

// A destination directory that passes on an ACL for nobody: the strip
// program's new file, made in the private directory, ends with the mode
// asked for and no entry of its own, with and without --atomic.
TEST_F(strip_name, the_stripped_file_gets_no_acl_from_the_directory)
{
    SKIP_UNLESS(prerequisite::acls);
    make_dir(dir / "t");
    const std::string acl = default_acl_for_nobody();
    ASSERT_EQ(setxattr((dir / "t").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0),
              0);
    for (const char *atomic : {"", "--atomic"}) {
        SCOPED_TRACE(atomic);
        unlink((dir / "t/b").c_str());
        std::vector<std::string> args = {"-s", "--strip-program=./strip.sh", "-m", "0750"};
        if (*atomic)
            args.push_back(atomic);
        args.insert(args.end(), {"src", "t/b"});
        run_result res = deploy(args);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(read_file(dir / "t/b"), "program\nstripped\n");
        EXPECT_EQ(mode_of(dir / "t/b"), 0750u);
        EXPECT_LT(getxattr((dir / "t/b").c_str(), "system.posix_acl_access", nullptr, 0), 0)
            << "the stripped file kept an ACL";
        EXPECT_EQ(errno, ENODATA);
    }
}

}  // namespace
