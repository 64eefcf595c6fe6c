// The strip step in a private directory, driven directly: a placed file in a
// scratch destination directory, and small strip programs written here that
// work the way a real one does (a new file beside the old, put in its place)
// or misbehave.  Each program records what it saw in the log directory.
#include "strip-private.h"

#include "error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace fieldkit;
using namespace testing_support;

namespace {

// What every program records first: its arguments, the mode, place and
// entries of the directory its operand is in.
const char prelude[] =
    "umask 077\n"
    "printf '%s\\n' \"$#:$1\" > \"$log/args\"\n"
    "priv=$(dirname \"$1\")\n"
    "stat -L -c %a \"$priv\" > \"$log/mode\"\n"
    "readlink \"$priv\" > \"$log/where\"\n"
    "ls -A \"$priv\" > \"$log/entries\"\n";
// The way a real strip program writes its result: a new inode, made beside
// the old and linked in its place.  The shell itself reads the text and
// writes it out again.
const char rewrite[] =
    "{ while IFS= read -r l; do printf '%s\\n' \"$l\"; done < \"$1\"; echo stripped; }"
    " > \"$1.tmp\" && ln -f \"$1.tmp\" \"$1\" && rm \"$1.tmp\"\n";
// Expected whenever the entry is no longer an acceptable file, whether another one took its name
// before the strip or the program left something else there. The comparison is exact, newline
// included.
const char replaced[] = "deploy: 'd/x' was replaced while being stripped\n";

// The listing can include the descriptor it reads the directory through, so the number means
// something only when compared with another call's.
size_t open_descriptors()
{
    return list_dir("/proc/self/fd").size();
}

// A test calls place() and program() first, then strip(), and then either finish() or
// abandon_strip(). What strip() leaves in ps, the private directory and the stripped file's
// descriptor, is what those last two work on.
struct strip_private_test : ::testing::Test {
    scratch_dir dir;    // d: the destination's directory
    scratch_dir tools;  // the strip program, its log and a link target
    deploy_settings s;
    // Owns the characters that s.strip_program points to, so it has to stay unchanged for as long
    // as the settings are used.
    std::string program_name_;
    int dir_fd = -1, placed_fd = -1;
    // Taken through the descriptor at placement and handed to strip_placed, which can then tell
    // the placed file from another one put under the same name.
    struct stat placed {};
    private_strip ps;
    std::string err;

