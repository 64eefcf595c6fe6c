/*
 * Exercises a record that remembers the working directory, and the walk over operands built on it.
 * The record starts as WD_INITIAL, takes a descriptor of the current directory at the first real
 * change (WD_FD), is WD_FD_POST_CHDIR while away, returns to WD_FD on a restore and ends as
 * WD_FINAL. If no descriptor is to be had it keeps the error in WD_ERROR; if the start cannot be
 * read, the walk forks children that move in its place. These cases move the test process itself,
 * so what a relative name means depends on the step before.
 */
#include "savewd.h"

#include "dirmode.h"
#include "error.h"
#include "mkdir-p.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::exists;
using testing_support::make_dir;
using testing_support::mode_of;
using testing_support::nobody_gid;
using testing_support::nobody_uid;
using testing_support::read_file;
using testing_support::running_as_root;
using testing_support::scratch_dir;
using testing_support::write_file;

using testing_support::in_scratch;

std::string cwd()
{
    return testing_support::current_dir();
}

// Counts the entries of /proc/self/fd, leaving out "." and "..". Callers compare a count from
// before with one from after to find leaked descriptors.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

TEST(savewd, saves_lazily_and_comes_back)
{
    in_scratch here;
    std::string top = cwd();
    make_dir("sub");
    savewd wd;
    savewd_init(&wd);
    EXPECT_EQ(wd.state, WD_INITIAL);
    EXPECT_EQ(savewd_restore(&wd, 0), 0) << "nothing to restore yet";

    // The save happens before the change, which then fails.
    errno = 0;
    EXPECT_EQ(savewd_chdir(&wd, "missing", 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(wd.state, WD_FD);
    // Kept so that later steps can show that the same descriptor is reused and, at the end,
    // closed.
    int saved = wd.val.fd;
    EXPECT_GE(saved, 3);
    EXPECT_TRUE(fcntl(saved, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(savewd_chdir(&wd, "sub", 0, nullptr), 0);
    EXPECT_EQ(wd.state, WD_FD_POST_CHDIR);
    EXPECT_EQ(wd.val.fd, saved);
    EXPECT_EQ(cwd(), top + "/sub");

    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    EXPECT_EQ(wd.state, WD_FD);
    EXPECT_EQ(cwd(), top);
    EXPECT_EQ(savewd_errno(&wd), 0);

    EXPECT_EQ(savewd_chdir(&wd, "sub", 0, nullptr), 0);
    EXPECT_EQ(wd.val.fd, saved) << "saved only once";
    savewd_finish(&wd);
    EXPECT_EQ(wd.state, WD_FINAL);
    EXPECT_FALSE(is_open(saved));
    EXPECT_EQ(cwd(), top + "/sub") << "finishing does not move";
}

TEST(savewd, open_options)
{
    in_scratch here;
    std::string top = cwd();
    make_dir("sub");
    ASSERT_EQ(symlink("sub", "link"), 0);
    struct stat sub;
    ASSERT_EQ(stat("sub", &sub), 0);

    struct row {
        const char *dir;
        int options;
        int result, state;
        // Whether open_result[0] receives a descriptor. It then belongs to the caller, who must
        // close it, even when the working directory did not change.
        bool descriptor;
        const char *cwd_after;
    };
    const row rows[] = {
        // Only the descriptor is wanted: no change, no saving.
        {"sub", WDCHDIR_SKIP_IF_OPEN, 0, WD_INITIAL, true, ""},
        {"link", WDCHDIR_SKIP_IF_OPEN, 0, WD_INITIAL, true, ""},
        {"sub", 0, 0, WD_FD_POST_CHDIR, true, "/sub"},
        {"sub", WDCHDIR_NOFOLLOW, 0, WD_FD_POST_CHDIR, true, "/sub"},
        // A refused open fails before anything is saved.
        {"link", WDCHDIR_NOFOLLOW, -1, WD_INITIAL, false, ""},
        {"missing", WDCHDIR_SKIP_IF_OPEN, -1, WD_INITIAL, false, ""},
    };
    for (const row &r : rows) {
        savewd wd;
        savewd_init(&wd);
        // The value -7 is neither a descriptor nor the -1 of a failed open, so a first slot left
        // untouched fails whichever check the row leads to.
        int open_result[2] = {-7, -7};
        EXPECT_EQ(savewd_chdir(&wd, r.dir, r.options, open_result), r.result) << r.dir;
        EXPECT_EQ(wd.state, r.state) << r.dir;
        EXPECT_EQ(cwd(), top + r.cwd_after) << r.dir;
        if (r.descriptor) {
            ASSERT_GE(open_result[0], 3) << r.dir;
            struct stat st;
            ASSERT_EQ(fstat(open_result[0], &st), 0);
            EXPECT_EQ(st.st_ino, sub.st_ino);
            close(open_result[0]);
        } else {
            EXPECT_EQ(open_result[0], -1) << r.dir;
            EXPECT_NE(open_result[1], 0) << r.dir;
        }
        // Brings the rows that moved back to the top and does nothing for the others, so the next
        // row's relative names resolve again.
        EXPECT_EQ(savewd_restore(&wd, 0), 0);
        savewd_finish(&wd);
        EXPECT_EQ(cwd(), top);
    }
}

// The change of directory goes through a descriptor of the directory (a
// change by name would follow any symbolic link on the way): with none to
// spare it fails as well.
TEST(savewd, lost_way_back_is_reported_and_the_change_needs_a_descriptor_too)
{
    in_scratch here;
    std::string top = cwd();
    make_dir("sub");
    // dup gives the lowest free number. Used as the limit, it leaves no number to hand out: if 5
    // is the lowest free one, a limit of 5 allows 0 to 4, and those are taken.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    struct rlimit tight = old_limit;
    // The hard limit stays as it was, so the soft one can be raised again without privilege.
    tight.rlim_cur = lowest_free;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    savewd wd;
    savewd_init(&wd);
    int result = savewd_chdir(&wd, "sub", 0, nullptr);
    std::string where = cwd();
    // The limit goes back before anything is judged, so a failed check does not leave later tests
    // without descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_limit), 0);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(where, top);
    // The failed save is remembered in the record as well as returned: savewd_restore reports the
    // same EMFILE later, and savewd_finish clears it.
    EXPECT_EQ(wd.state, WD_ERROR);
    EXPECT_EQ(savewd_errno(&wd), EMFILE);
    errno = 0;
    EXPECT_EQ(savewd_restore(&wd, 0), -1);
    EXPECT_EQ(errno, EMFILE);
    savewd_finish(&wd);
    EXPECT_EQ(savewd_errno(&wd), 0);
}

TEST(savewd, broken_invariants_abort)
{
    struct row {
        const char *what;
        void (*misuse)();
        // A regular expression: the dots stand for the quote marks around the asserted text, which
        // C libraries write differently.
        const char *message;
    };
    const row rows[] = {
        {"finishing twice",
         [] {
             savewd wd;
             savewd_init(&wd);
             savewd_finish(&wd);
             savewd_finish(&wd);
         },
         "Assertion .false. failed"},
        {"restoring after finishing",
         [] {
             savewd wd;
             savewd_init(&wd);
             savewd_finish(&wd);
             savewd_restore(&wd, 0);
         },
         "Assertion .false. failed"},
        {"an unknown state",
         [] {
             savewd wd;
             wd.state = 17;
             (void)savewd_chdir(&wd, ".", 0, nullptr);  // never returns
         },
         "Assertion .false. failed"},
        {"a change of directory while a child works",
         [] {
             savewd wd;
             wd.state = WD_FORKING;
             // While forking, val.child is positive in a parent whose child works, 0 in the child
             // itself and negative when there is none. A positive value therefore breaks the rule
             // that just the child may change directory.
             wd.val.child = getpid();
             (void)savewd_chdir(&wd, ".", 0, nullptr);  // never returns
         },
         "Assertion .wd->val.child == 0. failed"},
        {"finishing while a child works",
         [] {
             savewd wd;
             wd.state = WD_FORKING;
             wd.val.child = getpid();
             savewd_finish(&wd);
         },
         "Assertion .wd->val.child < 0. failed"},
        {"waiting for a child that is not there",
         [] {
             savewd wd;
             wd.state = WD_FORKING;
             // A process is not its own child, so the wait fails at once with ECHILD, while an
             // interrupted call is the one failure the wait accepts.
             wd.val.child = getpid();
             savewd_restore(&wd, 0);
         },
         "Assertion .errno == EINTR. failed"},
    };
    // Each misuse runs in a process of its own, so the abort ends that process and the loop goes
    // on.
    for (const row &r : rows)
        EXPECT_DEATH(r.misuse(), r.message) << r.what;
}

// Records how each operand is reached and enters it, as a directory walk would.
struct visit {
    std::string file;
    int state;
    std::string cwd;
    bool operator==(const visit &) const = default;
};

// seen is filled in by record_visit, while status is set beforehand and tells it what to return.
// An operand without an entry in status counts as 0.
struct visits {
    std::vector<visit> seen;
    std::map<std::string, int> status;
};

int record_visit(char *file, savewd *wd, void *options)
{
    auto *v = static_cast<visits *>(options);
    // Noted before this operand's own change of directory, so state and cwd show what the walk did
    // between the previous operand and this one.
    v->seen.push_back({file, wd->state, cwd()});
    EXPECT_EQ(savewd_chdir(wd, file, 0, nullptr), 0) << file;
    return v->status[file];
}

TEST(savewd_process_files, restores_only_in_front_of_relative_operands)
{
    in_scratch here;
    std::string top = cwd();
    for (const char *d : {"r1", "r2", "r3", "a1", "a2"})
        make_dir(d);
    std::string a1 = top + "/a1", a2 = top + "/a2";

    struct row {
        std::vector<std::string> files;
        std::vector<visit> seen;
        // The statuses are merged into the largest: in the last row 1, 3 and 2 give 3, although
        // the last operand returned 2.
        std::map<std::string, int> status;
        int result;
    };
    // Take r1, a1, r2. r1 is met at the top with nothing saved. a1 is absolute, so it is met while
    // still inside r1. r2 is relative and needs the way back, and being the last such operand it
    // is met with the record already finished.
    const row rows[] = {
        {{"r1", "r2"}, {{"r1", WD_INITIAL, top}, {"r2", WD_FINAL, top}}, {}, 0},
        {{"r1", a1, "r2"},
         {{"r1", WD_INITIAL, top}, {a1, WD_FD_POST_CHDIR, top + "/r1"}, {"r2", WD_FINAL, top}},
         {},
         0},
        // No relative operand: the saver is never used before it is finished.
        {{a1, a2}, {{a1, WD_FINAL, top}, {a2, WD_FINAL, a1}}, {}, 0},
        {{"r1", "r2", a2}, {{"r1", WD_INITIAL, top}, {"r2", WD_FINAL, top}, {a2, WD_FINAL, top + "/r2"}},
         {},
         0},
        {{"r1", "r2", "r3"},
         {{"r1", WD_INITIAL, top}, {"r2", WD_FD, top}, {"r3", WD_FINAL, top}},
         {{"r1", 1}, {"r2", 3}, {"r3", 2}},
         3},
    };
    for (const row &r : rows) {
        // A walk ends inside its last operand, since finishing does not move back, so the next row
        // must be taken to the top first.
        ASSERT_EQ(chdir(top.c_str()), 0);
        std::vector<std::string> names = r.files;
        std::vector<char *> argv;
        for (std::string &n : names)
            argv.push_back(n.data());
        visits v;
        v.status = r.status;
        int before = open_descriptors();
        EXPECT_EQ(savewd_process_files(static_cast<int>(argv.size()), argv.data(), record_visit, &v),
                  r.result);
        EXPECT_EQ(v.seen, r.seen) << r.files.front();
        EXPECT_EQ(open_descriptors(), before);
    }
}

// The ancestor callback of a directory walk, as the front end has it.
int make_ancestor(const char *, const char *component, void *)
{
    // The component is made relative to wherever the walk stands at that moment, which is why
    // making a nested operand involves changing directory.
    return mkdir(component, 0755);
}

// One line per operand: the pid of the process that did it, and the operand.
struct operand_log {
    std::string path;
};

// 0 when the directory was made, 2 when not, 99 when the walk misbehaved
// (seen from inside a child, whose status is all that reaches the test).
int make_operand(char *file, savewd *wd, void *options)
{
    auto *log = static_cast<operand_log *>(options);
    bool problem = false;
    bool ok =
        make_directory(file, wd, {.mode = 0755, .mode_bits = 0777, .make_ancestor = make_ancestor});
    // A process that has handed the operand to a child is delegating and skips this part, so the
    // log gets one line per operand, from the process that did the work.
    if (!savewd_delegating(wd)) {
        // Every earlier child must be gone by now: one child at a time.
        std::string earlier = read_file(log->path);
        for (size_t at = 0; at < earlier.size();) {
            size_t end = earlier.find('\n', at);
            pid_t pid = std::stoi(earlier.substr(at, end - at));
            // Signal 0 just asks whether the process exists, and one that has ended but was not
            // waited for still does. The process itself and its parent are exempt: the walk's own
            // process logs several operands and is the parent of the children it forks.
            if (pid != getpid() && pid != getppid() && !(kill(pid, 0) == -1 && errno == ESRCH))
                problem = true;
            at = end + 1;
        }
        // Several processes write to this log in turn, so each appends. The path is absolute
        // because the working directory may have changed by now.
        int fd = open(log->path.c_str(), O_WRONLY | O_APPEND);
        std::string line = std::to_string(getpid()) + " " + file + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            problem = true;
        close(fd);
    }
    // 99 is larger than the other two values, so it survives the merging of statuses and reaches
    // the test.
    return problem ? 99 : ok ? 0 : 2;
}

// Runs (as nobody when started as root) inside a directory it may enter but
// not read; answers what went wrong, or nothing.
std::string work_in_unreadable_directory(const std::string &top, char **files, int n_files,
                                         int *status)
{
    // The user comes last: once setuid has given up root, the groups could no longer be changed.
    if (running_as_root()
        && (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0))
        return "cannot become nobody";
    if (chdir((top + "/w").c_str()) != 0)
        return "cannot enter w";
    // Confirms the premise of the test. Were the directory readable, a descriptor could be saved
    // and no child would be needed.
    if (open(".", O_RDONLY | O_DIRECTORY) != -1 || errno != EACCES)
        return "w can be read";
    operand_log log{top + "/log"};
    int before = open_descriptors();
    *status = savewd_process_files(n_files, files, make_operand, &log);
    if (open_descriptors() != before)
        return "descriptors leaked; ";
    return "";
}

TEST(savewd_process_files, forks_a_child_per_operand_when_the_start_cannot_be_read)
{
    // Root reads any directory, so as root the work is done as nobody.
    in_scratch here;
    std::string top = cwd();
    make_dir("w");
    for (const char *d : {"w/d1", "w/d2", "w/d3", "w/d4"}) {
        make_dir(d, 0700);
        if (running_as_root()) {
            ASSERT_EQ(chown(d, nobody_uid, nobody_gid), 0);
        }
    }
    // Lacks write permission, so making x inside it fails, giving the walk one failed operand
    // between good ones.
    make_dir("w/bad", 0555);
    // Done after the subdirectories are made, because without write permission an ordinary user
    // could add none. Search permission alone still lets the walk enter and reach them.
    ASSERT_EQ(chmod("w", 0111), 0);
    // Writable by all, since the process that appends to it may be running as nobody.
    write_file("log", "", 0666);

    // The walk writes into the names while it works on them.
    char d1[] = "d1/x/y", d4[] = "d4", bad[] = "bad/x", d2[] = "d2/x/y", d3[] = "d3/z";
    char *files[] = {d1, d4, bad, d2, d3};
    int n_files = sizeof files / sizeof files[0];

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    int err = open("err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    // The work needs a process of its own: becoming nobody, moving into w and redirecting standard
    // error must not affect the test runner.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        set_program_name("deploy");
        dup2(err, STDERR_FILENO);
        int status = -1;
        std::string problems = work_in_unreadable_directory(top, files, n_files, &status);
        problems += "status " + std::to_string(status);
        (void)!write(report[1], problems.data(), problems.size());
        // Leaves without the exit handlers and buffered output inherited from the test runner.
        _exit(0);
    }
    // The parent's copy of the writing end has to go, or the read loop below would never see end
    // of file.
    close(report[1]);
    close(err);
    std::string problems;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0)
        problems.append(buf, n);
    close(report[0]);
    int wstatus;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << WTERMSIG(wstatus) << ": " << read_file("err");

    // The failed operand's status, merged with the others' zeros.
    EXPECT_EQ(problems, "status 2");
    EXPECT_EQ(read_file("err"), "deploy: cannot create directory 'bad/x': Permission denied\n");
    for (const char *d : {"w/d1/x/y", "w/d2/x/y", "w/d3/z"})
        EXPECT_TRUE(exists(d)) << d;
    EXPECT_FALSE(exists("w/bad/x"));
    // d4 was made with mode 0700, so an existing directory is also given the requested mode.
    EXPECT_EQ(mode_of("w/d4"), 0755u);

    // d1/x/y and d2/x/y each in a child of their own; d4 and bad/x, whose
    // directories are there, need no change of directory, and d3/z is the
    // last relative operand.
    std::string log = read_file("log");
    std::vector<std::pair<pid_t, std::string>> lines;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string line = log.substr(at, end - at);
        size_t space = line.find(' ');
        lines.emplace_back(std::stoi(line.substr(0, space)), line.substr(space + 1));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 5u) << log;
    // d4 was done without a move, so its pid is that of the process running the walk, and the
    // other lines are measured against it.
    pid_t worker = lines[1].first;
    EXPECT_EQ(lines[4].first, worker) << log;
    EXPECT_EQ(lines[2].first, worker) << log;
    EXPECT_NE(lines[0].first, worker);
    EXPECT_NE(lines[3].first, worker);
    EXPECT_NE(lines[0].first, lines[3].first);
    // The lines come in operand order, although three processes wrote them. The walk altered its
    // names in the forked process, so the parent's copies still hold the full text.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(lines[i].second, files[i]);
}

}  // namespace
}  // namespace fieldkit
