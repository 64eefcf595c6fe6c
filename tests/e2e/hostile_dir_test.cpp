// Placing as root into a directory that another user may write.  A racer
// running as user nobody swaps names in that directory in a loop while the
// program runs: the placed file for a symbolic link to a file only root may
// touch, or a directory that -D has just made for a link to a directory only
// root may touch.  Whatever the interleaving, the root-only file and
// directory keep their content, mode and owner, nothing appears inside them,
// and a run that lost the race exits with status 1 and names the destination.
// Bounded in rounds and in time.  The racer must really have run as nobody in
// every round and changed the directory while the program ran in some: a race
// that was never contested proves nothing.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iostream>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int max_rounds = 200;
constexpr auto time_bound = std::chrono::seconds(20);
const std::string secret_content = "root only\n";

static_assert(std::atomic<long>::is_always_lock_free, "a counter shared by processes");

// Whether NAME is there, of TYPE.
bool is_a(mode_t type, const std::string &name)
{
    struct stat sb;
    return lstat(name.c_str(), &sb) == 0 && (sb.st_mode & S_IFMT) == type;
}

// What the racer and the test share.
struct race_state {
    std::atomic<long> ready{0};  // the racer runs as nobody and has swapped once
    std::atomic<long> swaps{0};
};

// Runs SWAP in a loop in a child process running as nobody, until stopped.
// SWAP answers whether it undid the program's work: what the program made or
// removed under the name it races for, the racer's link now stands there.
struct racer {
    pid_t pid = -1;
    race_state *state = nullptr;
    explicit racer(const std::function<bool(long)> &swap)
    {
        void *shared =
            mmap(nullptr, sizeof *state, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        state = new (shared) race_state;
        pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0
                || setuid(nobody_uid) != 0)
                _exit(126);
            for (long i = 0;; i++) {
                if (swap(i) && state->ready)
                    ++state->swaps;
                state->ready = 1;
            }
        }
        // The first swap may only prepare the name, before the program runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid > 0 && !state->ready && ended().empty()
               && std::chrono::steady_clock::now() < deadline)
            usleep(100);
    }
    ~racer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (state)
            munmap(state, sizeof *state);
    }
    racer(const racer &) = delete;
    racer &operator=(const racer &) = delete;

    long swaps_made() const { return state ? state->swaps.load() : 0; }
    // Empty while the racer runs; else how it ended, once it is waited for.
    std::string ended()
    {
        if (pid <= 0)
            return status;
        int wstatus = 0;
        if (waitpid(pid, &wstatus, WNOHANG) == 0)
            return "";
        pid = -1;
        status = WIFEXITED(wstatus) ? "exited with status " + std::to_string(WEXITSTATUS(wstatus))
                                    : "was killed by signal " + std::to_string(WTERMSIG(wstatus));
        return status;
    }

private:
    std::string status = "never started";
};

struct hostile_dir : program_test {
    std::string pub, secret;

    void SetUp() override
    {
        SKIP_UNLESS(prerequisite::nobody);
        // The racer must reach the shared directory.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        pub = dir / "pub";
        secret = dir / "secret";
        make_dir(pub, 0777);
        make_dir(secret, 0700);
        make_dir(secret + "/b", 0700);
        make_dir(secret + "/b/c", 0700);
        for (const char *f : {"/file", "/b/c/file"})
            write_file(secret + f, secret_content, 0600);
        write_file(dir / "src", "placed\n", 0644);
        ASSERT_EQ(run_in_child([&] {
                      if (setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0
                          || access(pub.c_str(), W_OK | X_OK) != 0)
                          _exit(1);
                  }),
                  0)
            << "user nobody cannot reach the shared directory";
    }

    // The root-only tree exactly as SetUp made it.
    void expect_secret_untouched()
    {
        EXPECT_EQ(list_dir(secret), (std::vector<std::string>{"b", "file"}));
        EXPECT_EQ(list_dir(secret + "/b"), (std::vector<std::string>{"c"}));
        EXPECT_EQ(list_dir(secret + "/b/c"), (std::vector<std::string>{"file"}));
        for (const char *d : {"", "/b", "/b/c"}) {
            struct stat sb = lstat_of(secret + d);
            EXPECT_EQ(sb.st_mode, S_IFDIR | 0700) << d;
            EXPECT_EQ(sb.st_uid, 0u) << d;
            EXPECT_EQ(sb.st_gid, 0u) << d;
        }
        for (const char *f : {"/file", "/b/c/file"}) {
            struct stat sb = lstat_of(secret + f);
            EXPECT_EQ(sb.st_mode, S_IFREG | 0600) << f;
            EXPECT_EQ(sb.st_uid, 0u) << f;
            EXPECT_EQ(sb.st_gid, 0u) << f;
            EXPECT_EQ(sb.st_nlink, 1u) << f;
            EXPECT_EQ(read_file(secret + f), secret_content) << f;
        }
    }

    // Closed to the racer before it is emptied, so that nothing it renames
    // meanwhile sends the removal elsewhere.
    void clear_pub()
    {
        ASSERT_EQ(chmod(pub.c_str(), 0700), 0);
        remove_tree(pub);
        make_dir(pub, 0777);
    }

