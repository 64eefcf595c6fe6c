// Helpers shared by the unit and end-to-end tests: scratch directories,
// file helpers and running the built program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <iosfwd>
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
// TEXT with the six random letters of every ".deploy-" name written as
// "XXXXXX", so that names of temporary and private files compare.
std::string private_names_as_x(std::string text);
bool exists(const std::string &name);          // lstat succeeds
mode_t mode_of(const std::string &name);       // permission bits and 07000, via lstat
struct stat lstat_of(const std::string &name); // fails the test when lstat fails
void make_dir(const std::string &name, mode_t mode = 0755);
std::vector<std::string> list_dir(const std::string &dir);  // sorted, without . and ..
void remove_tree(const std::string &path);

// What "exactly as it was" compares of each entry of a directory: its name,
// inode, mode, size, modification time and (for small readable files)
// content.
struct entry_state {
    std::string name;
    ino_t ino;
    mode_t mode;
    off_t size;
    struct timespec mtime;
    std::string content;
    bool operator==(const entry_state &o) const;
};
std::ostream &operator<<(std::ostream &os, const entry_state &e);
// Every entry of DIR but those named in SKIP, sorted by name.
std::vector<entry_state> state_of(const std::string &dir,
                                  const std::vector<std::string> &skip = {});
// The names in DIR of the form the program gives its temporary files.
std::vector<std::string> temporaries_in(const std::string &dir);

bool running_as_root();
constexpr uid_t nobody_uid = 65534;
constexpr gid_t nobody_gid = 65534;

// What some tests need from the machine.  Each is probed once per process
// and has one skip message, so a skip always says the same thing.  What a
// test then finds contrary to the probe is a failure, not a skip.  "The
// scratch file system" is that of scratch_dir ($TMPDIR or /tmp).
enum class prerequisite {
    root,                       // effective user 0
    nobody,                     // root that may run processes as user nobody, who can
                                // write a scratch directory open to everyone
    unprivileged,               // a process without privileges: an ordinary user, or
                                // root that may become nobody (as nobody above)
    capabilities,               // root that may drop capabilities from its effective set
    mount,                      // may mount a tmpfs (root with the right to mount)
    ramfs,                      // may mount a ramfs, which keeps no ACLs, in a private
                                // mount namespace (root)
    device_nodes,               // may make a character device node (root)
    others_files,               // files of another user to copy: root makes them, an
                                // ordinary user needs a readable file and a symbolic
                                // link of someone else's on the system
    seccomp,                    // may install a seccomp filter
    dev_full,                   // /dev/full can be opened for writing
    proc,                       // /proc, with /proc/self/mem, /proc/version and the
                                // descriptor links of /proc/self/fd
    untyped_anonymous_files,    // an anonymous file (an eventfd) has no file
                                // type in its mode, seen through /proc
    holes,                      // the scratch file system keeps holes in sparse files
    acls,                       // the scratch file system keeps POSIX ACLs
    name_max_255,               // the scratch file system's name limit is 255 bytes
    ext4_scratch,               // the scratch file system is ext2, ext3 or ext4
    loop_btrfs,                 // may make a btrfs in an image and mount it on a loop
                                // device (root, mkfs.btrfs, mount)
    loop_xfs,                   // the same for an xfs (root, mkfs.xfs, mount)
    directory_links,            // the scratch file system counts a directory's links
    big_scratch,                // about 2.5 GiB free on the scratch file system
    unsanitized,                // a build without the address or thread sanitizer
    getfacl,                    // /usr/bin/getfacl
    setpriv,                    // setpriv on PATH
    strace,                     // strace on PATH, allowed to trace a child here
    bash,                       // /bin/bash
    man_renderer,               // man or groff on PATH
    info_reader,                // info on PATH
    info_manual,                // the build made the info manual (makeinfo was there)
    autotools,                  // autoreconf, automake, libtoolize, make, cc and strip
    cmake,                      // cmake and strip on PATH
    packaging,                  // cpack, dpkg-deb and strip on PATH, and the build
                                // tree's CPackConfig.cmake
    lintian,                    // lintian on PATH
    readelf,                    // readelf on PATH
    script,                     // script (util-linux) on PATH, to give a program
                                // a terminal
    bash_completion,            // the bash-completion package's loader,
                                // bash_completion_loader
    hardened_build,             // built with the checked C library calls
                                // (DEPLOY_HARDEN, optimised, without sanitizers)
    writable_build_tree,        // this user may write the build tree (cmake
                                // --install and cpack write their manifests there)
    source_readable_by_nobody,  // as nobody, with the source tree readable
                                // by that user
    source_read_only_for_nobody,  // as nobody, with the source tree readable
                                  // but not writable by that user
    utf8_locale,                // the C.UTF-8 locale
    gb18030_locale,             // the zh_CN.GB18030 locale
    sysfs,                      // sysfs at /sys, with the loopback device's files
    tracefs,                    // may mount tracefs and make a tracing instance (root)
    localedef,                  // localedef, with the C locale's source and the UTF-8 map
    mount_namespace,            // may make a private mount namespace (root)
    python3,                    // python3 on PATH
    visudo,                     // visudo, on PATH or in /usr/sbin
    runs_without_proc,          // the built program runs cleanly with /proc taken away
};
// The loader that the bash-completion package installs.
constexpr char bash_completion_loader[] = "/usr/share/bash-completion/bash_completion";
bool have(prerequisite what);
const char *skip_message(prerequisite what);  // "needs ..."

