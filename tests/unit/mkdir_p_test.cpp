/*
 * Makes and changes real directories through make_directory, make_dir_parents and dirchownmod,
 * then checks the disk, the messages and the exact order of system calls. Wrappers defined here
 * stand in front of the C library's functions and add a line to a shared log while recording is
 * on. Most tests first construct in_scratch, which enters a scratch directory and clears that log,
 * then run the code through make, which switches recording on just for the call and captures
 * standard error. The callbacks handed to the code append to a second list, events, which the
 * tests that read it clear themselves.
 */
#include "mkdir-p.h"

#include "dirchownmod.h"
#include "dirmode.h"
#include "error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452  // the same number on every architecture
#endif

// The system calls that change a directory are seen from outside the code:
// these definitions take the place of the C library's for this program,
// log what the code under test asks for, and pass the call on.
namespace {

// Gates both the log and the swap for a link. Test setup goes through the same wrappers, so it
// must run while this is false or its calls would show up in the expected lists.
bool recording = false;
// One line per logged call, in order, failed attempts included. It grows until in_scratch or a
// test clears it, so several recorded calls can be compared as one list.
std::vector<std::string> calls;
std::string link_after_mkdir;  // a made directory of this name is swapped for a link
std::string link_target;

// Writes the mode without a leading 0, as the expected lists have it: 0750 becomes "750" and 02775
// becomes "2775".
std::string octal(mode_t mode)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode));
    return buf;
}

// uid_t and gid_t are unsigned, so the "leave unchanged" value would print as 4294967295; it is
// written as "-1" instead.
std::string id(unsigned value)
{
    return value == static_cast<unsigned>(-1) ? "-1" : std::to_string(value);
}

// RTLD_NEXT looks for the symbol after this program in the search order, which finds the C
// library's function and not the wrapper that asks. F has to match the real signature, since
// nothing checks the cast.
template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void note(const std::string &call)
{
    if (recording)
        calls.push_back(call);
}

}  // namespace

extern "C" {

int mkdir(const char *name, mode_t mode) noexcept
{
    static auto real = next<int (*)(const char *, mode_t)>("mkdir");
    // Noted before the real call, so a mkdir that fails with EEXIST is logged too.
    note("mkdir " + std::string(name) + " " + octal(mode));
    int result = real(name, mode);
    // Plays another process that replaces a new directory at once. The caller still gets 0 and
    // believes its directory is there. rmdir and symlink have no wrappers here, so the swap leaves
    // no trace in the log.
    if (result == 0 && recording && link_after_mkdir == name) {
        rmdir(name);
        symlink(link_target.c_str(), name);
    }
    return result;
}

int mkdirat(int dir_fd, const char *name, mode_t mode) noexcept
{
    static auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
    note("mkdirat " + std::string(name) + " " + octal(mode));
    int result = real(dir_fd, name, mode);
    // The same swap, done relative to dir_fd. The comparison is with the name as passed, so for
    // the operand "a/d" made inside an open "a" it has to be "d".
    if (result == 0 && recording && link_after_mkdir == name) {
        unlinkat(dir_fd, name, AT_REMOVEDIR);
        symlinkat(link_target.c_str(), dir_fd, name);
    }
    return result;
}

// With 64-bit file offsets, glibc turns openat in the source into openat64, so this is the symbol
// to define.
int openat64(int dir_fd, const char *name, int flags, ...)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat64");
    mode_t mode = 0;
    // A caller passes a mode only when it may create a file; reading one that was not passed would
    // be undefined.
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    note("openat " + std::string(name));
    return real(dir_fd, name, flags, mode);
}

