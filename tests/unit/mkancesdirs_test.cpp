#include "mkancesdirs.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::list_dir;
using testing_support::make_dir;
using testing_support::scratch_dir;
using testing_support::write_file;

using testing_support::in_scratch;

std::string cwd()
{
    return testing_support::current_dir();
}

struct call {
    std::string name, component;
    bool operator==(const call &) const = default;
};

// The ancestor callback the tests hand to the walk: records its arguments,
// makes the directory, and may then meddle with what it made.
struct recorder {
    std::vector<call> calls;
    int result_when_made = 0;
    std::string after_making;  // after making this component, put a link at LINK
    std::string link;          // (the component itself, or a name inside it)
    std::string link_target;
};

int record_and_make(const char *name, const char *component, void *options)
{
    auto *r = static_cast<recorder *>(options);
    r->calls.push_back({name, component});
    if (mkdir(component, 0755) != 0)
        return -1;
    if (r->after_making == component) {
        if (r->link == component) {
            EXPECT_EQ(rmdir(component), 0);
        }
        EXPECT_EQ(symlink(r->link_target.c_str(), r->link.c_str()), 0);
    }
    return r->result_when_made;
}

int refuse_to_make(const char *name, const char *component, void *options)
{
    static_cast<recorder *>(options)->calls.push_back({name, component});
    errno = EPERM;
    return -1;
}

TEST(mkancesdirs, walks_down_the_name_making_each_ancestor)
{
    struct row {
        const char *name;
        std::vector<call> calls;
        ptrdiff_t result;
        std::vector<const char *> dirs_made;  // relative to the scratch directory
        const char *cwd_after;                // relative to the scratch directory
    };
    const row rows[] = {
        {"a/b/c", {{"a", "a"}, {"a/b", "b"}}, 4, {"a", "a/b"}, "/a/b"},
        {"a/./b/c", {{"a", "a"}, {"a/./b", "b"}}, 6, {"a", "a/b"}, "/a/b"},
        {"a/../b/c", {{"a", "a"}, {"a/../b", "b"}}, 7, {"a", "b"}, "/b"},
        {"a//b////c", {{"a", "a"}, {"a//b", "b"}}, 8, {"a", "a/b"}, "/a/b"},
        {"a/b/", {{"a", "a"}}, 2, {"a"}, "/a"},
        {"./a/b", {{"./a", "a"}}, 4, {"a"}, "/a"},
        {"c", {}, 0, {}, ""},
        {"c/", {}, 0, {}, ""},
    };
    for (const row &r : rows) {
        in_scratch here;
        std::string top = cwd();
        std::string name = r.name;
        recorder rec;
        savewd wd;
        savewd_init(&wd);

        EXPECT_EQ(mkancesdirs(name.data(), &wd, record_and_make, &rec), r.result) << r.name;
        EXPECT_EQ(name, r.name) << "the name is left as it was";
        EXPECT_EQ(rec.calls, r.calls) << r.name;
        EXPECT_EQ(cwd(), top + r.cwd_after) << r.name;

        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(cwd(), top);
        for (const char *d : r.dirs_made)
            EXPECT_TRUE(exists(d)) << r.name << ": " << d;
        EXPECT_FALSE(exists("a/b/c"));
    }
}

TEST(mkancesdirs, absolute_name_starts_with_its_first_component)
{
    in_scratch here;
    std::string top = cwd();
    std::string name = top + "/x/y/z";
    recorder rec;
    savewd wd;
    savewd_init(&wd);

    EXPECT_EQ(mkancesdirs(name.data(), &wd, record_and_make, &rec),
              static_cast<ptrdiff_t>(name.size() - 1));
    EXPECT_EQ(name, top + "/x/y/z");
    ASSERT_GE(rec.calls.size(), 3u);
    std::string first = top.substr(0, top.find('/', 1));
    EXPECT_EQ(rec.calls.front(), (call{first, first}));
    EXPECT_EQ(rec.calls[rec.calls.size() - 2], (call{top + "/x", "x"}));
    EXPECT_EQ(rec.calls.back(), (call{top + "/x/y", "y"}));
    EXPECT_EQ(cwd(), top + "/x/y");
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
}

TEST(mkancesdirs, existing_ancestor_is_entered)
{
    in_scratch here;
    make_dir("a");
    make_dir("a/b");
    std::string name = "a/b/c/d";
    recorder rec;
    savewd wd;
    savewd_init(&wd);

    EXPECT_EQ(mkancesdirs(name.data(), &wd, record_and_make, &rec), 6);
    EXPECT_EQ(rec.calls, (std::vector<call>{{"a", "a"}, {"a/b", "b"}, {"a/b/c", "c"}}));
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
    EXPECT_TRUE(exists("a/b/c"));
}

