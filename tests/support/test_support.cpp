/*
 * Gives tests their scratch directories, file helpers, temporary mounts and a runner for the
 * program under test. A test asks have() whether the machine offers something; the answer comes
 * from a probe that tries the real operation, often in a forked child so that the test process
 * keeps its identity and mounts, and is remembered. run() prepares arguments and environment
 * before it forks, lets exec_child() set up descriptors, signals, limits and user in a fixed
 * order, and then collects both output streams and the exit status. Objects that mount or create
 * something undo it in their destructors, so they have to be destroyed before the scratch
 * directory that holds them.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <locale.h>
#include <ostream>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace testing_support {

// An empty TMPDIR counts as unset. With neither a value nor a failure, the name becomes something
// like /tmp/deploy-test-a1B2c3.
scratch_dir::scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/deploy-test-XXXXXX";
    // mkdtemp writes the chosen letters over the X's, so it needs a writable buffer with its own
    // terminating null.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    path = buf.data();
    // Tests run the program as another user in here too.
    chmod(path.c_str(), 0755);
}

scratch_dir::~scratch_dir()
{
    remove_tree(path);
}

// First pass of remove_tree(): gives the owner full access to directories, so that 0500 becomes
// 0700 and the second pass can list and empty them. FTW_DNR marks one that could not be read.
// Returning 0 keeps the walk going.
static int make_removable(const char *name, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(name, (st->st_mode & 07777) | 0700);
    return 0;
}

// Second pass: with FTW_DEPTH a directory is reported as FTW_DP after its entries, so rmdir finds
// it empty.
static int remove_entry(const char *name, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP)
        rmdir(name);
    else
        unlink(name);
    return 0;
}

// Takes a single file as well as a directory. FTW_PHYS keeps both walks from following symbolic
// links, so the targets of links in the tree stay untouched.
void remove_tree(const std::string &path)
{
    if (path.empty())
        return;
    nftw(path.c_str(), make_removable, 64, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 64, FTW_PHYS | FTW_DEPTH);
}

// Returns void because the ASSERT macros leave by a plain return; a caller that must stop has to
// check for failure itself.
void write_file(const std::string &name, const std::string &content, mode_t mode)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The mode given to open is cut by the umask and ignored for a file that already exists, so it
    // is set again here.
    fchmod(fd, mode);
    close(fd);
}

// Makes the random part of private names comparable: "d/.deploy-a1B2c3/e" becomes
// "d/.deploy-XXXXXX/e". The replacement has the same length, so searching on from the old position
// is correct.
std::string private_names_as_x(std::string text)
{
    const std::string prefix = ".deploy-";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t letters = at + prefix.size();
        // A prefix with fewer than six characters after it is left as it is.
        if (text.size() - letters >= 6)
            text.replace(letters, 6, "XXXXXX");
    }
    return text;
}

// Turns "/proc/self/fd/12/x" into "/proc/self/fd/N/x", as descriptor numbers differ between runs.
// Stepping four characters on passes the "/fd/" just found, so the loop ends.
std::string descriptor_numbers_as_n(std::string text)
{
    for (size_t at = 0; (at = text.find("/fd/", at)) != std::string::npos; at += 4) {
        size_t digits = at + 4;
        // No match means that the digits run to the end of the text.
        size_t end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos)
            end = text.size();
        if (end > digits)
            text.replace(digits, end - digits, "N");
    }
    return text;
}

// A file that cannot be opened is recorded as a test failure and read as empty, so the caller goes
// on.
std::string read_file(const std::string &name)
{
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        ADD_FAILURE() << "cannot read " << name << ": " << strerror(errno);
        return {};
    }
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        content.append(buf, n);
    close(fd);
    return content;
}

// lstat does not follow links, so a dangling symbolic link exists too.
bool exists(const std::string &name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &name)
{
    // Zeroed, so that after a failed lstat the caller gets defined values along with the recorded
    // failure.
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << name << ": " << strerror(errno);
    return st;
}

mode_t mode_of(const std::string &name)
{
    // The mask keeps the set-ID and sticky bits beside the permissions and drops the file type.
    return lstat_of(name).st_mode & 07777;
}

void make_dir(const std::string &name, mode_t mode)
{
    ASSERT_EQ(mkdir(name.c_str(), mode), 0) << name << ": " << strerror(errno);
    // mkdir's mode is cut by the umask; this sets exactly what was asked for.
    chmod(name.c_str(), mode);
}

// Sorted, because readdir promises no order and tests compare whole lists. Names with a leading
// dot are included. A directory that cannot be opened gives an empty list, just as an empty one
// does.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool running_as_root()
{
    return geteuid() == 0;
}

namespace {

// Runs BODY in a forked child; true when it returns true.  Probes must not
// depend on the expectations of the test that asks first.
bool in_probe_child(const std::function<bool()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    // The answer travels as the exit status. _exit runs no destructors, so the child does not
    // remove a scratch directory that belongs to the parent.
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    // A child that was killed by a signal counts as a plain no.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool become_nobody()
{
    // The user id goes last: once it is given up, the process may no longer change its groups.
    return setgroups(0, nullptr) == 0 && setgid(nobody_gid) == 0 && setuid(nobody_uid) == 0;
}

bool probe_nobody()
{
    if (!running_as_root())
        return false;
    scratch_dir dir;
    // mkdtemp's directory belongs to root, so nobody needs write permission for others to create a
    // file in it.
    if (chmod(dir.path.c_str(), 0777) != 0)
        return false;
    const std::string file = dir / "made-by-nobody";
    return in_probe_child([&] {
        if (!become_nobody())
            return false;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && close(fd) == 0;
    });
}

bool probe_capabilities()
{
    if (!running_as_root())
        return false;
    return in_probe_child([] {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0)
            return false;
        // The first element holds capabilities 0 to 31, one bit each. Only the effective bit is
        // cleared, and only in the child.
        data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        return syscall(SYS_capset, &header, data) == 0;
    });
}

bool probe_mount()
{
    if (!running_as_root())
        return false;
    scratch_dir dir;
    // Declared after dir, so it is unmounted before the directory is removed. The same order
    // matters wherever a mount sits in a scratch directory.
    tmpfs_mount m(dir.path, "16k");
    return m.mounted;
}

bool probe_loop_mount(const char *type)
{
    if (!running_as_root() || access("/dev/loop-control", F_OK) != 0)
        return false;
    scratch_dir dir;
    // The mount point is a subdirectory because loop_mount puts its image beside it, here as
    // m.img, which then lies in the scratch directory too.
    make_dir(dir / "m");
    loop_mount m(dir / "m", type);
    return m.mounted;
}

bool probe_ramfs()
{
    if (!running_as_root())
        return false;
    scratch_dir dir;
    const std::string file = dir / "file";
    // The mount goes with the child's namespace.
    return in_probe_child([&] {
        // The mounts are made private before ramfs is mounted; with shared propagation the new
        // mount would also appear outside the child's namespace.
        if (unshare(CLONE_NEWNS) != 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("ramfs", dir.path.c_str(), "ramfs", 0, "mode=0755") != 0)
            return false;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            return false;
        close(fd);
        // EOPNOTSUPP is the wanted answer. Another error, such as ENODATA for a file without an
        // ACL, would mean that ACLs are supported.
        return getxattr(file.c_str(), "system.posix_acl_access", nullptr, 0) < 0
               && errno == EOPNOTSUPP;
    });
}

bool probe_device_nodes()
{
    scratch_dir dir;
    // Really makes a node, since root in a container may be refused.
    return running_as_root() && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

bool probe_proc()
{
    struct stat st;
    return access("/proc/self/mem", F_OK) == 0 && access("/proc/version", R_OK) == 0
           && lstat("/proc/self/exe", &st) == 0 && S_ISLNK(st.st_mode)
           && access("/proc/self/fd", X_OK) == 0;
}

bool probe_untyped_anonymous_files()
{
    // An event descriptor serves as the sample of an anonymous file.
    int fd = eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // stat follows the /proc link to the file itself. When it fails, the && below stops before st,
    // which is then unset, is looked at.
    bool untyped = stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) == 0;
    close(fd);
    for (mode_t type : {S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK})
        untyped = untyped && (st.st_mode & S_IFMT) != type;
    return untyped;
}

// An 8 MiB file with a block of data at each end keeps fewer than half its
// blocks where the file system makes holes.
bool probe_holes()
{
    scratch_dir dir;
    int fd = open((dir / "sparse").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    const off_t size = 8 << 20;
    const std::string block(4096, 'x');
    struct stat st;
    // The blocks go to offsets 0 and 8384512. fsync comes before fstat so that delayed allocation
    // has settled; st_blocks counts units of 512 bytes, and the file must use less than 4 MiB.
    const bool sparse = pwrite(fd, block.data(), block.size(), 0) == 4096
                        && pwrite(fd, block.data(), block.size(), size - 4096) == 4096
                        && fsync(fd) == 0 && fstat(fd, &st) == 0 && st.st_blocks * 512 < size / 2;
    close(fd);
    return sparse;
}

bool probe_acls()
{
    scratch_dir dir;
    // Any error but EOPNOTSUPP counts as support; a directory without an ACL of its own answers
    // ENODATA.
    return getxattr(dir.path.c_str(), "system.posix_acl_access", nullptr, 0) == 0
           || errno != EOPNOTSUPP;
}

bool probe_directory_links()
{
    scratch_dir dir;
    struct stat st;
    // Where links are counted, a new directory has two: its name and its own ".".
    return mkdir((dir / "d").c_str(), 0755) == 0 && lstat((dir / "d").c_str(), &st) == 0
           && st.st_nlink >= 2;
}

bool probe_big_scratch()
{
    scratch_dir dir;
    struct statvfs fs;
    return statvfs(dir.path.c_str(), &fs) == 0
           && static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= 5ull << 29;
}

// The __has_feature test is nested because a preprocessor without that macro could not parse it in
// the same condition.
constexpr bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(DEPLOY_SANITIZED)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool probe_seccomp()
{
    // Any harmless call will do; the filter dies with the child.
    return in_probe_child([] {
        // getppid normally cannot fail, so -1 shows that the filter is at work.
        return install_syscall_failure({__NR_getppid, EPERM}) && getppid() == -1;
    });
}

bool probe_strace()
{
    run_options o;
    o.program = find_program("strace");
    o.argv0 = "strace";
    // An installed strace may still be forbidden to trace, so a trivial shell command is traced
    // for real.
    return !o.program.empty() && run({"-o", "/dev/null", "/bin/sh", "-c", ":"}, o).status == 0;
}

bool probe_locale(const char *name)
{
    // Loads the locale as an object of its own, without changing the locale of the test process.
    locale_t l = newlocale(LC_ALL_MASK, name, nullptr);
    if (l)
        freelocale(l);
    return l != nullptr;
}

bool probe_dev_full()
{
    int fd = open("/dev/full", O_WRONLY);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

bool probe_sysfs()
{
    struct statfs fs;
    // The type is checked because /sys may exist as an ordinary directory.
    return statfs("/sys", &fs) == 0 && fs.f_type == SYSFS_MAGIC
           && access("/sys/class/net/lo/address", R_OK) == 0;
}

bool probe_tracefs()
{
    // In a child, because tracing_instance moves the whole process into a new mount namespace.
    return running_as_root() && run_in_child([] {
               scratch_dir dir;
               tracing_instance tracing(dir.path);
               // _exit skips the destructors; nothing was made, and a mount goes with the child's
               // namespace.
               if (!tracing.made)
                   _exit(1);
           }) == 0;
}

bool probe_localedef()
{
    return !find_program("localedef").empty()
           && access("/usr/share/i18n/locales/C", R_OK) == 0
           && (access("/usr/share/i18n/charmaps/UTF-8.gz", R_OK) == 0
               || access("/usr/share/i18n/charmaps/UTF-8", R_OK) == 0);
}

bool on_path(std::initializer_list<const char *> programs)
{
    for (const char *name : programs)
        if (find_program(name).empty())
            return false;
    return true;
}

bool probe_source_readable_by_nobody()
{
    const std::string file = source_dir() + "/CMakeLists.txt";
    return have(prerequisite::nobody)
           && in_probe_child([&] { return become_nobody() && access(file.c_str(), R_OK) == 0; });
}

bool probe_source_read_only_for_nobody()
{
    const std::string file = source_dir() + "/CMakeLists.txt";
    return have(prerequisite::nobody) && in_probe_child([&] {
               // access() judges by the real user id, which setuid called by root changes along
               // with the effective one.
               return become_nobody() && access(file.c_str(), R_OK) == 0
                      && access(source_dir().c_str(), W_OK) != 0;
           });
}

bool probe_mount_namespace()
{
    return running_as_root()
           && run_in_child([] {
                  if (!enter_private_mount_namespace())
                      _exit(1);
              }) == 0;
}

// A sanitized program's run-time reads /proc, and complains without it.
bool probe_runs_without_proc()
{
    if (!have(prerequisite::mount_namespace))
        return false;
    run_options o;
    // Runs in the forked child just before the program starts, so only that child loses /proc.
    o.before_exec = [] {
        return enter_private_mount_namespace() && umount2("/proc", MNT_DETACH) == 0;
    };
    run_result r = run({"--version"}, o);
    // Standard error must be empty as well, since a run-time may complain and still let the
    // program exit with 0.
    return r.status == 0 && r.err.empty();
}

bool probe(prerequisite what)
{
    using p = prerequisite;
    // There is no default label, so a compiler can warn about an enumerator without a case. A
    // value that matches none is reported as missing.
    switch (what) {
    case p::root: return running_as_root();
    case p::nobody: return probe_nobody();
    case p::unprivileged: return !running_as_root() || have(p::nobody);
    case p::capabilities: return probe_capabilities();
    case p::mount: return probe_mount();
    case p::ramfs: return probe_ramfs();
    case p::device_nodes: return probe_device_nodes();
    case p::others_files:
        // Root can give files away itself; anyone else needs both a regular file and a symbolic
        // link that already belong to another user.
        return running_as_root()
               || (!system_file_of_another_user(S_IFREG).empty()
                   && !system_file_of_another_user(S_IFLNK).empty());
    case p::seccomp: return probe_seccomp();
    case p::dev_full: return probe_dev_full();
    case p::proc: return probe_proc();
    case p::untyped_anonymous_files: return probe_untyped_anonymous_files();
    case p::holes: return probe_holes();
    case p::acls: return probe_acls();
    // The temporary directory lives until the end of the full expression, so it still exists while
    // pathconf looks at it.
    case p::name_max_255: return pathconf(scratch_dir().path.c_str(), _PC_NAME_MAX) == 255;
    case p::loop_btrfs: return probe_loop_mount("btrfs");
    case p::loop_xfs: return probe_loop_mount("xfs");
    case p::ext4_scratch: {
        struct statfs fs;
        return statfs(scratch_dir().path.c_str(), &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
    }
    case p::directory_links: return probe_directory_links();
    case p::big_scratch: return probe_big_scratch();
    case p::unsanitized: return !sanitized_build();
    case p::getfacl: return access("/usr/bin/getfacl", X_OK) == 0;
    case p::setpriv: return on_path({"setpriv"});
    case p::strace: return probe_strace();
    case p::bash: return access("/bin/bash", X_OK) == 0;
    case p::man_renderer: return on_path({"man"}) || on_path({"groff"});
    case p::info_reader: return on_path({"info"});
    case p::info_manual:
        return access((build_dir() + "/doc/fieldkit.info").c_str(), R_OK) == 0
               && access((build_dir() + "/doc/fieldkit.info.gz").c_str(), R_OK) == 0;
    case p::autotools:
        return on_path({"autoreconf", "automake", "libtoolize", "make", "cc", "strip"});
    case p::cmake: return on_path({"cmake", "strip"});
    case p::packaging:
        return on_path({"cpack", "dpkg-deb", "strip"})
               && access((build_dir() + "/CPackConfig.cmake").c_str(), R_OK) == 0;
    case p::lintian: return on_path({"lintian"});
    case p::readelf: return on_path({"readelf"});
    case p::script: return on_path({"script"});
    case p::bash_completion: return access(bash_completion_loader, R_OK) == 0;
    case p::hardened_build:
#ifdef DEPLOY_FORTIFIED
        return true;
#else
        return false;
#endif
    case p::writable_build_tree: return access(build_dir().c_str(), W_OK) == 0;
    case p::source_readable_by_nobody: return probe_source_readable_by_nobody();
    case p::source_read_only_for_nobody: return probe_source_read_only_for_nobody();
    case p::utf8_locale: return probe_locale("C.UTF-8");
    case p::gb18030_locale: return probe_locale("zh_CN.GB18030");
    case p::sysfs: return probe_sysfs();
    case p::tracefs: return probe_tracefs();
    case p::localedef: return probe_localedef();
    case p::mount_namespace: return probe_mount_namespace();
    case p::python3: return on_path({"python3"});
    case p::visudo: return on_path({"visudo"}) || access("/usr/sbin/visudo", X_OK) == 0;
    case p::runs_without_proc: return probe_runs_without_proc();
    }
    return false;
}

}  // namespace

// Each prerequisite is probed once per process. Probes may call have() for others, which is fine
// as the result is inserted only after probe() returns, but two that need each other would recurse
// without end.
bool have(prerequisite what)
{
    static std::map<prerequisite, bool> known;
    auto it = known.find(what);
    if (it == known.end())
        it = known.emplace(what, probe(what)).first;
    return it->second;
}

// The texts describe what the cases of probe() test, so a change there needs one here. An
// enumerator missing from this list gets the general text at the end.
const char *skip_message(prerequisite what)
{
    using p = prerequisite;
    switch (what) {
    case p::root: return "needs root";
    case p::nobody:
        return "needs root that may run processes as user nobody in a scratch directory";
    case p::unprivileged:
        return "needs an unprivileged process (an ordinary user, or root that may become nobody)";
    case p::capabilities: return "needs root that may drop its own capabilities";
    case p::mount: return "needs permission to mount a tmpfs (root)";
    case p::ramfs: return "needs to mount a ramfs without ACLs (root in a private mount namespace)";
    case p::device_nodes: return "needs root and device nodes";
    case p::others_files: return "needs root, or a file and a symbolic link of another user";
    case p::seccomp: return "needs seccomp filters";
    case p::dev_full: return "needs /dev/full";
    case p::proc: return "needs /proc";
    case p::untyped_anonymous_files:
        return "needs /proc and a kernel that gives anonymous files no type";
    case p::holes: return "needs a file system with holes";
    case p::acls: return "needs a file system with ACLs";
    case p::name_max_255: return "needs a file system whose name limit is 255";
    case p::ext4_scratch: return "needs an ext2, ext3 or ext4 scratch file system";
    case p::loop_btrfs: return "needs root, mkfs.btrfs and mount to mount a btrfs on a loop device";
    case p::loop_xfs: return "needs root, mkfs.xfs and mount to mount an xfs on a loop device";
    case p::directory_links: return "needs a file system that counts a directory's links";
    case p::big_scratch: return "needs about 2.5 GiB free in the scratch directory";
    case p::unsanitized: return "needs a build without the address or thread sanitizer";
    case p::getfacl: return "needs /usr/bin/getfacl";
    case p::setpriv: return "needs setpriv (util-linux)";
    case p::strace: return "needs strace, allowed to trace a child";
    case p::bash: return "needs bash";
    case p::man_renderer: return "needs man or groff";
    case p::info_reader: return "needs info";
    case p::info_manual: return "needs makeinfo, for the info manual";
    case p::autotools: return "needs autoreconf, automake, libtoolize, make, cc and strip";
    case p::cmake: return "needs cmake and strip";
    case p::packaging: return "needs cpack, dpkg-deb, strip and the build tree's CPackConfig.cmake";
    case p::lintian: return "needs lintian";
    case p::readelf: return "needs readelf (binutils)";
    case p::script: return "needs script (util-linux), to give a program a terminal";
    case p::bash_completion: return "needs the bash-completion package";
    case p::hardened_build:
        return "needs a hardened build (DEPLOY_HARDEN, optimised, without sanitizers)";
    case p::writable_build_tree: return "needs a build tree this user may write";
    case p::source_readable_by_nobody: return "needs a source tree that user nobody may read";
    case p::source_read_only_for_nobody:
        return "needs a source tree that user nobody may read but not write";
    case p::utf8_locale: return "needs the C.UTF-8 locale";
    case p::gb18030_locale: return "needs the zh_CN.GB18030 locale";
    case p::sysfs: return "needs sysfs at /sys, with /sys/class/net/lo/address";
    case p::tracefs:
        return "needs permission to mount tracefs and make a tracing instance (root)";
    case p::localedef:
        return "needs localedef, with the C locale's source and the UTF-8 character map";
    case p::mount_namespace: return "needs a private mount namespace (root)";
    case p::python3: return "needs python3";
    case p::visudo: return "needs visudo (Debian's sudo)";
    case p::runs_without_proc:
        return "needs a program that runs without /proc (a sanitized one does not) and a "
               "private mount namespace (root)";
    }
    return "needs something this machine lacks";
}

std::string system_file_of_another_user(mode_t type)
{
    const char *const candidates[] = {"/etc/passwd", "/etc/group", "/dev/stdin",
                                      "/dev/fd",     "/bin",       "/lib"};
    for (const char *name : candidates) {
        // lstat and not stat, so that a link is judged by its own type and owner. Whether its
        // target can be read matters only for other types.
        struct stat st;
        if (lstat(name, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid != geteuid()
            && (type == S_IFLNK || access(name, R_OK) == 0))
            return name;
    }
    // An empty string means that no candidate fits; probe() relies on it.
    return "";
}

std::string build_dir()
{
    // The build directory is whatever precedes the last slash of the program's path, so
    // "/b/deploy" gives "/b".
    const std::string program = deploy_program();
    return program.substr(0, program.rfind('/'));
}

// The order matters: making the mounts private before unshare would change them in the namespace
// the process came from. The calling process stays in the new namespace, so this belongs in a
// child.
bool enter_private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A refused mount is no test failure here; the caller has to look at mounted.
tmpfs_mount::tmpfs_mount(const std::string &where, const char *size) : path(where)
{
    if (running_as_root())
        mounted = mount("deploy-test", path.c_str(), "tmpfs", 0,
                        (std::string("size=") + size).c_str())
                  == 0;
}

tmpfs_mount::~tmpfs_mount()
{
    // A lazy unmount succeeds even while a file in there is still open.
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
}

// The file system tools live in the administrator's directories, which an
// ordinary PATH may lack.
static std::string find_admin_program(const std::string &name)
{
    std::string found = find_program(name);
    // The check for an empty result keeps the first hit, so PATH wins over both directories.
    for (const char *dir : {"/usr/sbin/", "/sbin/"})
        if (found.empty() && access((dir + name).c_str(), X_OK) == 0)
            found = dir + name;
    return found;
}

// Makes an image file beside the mount point, a file system in it and a loop mount, in that order.
// Any step that fails returns early, and the caller has to look at mounted.
loop_mount::loop_mount(const std::string &where, const std::string &type) : path(where)
{
    const std::string image = path + ".img";
    std::string mkfs = find_admin_program("mkfs." + type);
    std::string mounter = find_admin_program("mount");
    if (!running_as_root() || mkfs.empty() || mounter.empty())
        return;
    int image_fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // 320 << 20 is 335544320 bytes. ftruncate only sets the length, so the image takes up space as
    // it is written.
    bool sized = image_fd >= 0 && ftruncate(image_fd, off_t(320) << 20) == 0;
    if (image_fd >= 0)
        close(image_fd);
    if (!sized)
        return;
    run_options o;
    o.program = mkfs;
    if (run({"-q", "-f", image}, o).status != 0)  // both tools take these
        return;
    o.program = mounter;
    mounted = run({"-o", "loop", image, path}, o).status == 0;
}

// A plain unmount is tried first, because a lazy one may return while the file system is still in
// use.
loop_mount::~loop_mount()
{
    // The loop device goes with the last unmount of its file system.
    if (mounted && umount2(path.c_str(), 0) != 0)
        umount2(path.c_str(), MNT_DETACH);
    unlink((path + ".img").c_str());
}

tracing_instance::tracing_instance(const std::string &where) : mount_point(where)
{
    // The mount stays in this process's own namespace; the instance is the
    // kernel's until it is removed.
    mounted = running_as_root() && unshare(CLONE_NEWNS) == 0
              && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
              && mount("deploy-test", where.c_str(), "tracefs", 0, nullptr) == 0;
    if (!mounted)
        return;
    // The process id keeps test processes that run at the same time from choosing the same
    // instance name.
    path = where + "/instances/deploy-test-" + std::to_string(getpid());
    made = mkdir(path.c_str(), 0700) == 0;
}

// The instance is removed through the mount, so this has to happen before the unmount.
tracing_instance::~tracing_instance()
{
    if (made)
        rmdir(path.c_str());
    if (mounted)
        umount2(mount_point.c_str(), MNT_DETACH);
}

bool tracing_instance::write(const char *name, const std::string &text) const
{
    int fd = open((path + "/" + name).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The "::" is needed because the member of the same name hides the system call.
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    // close stands first so that the descriptor is released even after a short write; its own
    // error counts as a failure too.
    return close(fd) == 0 && written;
}

// Makes one system call of this process fail with the chosen error from here on. A seccomp filter
// cannot be removed and survives execve, so this is for a child or a before_exec hook.
bool install_syscall_failure(const syscall_failure &failure)
{
    // A negative argument index means that the call fails whatever its arguments are.
    const bool by_arg = failure.arg >= 0;
    // Jump counts are relative to the next instruction. Calls of another architecture are allowed
    // at once, because their numbers mean other calls. On a different call number the filter skips
    // to the final allow: over one instruction, or over three when the argument test below is
    // added.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(failure.nr), 0,
                 static_cast<unsigned char>(by_arg ? 3 : 1)),
    };
    if (by_arg) {
        // Arguments are 8 bytes each and a load takes 4, so on x86-64 this compares the low half;
        // argument 1 is at args + 8.
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                  static_cast<unsigned>(offsetof(seccomp_data, args)
                                                        + 8 * failure.arg)));
        // On a different value, skips the error return and reaches the final allow.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, failure.value, 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                              SECCOMP_RET_ERRNO | static_cast<unsigned>(failure.err)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without no_new_privs the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Searches PATH as a shell would, but returns an empty string when nothing is found.
std::string find_program(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // An empty entry, which to a shell means the current directory, is skipped.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Keeps the old directory as an open descriptor, so the way back does not depend on its name.
in_scratch::in_scratch() : home(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    EXPECT_EQ(chdir(scratch.path.c_str()), 0);
}

// Leaves before the member scratch is destroyed, which happens after this body; the process is
// then not left in a removed directory.
in_scratch::~in_scratch()
{
    EXPECT_EQ(fchdir(home), 0);
    close(home);
}

std::string current_dir()
{
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Expectations that fail in the child are unknown to the parent's test, so they come back as
// status 1. The child inherits the test's state, and a failure recorded before the call counts as
// well.
int run_in_child(const std::function<void()> &body)
{
    // Text still buffered at the fork would be printed twice, since the child flushes its own
    // copy.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string deploy_program()
{
    return DEPLOY_PROGRAM;
}

std::string source_dir()
{
    return DEPLOY_SOURCE_DIR;
}

run_result run_install_script(run_options options)
{
    options.program = "/bin/bash";
    options.argv0 = "bash";
    // emplace leaves a JOBS value that the caller has set.
    options.env.emplace("JOBS", "2");
    return run({source_dir() + "/scripts/install.sh"}, options);
}

std::string start_up_line(const std::string &out)
{
    const std::string intro = "add to your shell's start-up file:\n  ";
    size_t at = out.find(intro);
    if (at == std::string::npos)
        return "";
    at += intro.size();
    // Without a newline after the line, the count is larger than what is left and substr stops at
    // the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

// The inode and the time to the nanosecond tell a replaced or rewritten file from an untouched
// one, even with equal content. The owner is not compared.
bool entry_state::operator==(const entry_state &o) const
{
    return name == o.name && ino == o.ino && mode == o.mode && size == o.size
           && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec
           && content == o.content;
}

std::ostream &operator<<(std::ostream &os, const entry_state &e)
{
    // Used when a comparison fails; the content is left out, and std::dec undoes std::oct for the
    // numbers that follow.
    return os << e.name << " (inode " << e.ino << ", mode " << std::oct << e.mode << std::dec
              << ", " << e.size << " bytes)";
}

std::vector<entry_state> state_of(const std::string &dir, const std::vector<std::string> &skip)
{
    std::vector<entry_state> all;
    for (const std::string &n : list_dir(dir)) {
        if (std::find(skip.begin(), skip.end(), n) != skip.end())
            continue;
        struct stat st = lstat_of(dir + "/" + n);
        std::string content;
        // Only regular files under 1 MiB that their owner may read are opened. A FIFO could block,
        // and an unreadable file would record a failure; for these the content stays empty.
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20) && (st.st_mode & S_IRUSR))
            content = read_file(dir + "/" + n);
        all.push_back({n, st.st_ino, st.st_mode, st.st_size, st.st_mtim, content});
    }
    return all;
}

std::vector<std::string> temporaries_in(const std::string &dir)
{
    std::vector<std::string> found;
    for (const std::string &n : list_dir(dir))
        if (n.rfind(".deploy-", 0) == 0)
            found.push_back(n);
    return found;
}

// The program becomes strace itself, so the arguments given to run() have to be strace's, with the
// traced command among them.
run_options traced_by_strace(run_options o)
{
    o.program = find_program("strace");
    o.argv0 = "strace";
    o.traced = true;
    return o;
}

static std::vector<std::string> child_environment(const run_options &options)
{
    // The environment is built from nothing and not inherited, so the tester's settings do not
    // leak in. Later steps win over earlier ones.
    std::map<std::string, std::string> env;
    const char *path = getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["HOME"] = "/nonexistent";
    env["LC_ALL"] = "C";
    // A sanitizer build reads its settings from these; without them a
    // report would not end the child the way the test run asked for.
    // A coverage build's run-time writes its complaints where this one says,
    // not into the program's standard error.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "GCOV_ERROR_FILE"})
        if (const char *value = getenv(name))
            env[name] = value;
    for (const auto &[k, v] : options.env)
        env[k] = v;
    // A run whose system calls fail on purpose may fail the coverage
    // run-time's own writes at exit too, and a half-written counts file spoils
    // the counts of every later run: such runs keep theirs apart.
    if (const char *apart = getenv("DEPLOY_FAULTED_GCOV_PREFIX"))
        if (options.traced || !options.preload.empty() || options.before_exec)
            env["GCOV_PREFIX"] = apart;
    if (options.traced) {
        // LeakSanitizer does not work under ptrace. The setting is appended, so "a=1" becomes
        // "a=1:detect_leaks=0" and the other options stay.
        std::string &asan = env["ASAN_OPTIONS"];
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    }
    // Comes after the defaults and the caller's values, so it can remove PATH or HOME as well;
    // only LD_PRELOAD is set later.
    for (const auto &k : options.unset_env)
        env.erase(k);
    if (!options.preload.empty()) {
        std::string joined;
        for (const auto &p : options.preload)
            joined += (joined.empty() ? "" : ":") + p;
        env["LD_PRELOAD"] = joined;
    }
    std::vector<std::string> flat;
    for (const auto &[k, v] : env)
        flat.push_back(k + "=" + v);
    return flat;
}

// What the child executes, made before the fork: a child of a process with
// other threads may not allocate (another thread may hold the allocator's
// lock, which the child would then wait for forever).
struct exec_plan {
    std::string program;
    std::vector<std::string> env;
    // These point into env and into the caller's arguments and options, all of which must stay
    // alive and unchanged until execve.
    std::vector<char *> argv, envp;
};

static void make_exec_plan(const std::vector<std::string> &args, const run_options &options,
                           exec_plan *plan)
{
    plan->program = options.program.empty() ? deploy_program() : options.program;
    plan->env = child_environment(options);
    plan->argv.push_back(const_cast<char *>(options.argv0.c_str()));
    for (const auto &a : args)
        plan->argv.push_back(const_cast<char *>(a.c_str()));
    plan->argv.push_back(nullptr);
    // Pointers are taken only now that env is complete; growing the vector could move its strings.
    for (auto &e : plan->env)
        plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);
}

// Runs between fork and execve and does not return. A failed preparation exits with 125, a failed
// change of group or user with 126, a failed execve with 127.
[[noreturn]] static void exec_child(exec_plan &plan, const run_options &options, int in_fd,
                                    int out_fd, int err_fd)
{
    dup2(in_fd, 0);
    if (options.close_stdout)
        close(1);
    else if (!options.stdout_path.empty()) {
        int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    } else
        dup2(out_fd, 1);
    // Has to follow the set-up of descriptor 1, since it may copy whatever that now is.
    dup2(options.stderr_to_stdout ? 1 : err_fd, 2);
    // Also closes the original pipe ends. A copy left open in the program could keep a reader from
    // ever seeing the end of the data.
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    // The program meets the signals that end a run as a shell would give
    // them, whatever the test runner did with them.
    sigset_t none;
    // A blocked or ignored signal would stay so across execve, hence the empty mask and the
    // default actions.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        signal(sig, SIG_DFL);
    umask(options.umask);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(125);
    if (options.address_space_limit) {
        struct rlimit rl = {static_cast<rlim_t>(options.address_space_limit),
                            static_cast<rlim_t>(options.address_space_limit)};
        setrlimit(RLIMIT_AS, &rl);
    }
    // Runs while the child still has the privileges of the test process, so that it may mount or
    // unshare before the user changes.
    if (options.before_exec && !options.before_exec())
        _exit(125);
    if (options.as_group || options.as_user) {
        // A user without a group gets nobody's group instead of keeping that of the test process.
        // Groups change before the user, while that is still allowed.
        gid_t gid = options.as_group.value_or(nobody_gid);
        setgroups(0, nullptr);
        if (setgid(gid) != 0)
            _exit(126);
    }
    if (options.as_user && setuid(*options.as_user) != 0)
        _exit(126);

    // No search of PATH takes place, so program has to be a path already.
    execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    _exit(127);
}

// Starts the program and waits for its end. A signal that killed it is reported as 128 plus its
// number, as a shell does.
run_result run(const std::vector<std::string> &args, const run_options &options)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    exec_plan plan;
    make_exec_plan(args, options, &plan);
    pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        exec_child(plan, options, in[0], out[1], err[1]);
    }
    // The parent gives up its copies of the child's ends; with a write end still open here,
    // reading would never meet the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.stdin_data.empty()) {
        ssize_t ignored = write(in[1], options.stdin_data.data(), options.stdin_data.size());
        (void)ignored;
    }
    // Gives the program the end of its input, also when there was no data.
    close(in[1]);
    // The child may not have reached execve yet, so a hook has to wait for a sign of the program
    // if it needs it running. Output is not read until the hook returns and waits in the pipes.
    if (options.while_running)
        options.while_running(pid);

    run_result result;
    // Both pipes are watched together: reading one to its end first could block for good while the
    // program waits on the other, full one.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                sinks[i]->append(buf, n);
            else {
                close(fds[i].fd);
                // poll skips a negative descriptor. The loop ends when both streams have ended,
                // which includes copies held by processes the program started.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace testing_support