// Calls without a wrapper of their own: openat2 (NAME is its second
// argument) and fchmodat2 (the mode its third).
long syscall(long number, ...) noexcept
{
    static auto real = next<long (*)(long, ...)>("syscall");
    va_list args;
    va_start(args, number);
    // Linux system calls take at most six arguments, so forwarding six serves whatever number
    // comes in.
    long a[6];
    for (long &arg : a)
        arg = va_arg(args, long);
    va_end(args);
    // Other numbers are passed on without a log line.
    if (number == SYS_openat2)
        note("openat2 " + std::string(reinterpret_cast<const char *>(a[1])));
    else if (number == SYS_fchmodat2)
        note("fchmodat2 " + octal(static_cast<mode_t>(a[2])));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int open64(const char *name, int flags, ...)
{
    static auto real = next<int (*)(const char *, int, ...)>("open64");
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    note("open " + std::string(name));
    return real(name, flags, mode);
}

// A build with the checked C library calls enters here for an open without
// a mode argument.
int __open64_2(const char *name, int flags)
{
    static auto real = next<int (*)(const char *, int)>("__open64_2");
    note("open " + std::string(name));
    return real(name, flags);
}

int chmod(const char *name, mode_t mode) noexcept
{
    static auto real = next<int (*)(const char *, mode_t)>("chmod");
    note("chmod " + std::string(name) + " " + octal(mode));
    return real(name, mode);
}

// The log does not say which descriptor was meant; tests tell that from the open that comes before
// it in the list.
int fchmod(int fd, mode_t mode) noexcept
{
    static auto real = next<int (*)(int, mode_t)>("fchmod");
    note("fchmod " + octal(mode));
    return real(fd, mode);
}

int chown(const char *name, uid_t owner, gid_t group) noexcept
{
    static auto real = next<int (*)(const char *, uid_t, gid_t)>("chown");
    note("chown " + std::string(name) + " " + id(owner) + " " + id(group));
    return real(name, owner, group);
}

int lchown(const char *name, uid_t owner, gid_t group) noexcept
{
    static auto real = next<int (*)(const char *, uid_t, gid_t)>("lchown");
    note("lchown " + std::string(name) + " " + id(owner) + " " + id(group));
    return real(name, owner, group);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    static auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
    note("fchown " + id(owner) + " " + id(group));
    return real(fd, owner, group);
}

}  // extern "C"

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::lstat_of;
using testing_support::make_dir;
using testing_support::mode_of;
using testing_support::nobody_gid;
using testing_support::nobody_uid;
using testing_support::read_file;
using testing_support::running_as_root;
using testing_support::scratch_dir;
using testing_support::write_file;

// The chown family leaves an id alone when it is given as -1.
constexpr uid_t same_owner = static_cast<uid_t>(-1);
constexpr gid_t same_group = static_cast<gid_t>(-1);

// A scratch directory to work in, the creation mask at 0 as the program has
// it, and the log of calls cleared.
struct in_scratch {
    // Members are destroyed after the destructor's body has run, so the process has already left
    // this directory when scratch goes away.
    scratch_dir scratch;
    // Opened by the member initializer, before the constructor's chdir, so it still refers to the
    // directory the test started in.
    int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With a mask of 022 a request for 0777 would give 0755; at 0 the modes on disk are those the
    // code asked for.
    mode_t old_mask = umask(0);
    in_scratch()
    {
        EXPECT_EQ(chdir(scratch.path.c_str()), 0);
        // Gives the messages the "deploy: " prefix that the tests compare.
        set_program_name("deploy");
        calls.clear();
        link_after_mkdir.clear();
    }
    ~in_scratch()
    {
        // Covers a test that returns early with recording still on.
        recording = false;
        umask(old_mask);
        EXPECT_EQ(fchdir(home), 0);
        close(home);
    }
};

// What the callbacks saw, in order.
std::vector<std::string> events;

// Passes on mkdir's own result and errno, so an ancestor that already exists gives -1 and adds no
// event. The walk still enters such an ancestor, as the "a/n/b" row further down shows for "a".
int make_ancestor(const char *name, const char *component, void *)
{
    int result = mkdir(component, 0755);
    if (result == 0)
        events.push_back(std::string("ancestor ") + name);
    return result;
}

int refuse_ancestor(const char *, const char *, void *)
{
    // Differs from the ENOENT that the missing ancestor itself would give, so the message shows
    // whose error was reported.
    errno = EPERM;
    return -1;
}

void announce(const char *dir, void *)
{
    events.push_back(std::string("announce ") + dir);
}