    void SetUp() override
    {
        set_program_name("deploy");
        make_dir(dir / "d");
        dir_fd = open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        write_file(tools / "target", "target\n", 0600);
        program_name_ = tools / "strip";
        s.strip_program = program_name_.c_str();
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion may still hold a directory and descriptors here.
        // After an earlier abandon this call does nothing.
        abandon_strip(&ps);
        if (placed_fd >= 0)
            close(placed_fd);
        close(dir_fd);
    }
    // placed_fd stays open while the strip runs. An open inode is not freed, so its number cannot
    // be reused, and a different inode number later really means a different file.
    void place(const std::string &content = "content\n")
    {
        write_file(dir / "d/x", content, 0600);
        placed_fd = open((dir / "d/x").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(placed_fd, 0);
        ASSERT_EQ(fstat(placed_fd, &placed), 0);
    }
    // The prelude runs before BODY, so the log shows the directory as the program found it, not as
    // BODY left it. The log path is written into the script as a shell variable, which BODY can
    // use as well.
    void program(const std::string &body)
    {
        write_file(tools / "strip", "#!/bin/sh\nlog=" + tools.path + "\n" + prelude + body, 0755);
    }
    // Each call replaces err, so it holds the messages of the latest strip() or finish() only. A
    // test that wants the messages of both has to look between the calls.
    bool strip()
    {
        testing::internal::CaptureStderr();
        bool ok = strip_placed(dir_fd, "x", "d/x", placed, s, &ps);
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    bool finish()
    {
        testing::internal::CaptureStderr();
        bool ok = finish_strip(&ps, dir_fd, "x", "d/x");
        err = testing::internal::GetCapturedStderr();
        return ok;
    }
    std::string logged(const char *name) { return read_file(tools / name); }
    // Both failure and completion have to leave -1 in the two descriptors, the value that says
    // there is nothing to close.
    void expect_nothing_held()
    {
        EXPECT_EQ(ps.dir.fd, -1);
        EXPECT_EQ(ps.stripped_fd, -1);
    }
};

TEST_F(strip_private_test, the_program_rewrites_the_file_inside_a_private_directory)
{
    place();
    program(rewrite);
    // Counted after place(), so that the open placed file is in this number and in the one at the
    // end alike.
    size_t descriptors = open_descriptors();
    // Even a umask that would keep the directory's owner out gives it 0700.
    mode_t old_umask = umask(0277);
    bool ok = strip();
    // Put back before the assertion, which returns from the test when it fails. The umask belongs
    // to the whole process and would otherwise stay at 0277 for the tests that follow.
    umask(old_umask);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, "");

    // The program got one argument, a name through its own descriptor, of a
    // 0700 directory beside the destination that held just the placed file.
    EXPECT_EQ(descriptor_numbers_as_n(logged("args")), "1:/proc/self/fd/N/x\n");
    EXPECT_EQ(logged("mode"), "700\n");
    // DIR/d/.deploy-XXXXXX, six letters or digits.
    const std::string where = logged("where"), prefix = dir.path + "/d/.deploy-";
    EXPECT_EQ(where.substr(0, prefix.size()), prefix) << where;
    // Seven more than the prefix: the six characters of the random part and the newline that
    // readlink prints.
    EXPECT_EQ(where.size(), prefix.size() + 7) << where;
    // Searching from the end of the prefix, the first character that is neither letter nor digit
    // has to be the last one, the newline. An odd character among the six would be found sooner.
    EXPECT_EQ(where.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", prefix.size()),
              where.size() - 1)
        << where;
    EXPECT_EQ(logged("entries"), "x\n");
    // The file has been moved, not copied: until finish() the destination directory holds the
    // private directory and no x.
    ASSERT_EQ(list_dir(dir / "d").size(), 1u);
    EXPECT_EQ(ps.dir.name, list_dir(dir / "d")[0]);
    EXPECT_EQ(mode_of(dir / ("d/" + ps.dir.name)), 0700u);

    // The result is the new file, open for its attributes.
    struct stat st;
    ASSERT_EQ(fstat(ps.stripped_fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The program linked a new inode over the name, so the descriptor in ps must have been opened
    // after the program ended.
    EXPECT_NE(st.st_ino, placed.st_ino);
    char buf[64];
    ssize_t n = pread(ps.stripped_fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "content\nstripped\n");

    ASSERT_TRUE(finish()) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"x"});
    EXPECT_EQ(read_file(dir / "d/x"), "content\nstripped\n");
    // The same inode as before finish(), so the file that was examined is the one that arrived,
    // moved by name and not copied.
    EXPECT_EQ(lstat_of(dir / "d/x").st_ino, st.st_ino);
    expect_nothing_held();
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(strip_private_test, what_the_program_leaves_beside_its_result_is_removed)
{
    place();
    // Nested directories make the removal descend, and the link to / has to be removed as a link,
    // without being followed.
    program(std::string(rewrite) + "echo tmp > \"$priv/x.tmp2\"\nmkdir -p \"$priv/sub/deeper\"\n"
                                    "echo f > \"$priv/sub/deeper/f\"\nln -s / \"$priv/root\"\n");
    ASSERT_TRUE(strip()) << err;
    ASSERT_TRUE(finish()) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"x"});
    EXPECT_EQ(read_file(dir / "d/x"), "content\nstripped\n");
}

TEST_F(strip_private_test, a_failure_or_a_result_not_to_trust_leaves_nothing_behind)
{
    struct row {
        const char *name;
        std::string body;  // null program: one that does not exist
        std::string err;
    };
    const std::string abnormal = "deploy: strip process terminated abnormally\n";
    // A program that fails gives one message whatever its exit status or signal. One that succeeds
    // is judged by what lies under the name: anything but a regular file is refused, and so is a
    // file with a second link, here y. A missing name fails earlier, at the open.
    const row rows[] = {
        {"fails", "exit 1\n", abnormal},
        {"is killed", "kill -9 $$\n", abnormal},
        {"cannot be run", "", "deploy: cannot run " + tools.path
                                  + "/missing: No such file or directory\n" + abnormal},
        {"fails after leaving files", "echo t > \"$priv/t\"\nmkdir \"$priv/s\"\n"
                                      "echo f > \"$priv/s/f\"\nexit 3\n", abnormal},
        {"leaves a symbolic link", "ln -sf \"$log/target\" \"$1\"\n", replaced},
        {"leaves a FIFO", "rm \"$1\"\nmkfifo \"$1\"\n", replaced},
        {"leaves a directory", "rm \"$1\"\nmkdir \"$1\"\n", replaced},
        {"leaves a second link", std::string(rewrite) + "ln \"$1\" \"$priv/y\"\n", replaced},
        {"removes the file", "rm \"$1\"\n",
         "deploy: cannot open stripped 'd/x': No such file or directory\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        place();
        std::string missing = tools / "missing";
        if (r.body.empty())
            s.strip_program = missing.c_str();
        else
            program(r.body);
        EXPECT_FALSE(strip());
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{});
        // The program left a link to this file in one row; its content has to come through
        // untouched.
        EXPECT_EQ(read_file(tools / "target"), "target\n");
        expect_nothing_held();
        // The missing path lives only until the end of this round, so the setting is pointed back
        // at the lasting string.
        s.strip_program = program_name_.c_str();
        close(placed_fd);
        // The next place() opens a new descriptor. After the last round, -1 keeps TearDown from
        // closing the same number twice.
        placed_fd = -1;
    }
}

// Only a privileged process may change a file's owner. The content and type of the result are fine
// here; the changed owner alone gets it refused.
TEST_F(strip_private_test, a_file_given_away_by_the_program_is_refused)
{
    SKIP_UNLESS(prerequisite::root);
    place();
    program(std::string(rewrite) + "chown 65534 \"$1\"\n");
    EXPECT_FALSE(strip());
    EXPECT_EQ(err, replaced);
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{});
    expect_nothing_held();
}