    // Runs ARGS round after round against the racer SWAP; BEFORE prepares
    // each round.  A run that fails must name DEST.
    void race(const std::vector<std::string> &args, const std::string &dest,
              const std::function<bool(long)> &swap, const std::function<void()> &before = {})
    {
        auto start = std::chrono::steady_clock::now();
        int rounds = 0, lost = 0, contested = 0;
        for (; rounds < max_rounds && std::chrono::steady_clock::now() - start < time_bound;
             rounds++) {
            SCOPED_TRACE(rounds);
            if (before)
                before();
            // A racer of its own for each round, gone before the next round
            // is prepared: a swap it was still making could otherwise land
            // in the next round's fresh directory before the program starts.
            racer r(swap);
            const long swaps_before = r.swaps_made();
            run_result res = deploy(args);
            if (r.swaps_made() > swaps_before)
                contested++;
            EXPECT_EQ(r.ended(), "") << "the racer did not run as nobody";
            EXPECT_TRUE(res.status == 0 || res.status == 1) << res.status << res.err;
            if (res.status != 0) {
                lost++;
                // -D names a directory it could not make unquoted.
                EXPECT_NE(res.err.find(dest), std::string::npos) << res.err;
            }
            expect_secret_untouched();
            if (HasFailure())
                break;
        }
        std::cout << "hostile directory: " << rounds << " rounds, " << contested << " contested, "
                  << lost << " runs lost the race and said so\n";
        EXPECT_GT(contested, 0) << "the racer never undid the program's work while it ran";
    }

    // The racer's swap of NAME (in pub) for a symbolic link to TARGET.  Once
    // its link stands there, only the program takes it away: a swap counts
    // when no link stood there before and one stands there after.
    std::function<bool(long)> link_swap(const std::string &name, const std::string &target)
    {
        return [=, this](long i) {
            const std::string tmp = pub + "/.l" + std::to_string(i % 4), at = pub + "/" + name;
            unlink(tmp.c_str());
            if (symlink(target.c_str(), tmp.c_str()) != 0)
                return false;
            const bool undone = !is_a(S_IFLNK, at);
            return rename(tmp.c_str(), at.c_str()) == 0 && undone && is_a(S_IFLNK, at);
        };
    }
};

TEST_F(hostile_dir, the_placed_file_swapped_for_a_link_keeps_root_files_untouched)
{
    // -T: the destination is a file to replace, whatever stands there; a
    // last operand that might be a target directory would not be followed
    // through the racer's link at all (the planted-link tests show that).
    const std::vector<std::vector<std::string>> cases = {
        {"-m", "4755", "-T", "src", "pub/x"},
        {"-m", "644", "-o", "nobody", "-T", "src", "pub/x"},
        {"--backup=numbered", "-m", "4755", "-T", "src", "pub/x"},
        {"-C", "-m", "644", "-T", "src", "pub/x"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        clear_pub();
        race(args, "pub/x", link_swap("x", secret + "/file"), [&] {
            // -C compares against a file that already holds the copy.
            // Made without following whatever the racer put there.
            if (args[0] == "-C") {
                unlink((pub + "/x").c_str());
                int fd = open((pub + "/x").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                              0644);
                if (fd >= 0) {
                    EXPECT_EQ(write(fd, "placed\n", 7), 7);
                    EXPECT_EQ(fchmod(fd, 0644), 0);
                    close(fd);
                }
            }
        });
        if (HasFailure())
            return;
    }
}

TEST_F(hostile_dir, a_just_made_directory_swapped_for_a_link_is_never_followed)
{
    const std::string dest = "pub/a/b/c/file";
    // The racer moves the directory that -D made away and links the
    // root-only directory in its place.
    auto swap = [this](long i) {
        const std::string a = pub + "/a", away = pub + "/.d" + std::to_string(i);
        return is_a(S_IFDIR, a) && rename(a.c_str(), away.c_str()) == 0
               && symlink(secret.c_str(), a.c_str()) == 0 && is_a(S_IFLNK, a);
    };
    race({"-D", "--backup=numbered", "-m", "4755", "-o", "nobody", "src", dest}, dest, swap,
         [this] { clear_pub(); });
}

// -d makes the last directory, then gives it its owner and mode.  Between
// the two, with the run held up in mkdir by strace, the racer moves the
// directory that holds it away and links the root-only directory in its
// place: the owner and mode still go to the directory that was made, in the
// directory that was moved, never to the one the link leads to.
TEST_F(hostile_dir, a_parent_swapped_after_the_mkdir_of_d_redirects_nothing)
{
    SKIP_UNLESS(prerequisite::strace);
    auto swap = [this](long) {
        std::string a = pub + "/a";
        struct stat sb;
        if (lstat((a + "/b").c_str(), &sb) != 0 || lstat(a.c_str(), &sb) != 0
            || !S_ISDIR(sb.st_mode))
            return false;
        return rename(a.c_str(), (pub + "/away").c_str()) == 0
               && symlink(secret.c_str(), a.c_str()) == 0;
    };
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        clear_pub();
        make_dir(pub + "/a", 0755);
        racer r(swap);
        run_result res = run({"-f", "-qq", "-e", "trace=mkdir,mkdirat", "-e",
                              "inject=mkdir,mkdirat:delay_exit=200000", "-o", "/dev/null",
                              deploy_program(), "-d", "-o", "nobody", "-m", "777", "pub/a/b"},
                             traced_by_strace(in_dir));
        EXPECT_EQ(res.status, 0) << res.err;
        expect_secret_untouched();
        struct stat sb = lstat_of(pub + "/away/b");
        EXPECT_EQ(sb.st_mode, S_IFDIR | 0777);
        EXPECT_EQ(sb.st_uid, nobody_uid);
        if (HasFailure())
            break;
    }
}

}  // namespace