// make_dir_parents on NAME with a fresh saver, the working directory restored
// afterwards; its answer, and what it wrote to standard error.
struct outcome {
    bool ok;
    std::string err;
};

outcome make(const std::string &name, mkancesdirs_make_dir make_ancestor_fn, mode_t mode,
             mode_t mode_bits, uid_t owner = same_owner, gid_t group = same_group,
             savewd *preset = nullptr)
{
    // make_directory takes a writable char pointer, so it gets a copy, which is compared with the
    // original afterwards.
    std::string text = name;
    savewd wd;
    savewd_init(&wd);
    if (preset)
        wd = *preset;

    // Text buffered earlier has to reach the real standard error before descriptor 2 is pointed at
    // the temporary file.
    fflush(stderr);
    // An absolute name, because the call may change the working directory and the file is read and
    // unlinked before that is restored.
    char err_name[] = "/tmp/deploy-mkdir-p-err-XXXXXX";
    int err_fd = mkstemp(err_name);
    int saved_stderr = dup(STDERR_FILENO);
    dup2(err_fd, STDERR_FILENO);
    recording = true;
    bool ok = make_directory(text.data(), &wd,
                             {.mode = mode,
                              .mode_bits = mode_bits,
                              .owner = owner,
                              .group = group,
                              .make_ancestor = make_ancestor_fn,
                              .announce = announce});
    recording = false;
    // Flushed while descriptor 2 is still the temporary file; after the next line the text would
    // go to the real standard error and be missing from the outcome.
    fflush(stderr);
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(err_fd);
    std::string err = read_file(err_name);
    unlink(err_name);

    EXPECT_EQ(text, name) << "the operand is left as it was";
    // A preset saver starts in WD_ERROR and holds no saved directory to go back to, so it is
    // finished without a restore. Whatever the saver's state, in_scratch returns home through its
    // own descriptor.
    if (wd.state != WD_FINAL && !preset) {
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
    }
    if (wd.state != WD_FINAL)
        savewd_finish(&wd);
    return {ok, err};
}

TEST(make_dir_parents, makes_ancestors_through_the_callback_and_the_last_with_its_mode)
{
    in_scratch here;
    events.clear();
    // The mode 0750 differs from the 0755 that make_ancestor uses, so a mix-up between ancestors
    // and the last directory would show.
    outcome o = make("a/b/c", make_ancestor, 0750, 0777);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(events,
              (std::vector<std::string>{"ancestor a", "ancestor a/b", "announce a/b/c"}));
    EXPECT_EQ(mode_of("a"), 0755u);
    EXPECT_EQ(mode_of("a/b"), 0755u);
    EXPECT_EQ(mode_of("a/b/c"), 0750u);
}