// A file of TYPE (S_IFREG, readable, or S_IFLNK) on the system that belongs
// to another user than this process's, or "" when there is none.
std::string system_file_of_another_user(mode_t type);
// The build tree: the directory of the built program.
std::string build_dir();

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

// A file system of TYPE ("btrfs" or "xfs", of 320 MiB) made in the image
// PATH.img and mounted at PATH, which must be an existing directory, on a
// loop device for the holder's lifetime.  Check mounted (or
// SKIP_UNLESS(prerequisite::loop_btrfs) or loop_xfs first): it needs root.
struct loop_mount {
    std::string path;
    bool mounted = false;
    loop_mount(const std::string &path, const std::string &type);
    ~loop_mount();
    loop_mount(const loop_mount &) = delete;
    loop_mount &operator=(const loop_mount &) = delete;
};

// A tracing instance of its own at PATH: a ring buffer whose events no
// other tracer sees, and its trace_pipe, a regular file that honours
// O_NONBLOCK.  It lives in tracefs, mounted at MOUNT_POINT (an existing
// directory) in a mount namespace that the calling process takes for the
// rest of its life, so call it in a forked child (run_in_child).  Check
// made (or SKIP_UNLESS(prerequisite::tracefs) first): it needs root.
struct tracing_instance {
    std::string mount_point;
    std::string path;
    bool mounted = false;
    bool made = false;
    explicit tracing_instance(const std::string &mount_point);
    ~tracing_instance();
    tracing_instance(const tracing_instance &) = delete;
    tracing_instance &operator=(const tracing_instance &) = delete;
    // Writes TEXT to the instance's control file NAME (tracing_on,
    // trace_marker, ...); false when that fails.
    bool write(const char *name, const std::string &text) const;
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
    bool stderr_to_stdout = false;           // one stream for both, in the order written
    std::optional<uid_t> as_user;            // run as this user (needs root)
    std::optional<gid_t> as_group;
    mode_t umask = 022;
    std::vector<std::string> preload;        // LD_PRELOAD entries
    long address_space_limit = 0;            // RLIMIT_AS in bytes when nonzero
    // The program runs under a tracer such as strace: a sanitized build's
    // leak checker, which refuses to run traced, is switched off.
    bool traced = false;
    // Called with the child's process ID once it runs, before its output is
    // collected (to signal it, say); the child's output must fit in a pipe
    // until it returns.
    std::function<void(pid_t)> while_running;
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

// Runs scripts/install.sh under bash with OPTIONS (its env sets PREFIX,
// BUILD_DIR, HOME and the like); JOBS is 2 unless OPTIONS set it.
run_result run_install_script(run_options options);
// The line that the install script's output OUT asks to add to the shell's
// start-up file ("export ..."), or "" when it asks for none.
std::string start_up_line(const std::string &out);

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
