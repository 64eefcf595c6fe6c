#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <clocale>
#include <cstddef>
#include <ftw.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace testing_support {

scratch_dir::scratch_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/deploy-test-XXXXXX";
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

static int make_removable(const char *name, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D || type == FTW_DNR)
        chmod(name, (st->st_mode & 07777) | 0700);
    return 0;
}

static int remove_entry(const char *name, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP)
        rmdir(name);
    else
        unlink(name);
    return 0;
}

void remove_tree(const std::string &path)
{
    if (path.empty())
        return;
    nftw(path.c_str(), make_removable, 64, FTW_PHYS);
    nftw(path.c_str(), remove_entry, 64, FTW_PHYS | FTW_DEPTH);
}

void write_file(const std::string &name, const std::string &content, mode_t mode)
{
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    fchmod(fd, mode);
    close(fd);
}

std::string descriptor_numbers_as_n(std::string text)
{
    for (size_t at = 0; (at = text.find("/fd/", at)) != std::string::npos; at += 4) {
        size_t digits = at + 4;
        size_t end = text.find_first_not_of("0123456789", digits);
        if (end == std::string::npos)
            end = text.size();
        if (end > digits)
            text.replace(digits, end - digits, "N");
    }
    return text;
}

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

bool exists(const std::string &name)
{
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

struct stat lstat_of(const std::string &name)
{
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << name << ": " << strerror(errno);
    return st;
}

mode_t mode_of(const std::string &name)
{
    return lstat_of(name).st_mode & 07777;
}

void make_dir(const std::string &name, mode_t mode)
{
    ASSERT_EQ(mkdir(name.c_str(), mode), 0) << name << ": " << strerror(errno);
    chmod(name.c_str(), mode);
}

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

bool probe_mount()
{
    if (!running_as_root())
        return false;
    scratch_dir dir;
    tmpfs_mount m(dir.path, "16k");
    return m.mounted;
}

bool probe_seccomp()
{
    // Any harmless call will do; the filter dies with the child.
    return run_in_child([] {
               if (!install_syscall_failure({__NR_getppid, EPERM}) || getppid() != -1)
                   _exit(1);
           })
           == 0;
}

bool probe_locale(const char *name)
{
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

bool probe_acls()
{
    scratch_dir dir;
    return getxattr(dir.path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0
           || errno == ENODATA;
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
    o.before_exec = [] {
        return enter_private_mount_namespace() && umount2("/proc", MNT_DETACH) == 0;
    };
    run_result r = run({"--version"}, o);
    return r.status == 0 && r.err.empty();
}

bool probe(prerequisite what)
{
    switch (what) {
    case prerequisite::root: return running_as_root();
    case prerequisite::mount: return probe_mount();
    case prerequisite::seccomp: return probe_seccomp();
    case prerequisite::dev_full: return probe_dev_full();
    case prerequisite::getfacl: return access("/usr/bin/getfacl", X_OK) == 0;
    case prerequisite::setpriv: return !find_program("setpriv").empty();
    case prerequisite::strace: return !find_program("strace").empty();
    case prerequisite::utf8_locale: return probe_locale("C.UTF-8");
    case prerequisite::gb18030_locale: return probe_locale("zh_CN.GB18030");
    case prerequisite::acls: return probe_acls();
    case prerequisite::mount_namespace: return probe_mount_namespace();
    case prerequisite::runs_without_proc: return probe_runs_without_proc();
    }
    return false;
}

}  // namespace

bool have(prerequisite what)
{
    static std::map<prerequisite, bool> known;
    auto it = known.find(what);
    if (it == known.end())
        it = known.emplace(what, probe(what)).first;
    return it->second;
}

const char *skip_message(prerequisite what)
{
    switch (what) {
    case prerequisite::root: return "needs root";
    case prerequisite::mount: return "needs permission to mount a tmpfs (root)";
    case prerequisite::seccomp: return "needs seccomp filters";
    case prerequisite::dev_full: return "needs /dev/full";
    case prerequisite::getfacl: return "needs /usr/bin/getfacl";
    case prerequisite::setpriv: return "needs setpriv (util-linux)";
    case prerequisite::strace: return "needs strace";
    case prerequisite::utf8_locale: return "needs the C.UTF-8 locale";
    case prerequisite::gb18030_locale: return "needs the zh_CN.GB18030 locale";
    case prerequisite::acls: return "needs a file system with ACLs for scratch directories";
    case prerequisite::mount_namespace: return "needs a private mount namespace (root)";
    case prerequisite::runs_without_proc:
        return "needs a program that runs without /proc (a sanitized one does not) and a "
               "private mount namespace (root)";
    }
    return "needs something this machine lacks";
}

bool enter_private_mount_namespace()
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

tmpfs_mount::tmpfs_mount(const std::string &where, const char *size) : path(where)
{
    if (running_as_root())
        mounted = mount("deploy-test", path.c_str(), "tmpfs", 0,
                        (std::string("size=") + size).c_str())
                  == 0;
}

tmpfs_mount::~tmpfs_mount()
{
    if (mounted)
        umount2(path.c_str(), MNT_DETACH);
}

bool install_syscall_failure(const syscall_failure &failure)
{
    const bool by_arg = failure.arg >= 0;
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(failure.nr), 0,
                 static_cast<unsigned char>(by_arg ? 3 : 1)),
    };
    if (by_arg) {
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                  static_cast<unsigned>(offsetof(seccomp_data, args)
                                                        + 8 * failure.arg)));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, failure.value, 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K,
                              SECCOMP_RET_ERRNO | static_cast<unsigned>(failure.err)));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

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
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