TEST(mkancesdirs, failure_leaves_the_name_whole_with_the_error_of_the_step)
{
    struct row {
        const char *name;
        int (*make_dir)(const char *, const char *, void *);
        int expected_errno;
        size_t calls;
    };
    const row rows[] = {
        // An ancestor that is a regular file cannot be entered.
        {"f/b/c", record_and_make, ENOTDIR, 1},
        {"a/f/c", record_and_make, ENOTDIR, 2},
        // Nothing made and nothing there: the callback's error, not ENOENT.
        {"m/b/c", refuse_to_make, EPERM, 1},
    };
    for (const row &r : rows) {
        in_scratch here;
        write_file("f", "x");
        make_dir("a");
        write_file("a/f", "x");
        std::string top = cwd();
        std::string name = r.name;
        recorder rec;
        savewd wd;
        savewd_init(&wd);

        errno = 0;
        EXPECT_EQ(mkancesdirs(name.data(), &wd, r.make_dir, &rec), -1) << r.name;
        EXPECT_EQ(errno, r.expected_errno) << r.name;
        EXPECT_EQ(name, r.name) << "the caller's message names the whole operand";
        EXPECT_EQ(rec.calls.size(), r.calls) << r.name;
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(cwd(), top);
    }
}

TEST(mkancesdirs_open, answers_whether_the_walk_would_make_nothing)
{
    // Each answer agrees with a walk that may make nothing: it gets through
    // exactly when every ancestor is there and can be entered, and opens the
    // directory the walk would end in.  "u" can be searched by root only.
    const char *names[] = {"f",         "a/b/x",  "a/b/",    "./a//b/x", "a/../a/b/x",
                           "l/b/x",     "a/b/c/x", "f/x",     "missing/x", "dangling/x",
                           "u/x",       "/x"};
    for (const char *n : names) {
        in_scratch here;
        make_dir("a");
        make_dir("a/b");
        make_dir("u", 0);
        write_file("f", "x");
        ASSERT_EQ(symlink("a", "l"), 0);
        ASSERT_EQ(symlink("nowhere", "dangling"), 0);
        std::string top = cwd();
        std::string name = n;

        ptrdiff_t base = -1;
        int fd = mkancesdirs_open(name.data(), &base);
        bool exist = fd != -1;
        EXPECT_EQ(cwd(), top) << n;

        recorder rec;
        savewd wd;
        savewd_init(&wd);
        ptrdiff_t walked_base = mkancesdirs(name.data(), &wd, refuse_to_make, &rec);
        bool walked = walked_base >= 0;
        if (exist) {
            // The same directory, and the same last component.
            struct stat opened, entered;
            ASSERT_EQ(fstatat(fd, "", &opened, AT_EMPTY_PATH), 0);
            ASSERT_EQ(stat(".", &entered), 0);
            EXPECT_EQ(opened.st_ino, entered.st_ino) << n;
            EXPECT_EQ(base, walked_base) << n;
            if (fd >= 0)
                close(fd);
        }
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(exist, walked) << n;
        chmod("u", 0700);
    }
}

// An ancestor that is another user's link in a directory others may write
// is not entered; the walk names it as the name has it.  One of root's
// there, or another user's where no one else may write, is.
TEST(mkancesdirs, enters_a_planted_link_only_where_no_one_else_could_have_planted_it)
{
    SKIP_UNLESS(testing_support::prerequisite::root);
    struct row {
        mode_t holding_mode;
        uid_t owner;
        bool entered;
    };
    const row rows[] = {{0777, 12345, false}, {0777, 0, true}, {0755, 12345, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.holding_mode);
        in_scratch here;
        make_dir("real");
        make_dir("h", r.holding_mode);
        ASSERT_EQ(symlink("../real", "h/l"), 0);
        ASSERT_EQ(lchown("h/l", r.owner, static_cast<gid_t>(-1)), 0);
        std::string top = cwd();
        std::string name = "h/l/new/x";
        recorder rec;
        savewd wd;
        savewd_init(&wd);
        walk_report report;
        errno = 0;
        ptrdiff_t result = mkancesdirs(name.data(), &wd, record_and_make, &rec, &report);
        int err = errno;
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(name, "h/l/new/x");
        if (r.entered) {
            EXPECT_EQ(result, 8);
            EXPECT_TRUE(exists("real/new"));
            EXPECT_EQ(report.refused_link, "");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, EACCES);
            EXPECT_EQ(report.refused_link, "h/l");
            EXPECT_TRUE(list_dir("real").empty());
        }
    }
}

TEST(mkancesdirs, never_follows_a_link_put_in_place_of_a_made_directory)
{
    struct row {
        const char *name;
        const char *after_making;  // once this component is made...
        const char *link;          // ...a link to "elsewhere" is put here
        int result_when_made;
    };
    const row rows[] = {
        {"a/b/c", "a", "a", 0},
        {"a/b/c", "a", "a", 1},
        {"a/b/c/d", "b", "b", 0},
        {"a/b/c/d", "b", "b", 1},
        // b is found existing as a link; a was made here, so b below it
        // must still be a real directory.
        {"a/b/c/d", "a", "a/b", 0},
    };
    for (const row &r : rows) {
        in_scratch here;
        make_dir("elsewhere");
        std::string top = cwd();
        std::string name = r.name;
        recorder rec;
        rec.result_when_made = r.result_when_made;
        rec.after_making = r.after_making;
        rec.link = r.link;
        rec.link_target = top + "/elsewhere";
        savewd wd;
        savewd_init(&wd);

        errno = 0;
        EXPECT_EQ(mkancesdirs(name.data(), &wd, record_and_make, &rec), -1)
            << r.name << " " << r.link;
        EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(cwd(), top);
        EXPECT_TRUE(list_dir("elsewhere").empty()) << "nothing is made through the link";
    }
}

}  // namespace
}  // namespace fieldkit