TEST_F(strip_private_test, a_name_swapped_before_the_strip_is_refused_and_put_back)
{
    struct row {
        const char *name;
        std::function<void(const std::string &)> make;
    };
    const row rows[] = {
        {"a file", [](const std::string &at) { write_file(at, "foreign\n", 0755); }},
        {"a symbolic link",
         [&](const std::string &at) { ASSERT_EQ(symlink((tools / "target").c_str(), at.c_str()), 0); }},
        {"a directory", [](const std::string &at) {
             make_dir(at);
             write_file(at + "/inside", "inside\n");
         }},
    };
    program(rewrite);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        place();
        // The placed inode lives on through placed_fd after this, so the entry made next cannot
        // receive its number by chance.
        ASSERT_EQ(unlink((dir / "d/x").c_str()), 0);
        r.make(dir / "d/x");
        struct stat foreign = lstat_of(dir / "d/x");

        EXPECT_FALSE(strip());
        EXPECT_EQ(err, replaced);
        // The prelude writes args before anything else, so its absence shows that the check came
        // before the program was started.
        EXPECT_FALSE(exists(tools / "args")) << "the program ran";
        EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"x"});
        struct stat back = lstat_of(dir / "d/x");
        // The same inode and mode: the foreign entry itself was moved back, not a copy of it. For
        // the symbolic link, lstat looks at the link and not at its target.
        EXPECT_EQ(back.st_ino, foreign.st_ino);
        EXPECT_EQ(back.st_mode, foreign.st_mode);
        expect_nothing_held();
        remove_tree(dir / "d/x");
        close(placed_fd);
        placed_fd = -1;
    }
    EXPECT_EQ(read_file(tools / "target"), "target\n");
}

TEST_F(strip_private_test, a_placed_file_that_is_gone_is_reported)
{
    place();
    program(rewrite);
    ASSERT_EQ(unlink((dir / "d/x").c_str()), 0);
    EXPECT_FALSE(strip());
    EXPECT_EQ(err, "deploy: cannot move 'd/x' into a private directory: No such file or directory\n");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{});
    expect_nothing_held();
}

// A file cannot be renamed over a directory, so finish() fails with EISDIR. The stripped result
// then goes with its private directory, and the newcomer keeps its name and content.
TEST_F(strip_private_test, a_name_taken_before_the_result_goes_back_is_left_alone)
{
    place();
    program(rewrite);
    ASSERT_TRUE(strip()) << err;
    make_dir(dir / "d/x");
    write_file(dir / "d/x/inside", "inside\n");
    EXPECT_FALSE(finish());
    EXPECT_EQ(err, "deploy: cannot move stripped 'd/x' into place: Is a directory\n");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{"x"});
    EXPECT_EQ(read_file(dir / "d/x/inside"), "inside\n");
    expect_nothing_held();
}

// After strip() the file exists only inside the private directory, so removing that directory
// leaves the destination without x. Nothing is put back.
TEST_F(strip_private_test, an_abandoned_strip_leaves_no_destination)
{
    place();
    program(rewrite);
    ASSERT_TRUE(strip()) << err;
    testing::internal::CaptureStderr();
    abandon_strip(&ps);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list_dir(dir / "d"), std::vector<std::string>{});
    expect_nothing_held();
    abandon_strip(&ps);  // twice does nothing
}

}  // namespace
