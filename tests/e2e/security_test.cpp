// What a placement run as root in a directory that others can write must
// never do: write through a symbolic link put in the destination's place,
// leave a copy readable or writable by others before its final mode, set a
// set-ID bit before the final owner and group, or create directories
// through a symbolic link swapped in for a directory it has just made.
// Calls are observed and links swapped in from outside, by the fault shim.
#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

using namespace testing_support;

namespace {

struct security : program_test {
    void SetUp() override
    {
        write_file(dir / "src", "content\n", 0644);
        write_file(dir / "victim", "precious\n", 0644);
        make_dir(dir / "elsewhere");
    }
    // Runs deploy with the shim doing OP for names matching PATTERN; the
    // recorded lines are returned through LOG.
    run_result shimmed(const std::vector<std::string> &args, const std::string &op,
                       const std::string &pattern, std::vector<std::string> *log = nullptr)
    {
        run_options o = in_dir;
        o.preload = {FAULT_SHIM};
        o.env = {{"FAULT_OP", op},
                 {"FAULT_PATH", pattern},
                 {"FAULT_LOG", dir / "calls.log"},
                 {"FAULT_SWAP_TARGET", dir / "elsewhere"}};
        unlink((dir / "calls.log").c_str());
        run_result r = run(args, o);
        if (log) {
            log->clear();
            std::istringstream in(exists(dir / "calls.log") ? read_file(dir / "calls.log") : "");
            for (std::string line; std::getline(in, line);)
                log->push_back(line);
        }
        return r;
    }
};

TEST_F(security, a_destination_link_is_replaced_never_written_through)
{
    make_dir(dir / "t");
    struct row {
        std::vector<std::string> args;
        const char *link;
        const char *backup;  // where the link itself is kept, or null
    };
    const row rows[] = {
        {{"src", "dst"}, "dst", nullptr},
        {{"-b", "src", "dst"}, "dst", "dst~"},
        {{"--backup=numbered", "src", "dst"}, "dst", "dst.~1~"},
        {{"-t", "t", "src"}, "t/src", nullptr},
        {{"-C", "src", "dst"}, "dst", nullptr},
        {{"-D", "src", "dst"}, "dst", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0]);
        unlink((dir / r.link).c_str());
        if (r.backup)
            unlink((dir / r.backup).c_str());
        ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / r.link).c_str()), 0);
        run_result res = run(r.args, in_dir);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(read_file(dir / "victim"), "precious\n");
        EXPECT_TRUE(S_ISREG(lstat_of(dir / r.link).st_mode));
        EXPECT_EQ(read_file(dir / r.link), "content\n");
        if (r.backup) {
            EXPECT_TRUE(S_ISLNK(lstat_of(dir / r.backup).st_mode));
        }
    }
}

TEST_F(security, a_copy_is_never_wider_than_0600_before_its_final_mode)
{
    // What the strip program finds, and every mode the shim sees given.
    // (The program works in a private directory, so it writes what it saw
    // beside the test's files.)
    write_file(dir / "strip",
               "#!/bin/sh\nstat -c %a \"$1\" >\"" + (dir / "dst.seen") + "\"\n", 0755);
    const char *modes[] = {"0755", "0644", "0666", "4755", "0777"};
    for (const char *mode : modes) {
        SCOPED_TRACE(mode);
        unlink((dir / "dst").c_str());
        std::vector<std::string> log;
        run_result r = shimmed({"-s", "--strip-program=./strip", "-m", mode, "src", "dst"},
                               "log", "*dst", &log);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir / "dst.seen"), "600\n");
        ASSERT_FALSE(log.empty());
        // Every mode given before the final one (the last mode the log shows;
        // a rename into place may follow it) stays within 0600.
        std::vector<std::pair<unsigned, std::string>> given;
        for (const std::string &line : log) {
            unsigned m = 0;
            char op[16];
            if (std::sscanf(line.c_str(), "%15s %*s %o", op, &m) == 2 && std::string(op) != "chown")
                given.emplace_back(m, line);
        }
        for (size_t i = 0; i + 1 < given.size(); i++) {
            EXPECT_EQ(given[i].first & ~0600u, 0u) << given[i].second;
        }
        EXPECT_EQ(mode_of(dir / "dst"), static_cast<mode_t>(std::stoul(mode, nullptr, 8)));
        unlink((dir / "dst.seen").c_str());
    }
}

TEST_F(security, set_id_bits_come_after_the_final_owner_and_group)
{
    // The process's own IDs, so that an ordinary user may give them too.
    std::string uid = std::to_string(running_as_root() ? nobody_uid : getuid());
    std::string gid = std::to_string(running_as_root() ? nobody_gid : getgid());
    for (const char *mode : {"4755", "2755", "6711"}) {
        SCOPED_TRACE(mode);
        unlink((dir / "dst").c_str());
        std::vector<std::string> log;
        run_result r = shimmed({"-m", mode, "-o", uid, "-g", gid, "src", "dst"}, "log", "*dst",
                               &log);
        EXPECT_EQ(r.status, 0) << r.err;
        size_t chown_at = log.size(), set_id_at = log.size();
        for (size_t i = 0; i < log.size(); i++) {
            unsigned m = 0;
            char op[16];
            if (std::sscanf(log[i].c_str(), "%15s", op) != 1)
                continue;
            if (std::string(op) == "chown")
                chown_at = i;
            else if (std::string(op) == "chmod"
                     && std::sscanf(log[i].c_str(), "%*s %*s %o", &m) == 1 && (m & 06000)
                     && set_id_at == log.size())
                set_id_at = i;
        }
        ASSERT_LT(chown_at, log.size()) << "no owner change seen";
        ASSERT_LT(set_id_at, log.size()) << "no set-ID mode seen";
        EXPECT_LT(chown_at, set_id_at);
        struct stat st = lstat_of(dir / "dst");
        EXPECT_EQ(st.st_mode & 07777, std::stoul(mode, nullptr, 8));
        EXPECT_EQ(std::to_string(st.st_uid), uid);
        EXPECT_EQ(std::to_string(st.st_gid), gid);
    }
}

TEST_F(security, existing_links_to_directories_are_followed_as_leading_directories)
{
    make_dir(dir / "real");
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    run_result r = run({"-D", "src", "link/sub/f"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "real/sub/f"), "content\n");
    r = run({"-d", "link/made"}, in_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(S_ISDIR(lstat_of(dir / "real/made").st_mode));
    EXPECT_TRUE(S_ISLNK(lstat_of(dir / "link").st_mode));
}

TEST_F(security, a_link_swapped_in_for_a_new_directory_is_not_followed)
{
    struct row {
        std::vector<std::string> args;
    };
    const row rows[] = {
        {{"-D", "src", "made/sub/f"}},
        {{"-d", "made/sub"}},
        {{"-d", "-m", "700", "made/sub/deeper"}},
        {{"-D", "src", "made/f"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[1]);
        remove_tree(dir / "made");
        unlink((dir / "made").c_str());
        std::vector<std::string> log;
        run_result res = shimmed(r.args, "mkdir-swap", "*made", &log);
        ASSERT_FALSE(log.empty()) << "no directory was swapped";
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_NE(res.err, "");
        EXPECT_EQ(list_dir(dir / "elsewhere"), std::vector<std::string>{});
    }
}

}  // namespace