TEST(make_dir_parents, gives_the_last_directory_its_mode_owner_and_group)
{
    struct row {
        const char *what;
        mode_t existing;  // 0 for none, else the mode of a directory already there
        mode_t mode, mode_bits;
        uid_t owner;
        gid_t group;
        // A directory due to change owner or group is first made with no access for group and
        // others: 0755 starts as 700 and 02775 as 2700. A sticky 01777 starts as 1755, without
        // write for group and others. The remaining bits come with fchmod, after fchown where
        // there is one. For an existing directory the mkdirat line is an attempt that fails.
        std::vector<std::string> calls;  // after the walk
        mode_t final_mode;
        bool announced;
    };
    // The expected lists spell these ids out as 65534.
    const uid_t nobody = nobody_uid;
    const gid_t nogroup = nobody_gid;
    const row rows[] = {
        {"decided bits already agree", 0, 0755, 01777, same_owner, same_group,
         {"mkdirat d 755", "openat2 d"}, 0755, true},
        {"g-w on a mode-0 directory", 0, 0, 020, same_owner, same_group, {"mkdirat d 0"}, 0,
         true},
        {"special bits and a new group", 0, 02775, 03777, same_owner, nogroup,
         {"mkdirat d 2700", "openat2 d", "fchown -1 65534", "fchmod 2775"}, 02775, true},
        {"new owner", 0, 0755, 0777, nobody, same_group,
         {"mkdirat d 700", "openat2 d", "fchown 65534 -1", "fchmod 755"}, 0755, true},
        {"sticky", 0, 01777, 01777, same_owner, same_group,
         {"mkdirat d 1755", "openat2 d", "fchmod 1777"}, 01777, true},
        {"existing directory", 0700, 0755, 0777, same_owner, same_group,
         {"mkdirat d 755", "openat2 d", "fchmod 755"}, 0755, false},
        {"set-group-ID outside the decided bits", 02700, 0755, 0777, same_owner, same_group,
         {"mkdirat d 755", "openat2 d", "fchmod 2755"}, 02755, false},
        {"existing directory, new owner and group", 0700, 0755, 0777, nobody, nogroup,
         {"mkdirat d 700", "openat2 d", "fchown 65534 65534", "fchmod 755"}, 0755, false},
    };
    for (const row &r : rows) {
        bool changes_owner = r.owner != same_owner || r.group != same_group;
        // Only root can give a directory to another user, so these rows are passed over for anyone
        // else.
        if (changes_owner && !running_as_root())
            continue;
        in_scratch here;
        if (r.existing) {
            make_dir("d");
            // mkdir on Linux ignores the set-group-ID bit, so a mode such as 02700 needs a chmod
            // of its own. Recording is off here, which keeps it out of the log.
            ASSERT_EQ(::chmod("d", r.existing), 0);
        }
        events.clear();
        outcome o = make("d", make_ancestor, r.mode, r.mode_bits, r.owner, r.group);
        EXPECT_TRUE(o.ok) << r.what << ": " << o.err;
        EXPECT_EQ(calls, r.calls) << r.what;
        EXPECT_EQ(mode_of("d"), r.final_mode) << r.what;
        EXPECT_EQ(events, r.announced ? std::vector<std::string>{"announce d"}
                                      : std::vector<std::string>{})
            << r.what;
        struct stat st = lstat_of("d");
        if (r.owner != same_owner) {
            EXPECT_EQ(st.st_uid, r.owner) << r.what;
        }
        if (r.group != same_group) {
            EXPECT_EQ(st.st_gid, r.group) << r.what;
        }
    }
}