in_scratch::in_scratch() : home(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    EXPECT_EQ(chdir(scratch.path.c_str()), 0);
}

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

int run_in_child(const std::function<void()> &body)
{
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

run_options traced_by_strace(run_options o)
{
    o.program = find_program("strace");
    o.argv0 = "strace";
    o.traced = true;
    return o;
}

static std::vector<std::string> child_environment(const run_options &options)
{
    std::map<std::string, std::string> env;
    const char *path = getenv("PATH");
    env["PATH"] = path ? path : "/usr/bin:/bin";
    env["HOME"] = "/nonexistent";
    env["LC_ALL"] = "C";
    // A sanitizer build reads its settings from these; without them a
    // report would not end the child the way the test run asked for.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = getenv(name))
            env[name] = value;
    for (const auto &[k, v] : options.env)
        env[k] = v;
    if (options.traced) {
        std::string &asan = env["ASAN_OPTIONS"];
        asan += asan.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    }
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

[[noreturn]] static void exec_child(const std::vector<std::string> &args,
                                    const run_options &options, int in_fd, int out_fd,
                                    int err_fd)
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
    dup2(err_fd, 2);
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    umask(options.umask);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(125);
    if (options.address_space_limit) {
        struct rlimit rl = {static_cast<rlim_t>(options.address_space_limit),
                            static_cast<rlim_t>(options.address_space_limit)};
        setrlimit(RLIMIT_AS, &rl);
    }
    if (options.before_exec && !options.before_exec())
        _exit(125);
    if (options.as_group || options.as_user) {
        gid_t gid = options.as_group.value_or(nobody_gid);
        setgroups(0, nullptr);
        if (setgid(gid) != 0)
            _exit(126);
    }
    if (options.as_user && setuid(*options.as_user) != 0)
        _exit(126);

    std::vector<std::string> env = child_environment(options);
    std::vector<char *> argv, envp;
    argv.push_back(const_cast<char *>(options.argv0.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = options.program.empty() ? deploy_program() : options.program;
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

run_result run(const std::vector<std::string> &args, const run_options &options)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        exec_child(args, options, in[0], out[1], err[1]);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!options.stdin_data.empty()) {
        ssize_t ignored = write(in[1], options.stdin_data.data(), options.stdin_data.size());
        (void)ignored;
    }
    close(in[1]);

    run_result result;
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
