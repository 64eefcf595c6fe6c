// Helpers shared by the unit and end-to-end tests: scratch directories,
// file helpers and running the built program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &name, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &name);
// TEXT with every run of digits after "/fd/" written as "N", so that names
// through /proc/self/fd compare whatever the descriptor numbers were.
std::string descriptor_numbers_as_n(std::string text);
bool exists(const std::string &name);          // lstat succeeds
mode_t mode_of(const std::string &name);       // permission bits and 07000, via lstat
struct stat lstat_of(const std::string &name); // fails the test when lstat fails
void make_dir(const std::string &name, mode_t mode = 0755);
std::vector<std::string> list_dir(const std::string &dir);  // sorted, without . and ..
void remove_tree(const std::string &path);

bool running_as_root();
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// What some tests need from the machine.  Each is probed once per process
// and has one skip message, so a skip always says the same thing.
enum class prerequisite {
    root,            // effective user 0
    mount,           // may mount a tmpfs (root with the right to mount)
    seccomp,         // may install a seccomp filter
    dev_full,        // /dev/full can be opened for writing
    getfacl,         // /usr/bin/getfacl
    setpriv,         // setpriv on PATH
    strace,          // strace on PATH
    utf8_locale,     // the C.UTF-8 locale
    gb18030_locale,  // the zh_CN.GB18030 locale
    acls,            // the scratch directories' file system keeps ACLs
    mount_namespace, // may make a private mount namespace (root)
    runs_without_proc, // the built program runs cleanly with /proc taken away
};
bool have(prerequisite what);
const char *skip_message(prerequisite what);  // "needs ..."

// Skips the running test, with WHAT's message, when the machine lacks WHAT.
#define SKIP_UNLESS(what)                                                     \
    do {                                                                      \
        if (!::testing_support::have(what))                                   \
            GTEST_SKIP() << ::testing_support::skip_message(what);            \
    } while (0)

// A small tmpfs of SIZE (a mount option such as "64k") at PATH, which must be
// an existing directory, for the holder's lifetime.  Check mounted (or
// SKIP_UNLESS(prerequisite::mount) first): it needs the right to mount.
struct tmpfs_mount {
    std::string path;
    bool mounted = false;
    tmpfs_mount(const std::string &path, const char *size);
    ~tmpfs_mount();
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
};

// Installs a seccomp filter in the calling process for the rest of its life
// (so call it in a forked child) that makes system call NR fail with ERR.
// With ARG set, only calls whose argument ARG (0 to 5, its low 32 bits)
// equals VALUE fail.  Other calls and other architectures' calls pass.
// False when the filter cannot be installed.
struct syscall_failure {
    long nr;
    int err;
    int arg = -1;
    unsigned value = 0;
};
bool install_syscall_failure(const syscall_failure &failure);

struct run_options {
    std::string program;                     // default: the built deploy
    std::string argv0 = "deploy";
    std::string cwd;                         // default: the current directory
    std::map<std::string, std::string> env;  // added to a clean environment
    std::vector<std::string> unset_env;
    std::string stdin_data;
    bool close_stdout = false;               // start with descriptor 1 closed
    std::string stdout_path;                 // redirect stdout to this file (e.g. /dev/full)
    std::optional<uid_t> as_user;            // run as this user (needs root)
    std::optional<gid_t> as_group;
    mode_t umask = 022;
    std::vector<std::string> preload;        // LD_PRELOAD entries
    long address_space_limit = 0;            // RLIMIT_AS in bytes when nonzero
    // The program runs under a tracer such as strace: a sanitized build's
    // leak checker, which refuses to run traced, is switched off.
    bool traced = false;
    // Run in the child before it changes user and executes the program (to
    // enter a mount namespace, say); false ends the child with status 125.
    std::function<bool()> before_exec;
};

// O, changed to run strace (found through PATH) in place of the program,
// with a sanitized build's leak checker off for the traced program.
run_options traced_by_strace(run_options o);

struct run_result {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs PROGRAM with ARGS (argv[0] is options.argv0) in a clean environment
// holding PATH, HOME, LC_ALL=C and options.env.
run_result run(const std::vector<std::string> &args, const run_options &options = {});

// PATH's first executable NAME, or "" when there is none.
std::string find_program(const std::string &name);

// Works inside a fresh scratch directory for its lifetime, then returns to
// the directory it started from.
struct in_scratch {
    scratch_dir scratch;
    int home;
    in_scratch();
    ~in_scratch();
    in_scratch(const in_scratch &) = delete;
    in_scratch &operator=(const in_scratch &) = delete;
};
std::string current_dir();

// In the calling process (a forked child), a mount namespace of its own in
// which nothing propagates back; false when it cannot be had.
bool enter_private_mount_namespace();

// Runs BODY in a forked child, for scenarios that change process-wide state
// (caches, capabilities, mounts).  The child's expectations come back as its
// exit status: 0 all held, 1 one failed; BODY may _exit with its own status
// (a skip, say).  A child killed by a signal gives 128 + the signal.
int run_in_child(const std::function<void()> &body);

std::string deploy_program();
std::string source_dir();

// An end-to-end test: the program runs in a fresh scratch directory DIR with
// the options IN_DIR, which a test may adjust (another user, a preload).
struct program_test : ::testing::Test {
    scratch_dir dir;
    run_options in_dir;
    program_test() { in_dir.cwd = dir.path; }
    run_result deploy(const std::vector<std::string> &args,
                      const std::map<std::string, std::string> &env = {})
    {
        run_options o = in_dir;
        o.env.insert(env.begin(), env.end());
        return run(args, o);
    }
};

}  // namespace testing_support