TEST(make_dir_parents, ancestors_that_are_there_are_neither_walked_nor_entered)
{
    // The directory that holds the last component is opened first, and the
    // last component made and opened in it; only a missing ancestor starts
    // the walk (whose save of the working directory opens "."), which ends
    // in that directory.
    struct row {
        const char *name;
        mode_t existing;  // 0 for none, else the mode of "a/b" already there
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    // In the last row "a/n/" cannot be opened because n is missing, so the walk starts: mkdir
    // fails on the existing "a", "." is opened to save the working directory, "a" is entered, then
    // n is made and entered. b is made by its bare name in the directory reached.
    const row rows[] = {
        {"a/b", 0, {"openat2 a/", "mkdirat b 755", "openat2 b"}, {"announce a/b"}},
        {"a/b", 0700, {"openat2 a/", "mkdirat b 755", "openat2 b", "fchmod 755"}, {}},
        {"a/n/b", 0,
         {"openat2 a/n/", "mkdir a 755", "open .", "openat2 a", "mkdir n 755", "openat2 n",
          "mkdirat b 755", "openat2 b"},
         {"ancestor a/n", "announce a/n/b"}},
    };
    for (const row &r : rows) {
        in_scratch here;
        make_dir("a");
        if (r.existing)
            make_dir("a/b", r.existing);
        events.clear();
        outcome o = make(r.name, make_ancestor, 0755, 0777);
        EXPECT_TRUE(o.ok) << r.name << ": " << o.err;
        EXPECT_EQ(calls, r.calls) << r.name;
        EXPECT_EQ(events, r.events) << r.name;
        EXPECT_EQ(mode_of(r.name), 0755u) << r.name;
    }
}

// Operands in one directory look it up once, and are all made in the
// directory found; one that is gone since is looked up again.
TEST(make_dir_parents, keeps_the_directory_of_one_operand_for_the_next)
{
    in_scratch here;
    make_dir("a");
    // Lives outside the lambda because what one call keeps has to be there for the next.
    parent_dir_cache parents;
    auto make_kept = [&](const char *name) {
        std::string text = name;
        savewd wd;
        savewd_init(&wd);
        recording = true;
        bool ok = make_directory(text.data(), &wd,
                                 {.mode = 0755,
                                  .mode_bits = 0777,
                                  .owner = same_owner,
                                  .group = same_group,
                                  .make_ancestor = make_ancestor,
                                  .parents = &parents});
        recording = false;
        // No restore is needed: "a" exists at each call, so no walk moves the working directory.
        savewd_finish(&wd);
        return ok;
    };
    EXPECT_TRUE(make_kept("a/x"));
    EXPECT_TRUE(make_kept("a/y"));
    EXPECT_EQ(calls, (std::vector<std::string>{"openat2 a/", "mkdirat x 755", "openat2 x",
                                               "mkdirat y 755", "openat2 y"}));
    // Moved away: the next one still goes where the others went.
    ASSERT_EQ(rename("a", "moved"), 0);
    make_dir("a");
    EXPECT_TRUE(make_kept("a/z"));
    EXPECT_TRUE(exists("moved/z"));
    // Gone: looked up again.
    testing_support::remove_tree("moved");
    // The calls for z are still in the log; the list below is for w alone. Its first mkdirat fails
    // in the removed directory, which leads to the new lookup of "a/".
    calls.clear();
    EXPECT_TRUE(make_kept("a/w"));
    EXPECT_EQ(calls, (std::vector<std::string>{"mkdirat w 755", "openat2 a/", "mkdirat w 755",
                                               "openat2 w"}));
    EXPECT_TRUE(exists("a/w"));
}

TEST(make_dir_parents, messages_name_the_whole_operand)
{
    struct row {
        const char *name;
        mkancesdirs_make_dir make_ancestor_fn;
        const char *err;
        int saver_errno;  // an earlier save that failed
    };
    const row rows[] = {
        {"f", make_ancestor, "deploy: cannot create directory 'f': File exists\n", 0},
        {"f/x/y", make_ancestor, "deploy: cannot create directory 'f/x/y': Not a directory\n", 0},
        {"m/x", refuse_ancestor,
         "deploy: cannot create directory 'm/x': Operation not permitted\n", 0},
        {"n/x", nullptr, "deploy: cannot create directory 'n/x': No such file or directory\n", 0},
        {"x", make_ancestor, "deploy: cannot create directory 'x': Too many open files\n", EMFILE},
    };
    for (const row &r : rows) {
        in_scratch here;
        write_file("f", "x");
        // Built for each row but passed on only where saver_errno is set. There the relative
        // operand fails with the saved error, and the check below sees that no "x" was made.
        savewd preset;
        preset.state = WD_ERROR;
        preset.val.errnum = r.saver_errno;
        outcome o = make(r.name, r.make_ancestor_fn, 0755, 0777, same_owner, same_group,
                         r.saver_errno ? &preset : nullptr);
        EXPECT_FALSE(o.ok) << r.name;
        EXPECT_EQ(o.err, r.err);
        EXPECT_FALSE(exists("x"));
    }
}

// The library says which step failed and why, and leaves the words to the
// placement's make_directory.
TEST(make_dir_parents, says_which_step_failed_and_prints_nothing)
{
    struct row {
        const char *name;
        mkancesdirs_make_dir make_ancestor_fn;
        int err;
    };
    const row rows[] = {
        {"f", make_ancestor, EEXIST},
        {"f/x/y", make_ancestor, ENOTDIR},
        {"n/x", nullptr, ENOENT},
    };
    for (const row &r : rows) {
        in_scratch here;
        write_file("f", "x");
        std::string text = r.name;
        savewd wd;
        savewd_init(&wd);
        mkdir_p_failure failure;
        testing::internal::CaptureStderr();
        bool ok = make_dir_parents(
            text.data(), &wd,
            {.mode = 0755, .mode_bits = 0777, .make_ancestor = r.make_ancestor_fn}, &failure);
        // Read at once, since collecting the captured text and restoring the directory may change
        // errno.
        int err = errno;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.name;
        if (wd.state != WD_FINAL) {
            EXPECT_EQ(savewd_restore(&wd, 0), 0);
            savewd_finish(&wd);
        }
        EXPECT_FALSE(ok) << r.name;
        // A missing or unusable ancestor counts as the same step as a failure on the last
        // component.
        EXPECT_EQ(failure.step, mkdir_p_step::create) << r.name;
        EXPECT_EQ(failure.err, r.err) << r.name;
        EXPECT_EQ(err, r.err) << r.name;
    }
}

TEST(make_dir_parents, absolute_operand_ignores_an_earlier_failed_save)
{
    in_scratch here;
    savewd preset;
    preset.state = WD_ERROR;
    preset.val.errnum = EMFILE;
    // The same failed save stops the relative "x" in the messages test; an absolute name does not
    // depend on the working directory, so here it succeeds.
    outcome o = make(here.scratch / "x", make_ancestor, 0755, 0777, same_owner, same_group,
                     &preset);
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_EQ(mode_of("x"), 0755u);
}

TEST(make_dir_parents, never_follows_a_link_put_in_place_of_the_directory_it_made)
{
    in_scratch here;
    make_dir("elsewhere", 0700);
    link_target = here.scratch / "elsewhere";
    // Set after in_scratch, whose constructor clears it. The ancestor "a" does not match, so only
    // the last directory is swapped.
    link_after_mkdir = "d";
    outcome o = make("a/d", make_ancestor, 0755, 0777);
    EXPECT_FALSE(o.ok);
    // The no-follow open of a link refuses it as one or as no directory.
    EXPECT_TRUE(o.err == "deploy: cannot change permissions of 'a/d': Not a directory\n"
                || o.err == "deploy: cannot change permissions of 'a/d': "
                            "Too many levels of symbolic links\n")
        << o.err;
    // Following the link would have turned 0700 into the requested 0755.
    EXPECT_EQ(mode_of("elsewhere"), 0700u);
    // The search for "chmod" also matches fchmod and fchmodat2 lines, so no way of changing a mode
    // through these wrappers goes unnoticed.
    for (const std::string &c : calls)
        EXPECT_EQ(c.find("chmod"), std::string::npos) << c;
}

// Runs FN as the user nobody (forking when root); its stderr text.
std::string as_nobody(outcome (*fn)())
{
    if (!running_as_root()) {
        outcome o = fn();
        return (o.ok ? "true: " : "false: ") + o.err;
    }
    int report[2];
    if (pipe(report) != 0)
        return "pipe failed";
    // Root cannot take its identity back after setuid, so only a child gives it up and the result
    // comes back through the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string text = "cannot become nobody";
        // The groups go first: once setuid has succeeded the process may no longer change them.
        if (setgroups(0, nullptr) == 0 && setgid(nobody_gid) == 0 && setuid(nobody_uid) == 0) {
            outcome o = fn();
            text = (o.ok ? "true: " : "false: ") + o.err;
        }
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    // While the parent held this end open, read would never report the end of the data.
    close(report[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

TEST(make_dir_parents, unwritable_parent_reports_mkdirs_error)
{
    in_scratch here;
    // Mode 0555 lets the directory be opened and searched but not written, so making x is what
    // fails. Root would pass the permission check, hence as_nobody.
    make_dir("ro", 0555);
    std::string text = as_nobody([] { return make("ro/x", make_ancestor, 0755, 0777); });
    EXPECT_EQ(text, "false: deploy: cannot create directory 'ro/x': Permission denied\n");
    EXPECT_FALSE(exists("ro/x"));
}

TEST(dirchownmod, examines_and_changes_only_what_differs)
{
    struct row {
        mode_t old_mode, mode, mode_bits;
        std::vector<std::string> calls;
        mode_t final_mode;
    };
    // Bits inside mode_bits come from mode, the others stay. 02700 with mode 0755 and bits 0777
    // gives 02755, but with bits 02777 the set-group-ID bit is decided too and the result is 0755.
    // Where nothing differs, no call is made.
    const row rows[] = {
        {0755, 0755, 01777, {}, 0755},
        {0700, 0755, 0777, {"chmod d 755"}, 0755},
        {02700, 0755, 0777, {"chmod d 2755"}, 02755},
        {02700, 0755, 02777, {"chmod d 755"}, 0755},
        {0700, 0070, 0070, {"chmod d 770"}, 0770},
    };
    for (const row &r : rows) {
        in_scratch here;
        make_dir("d");
        ASSERT_EQ(::chmod("d", r.old_mode), 0);
        recording = true;
        EXPECT_EQ(dirchownmod(-1, "d", static_cast<mode_t>(-1), same_owner, same_group, r.mode,
                              r.mode_bits),
                  0);
        recording = false;
        EXPECT_EQ(calls, r.calls);
        EXPECT_EQ(mode_of("d"), r.final_mode);
    }
}

// fchown and fchmod refuse such a descriptor: owner, group and mode go
// through the descriptor itself (fchownat and fchmodat2 with AT_EMPTY_PATH),
// or, where the kernel has no fchmodat2, the mode through the descriptor's
// entry in the kernel's /proc; never through the name.
TEST(dirchownmod, changes_a_directory_held_by_a_path_only_descriptor)
{
    for (bool without_fchmodat2 : {false, true}) {
        SCOPED_TRACE(without_fchmodat2 ? "without fchmodat2" : "with fchmodat2");
        if (without_fchmodat2 && !testing_support::have(testing_support::prerequisite::seccomp))
            continue;
        // A system call filter cannot be taken off again, so it is confined to a child process.
        int status = testing_support::run_in_child([&] {
            if (without_fchmodat2
                && !testing_support::install_syscall_failure({SYS_fchmodat2, ENOSYS}))
                _exit(2);
            in_scratch here;
            make_dir("d", 0);
            // O_PATH needs no permission on the directory itself, so this works on mode 0 even for
            // an ordinary user.
            int fd = open("d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const std::string proc_name = "/proc/self/fd/" + std::to_string(fd);
            uid_t owner = running_as_root() ? nobody_uid : same_owner;
            gid_t group = running_as_root() ? nobody_gid : same_group;
            recording = true;
            EXPECT_EQ(dirchownmod(fd, "d", 0, owner, group, 01200, 07777), 0) << strerror(errno);
            recording = false;
            // The refused fchmodat2 is logged as well, since the wrapper notes it before the
            // kernel answers ENOSYS. The change of owner goes through fchownat, which has no
            // wrapper here, so neither list shows it.
            if (without_fchmodat2) {
                // "/" is looked at first: /proc is used only where it is the
                // kernel's.
                EXPECT_EQ(calls, (std::vector<std::string>{"fchmodat2 1200", "open /",
                                                           "openat proc",
                                                           "chmod " + proc_name + " 1200"}));
            } else {
                EXPECT_EQ(calls, std::vector<std::string>{"fchmodat2 1200"});
            }
            EXPECT_EQ(mode_of("d"), 01200u);
            if (running_as_root()) {
                EXPECT_EQ(lstat_of("d").st_uid, nobody_uid);
                EXPECT_EQ(lstat_of("d").st_gid, nobody_gid);
            }
            // dirchownmod takes over the descriptor and closes it, so the caller must not use or
            // close it afterwards.
            EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(dirchownmod, refuses_what_is_not_a_directory_and_closes_the_descriptor)
{
    in_scratch here;
    write_file("f", "x", 0600);
    int fd = open("f", O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(dirchownmod(fd, "f", static_cast<mode_t>(-1), same_owner, same_group, 0755, 0777),
              -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The descriptor is closed on failure too, and errno still holds the reason.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(mode_of("f"), 0600u);
    EXPECT_EQ(dirchownmod(-1, "missing", static_cast<mode_t>(-1), same_owner, same_group, 0755,
                          0777),
              -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace fieldkit
