// deploy -s as root into a directory another user may write, with that user
// swapping a file of its own in for the destination as fast as it can.  The
// strip program rewrites the file under a new inode, as real ones do.  In
// every round nothing of the racer's may become root's or set-ID; a set-ID
// root file there is the stripped copy of the source; a run that lost the
// race exits with status 1 and names the destination.  The racer must really
// have run as nobody and swapped its file in while the program ran in some
// rounds: a race that was never contested proves nothing.
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

constexpr int rounds = 40;
const char racer_content[] = "racer\n";
const char stripped_content[] = "our program\nstripped\n";

static_assert(std::atomic<long>::is_always_lock_free, "a counter shared by processes");

// Swaps a fresh file of its own, mode 0755, in for OUT/x whenever OUT/x is a
// file root placed there, until killed, as user nobody.  Counts in SWAPS the
// swaps after which its own file stands there.  Returns its process id.
pid_t start_racer(const std::string &out, std::atomic<long> *swaps)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
        _exit(126);
    alarm(300);  // never outlives a test that went wrong
    const std::string tmp = out + "/.r", x = out + "/x";
    while (getppid() == parent) {
        struct stat st;
        if (lstat(x.c_str(), &st) != 0 || st.st_uid != 0)
            continue;
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0)
            continue;
        if (write(fd, racer_content, sizeof racer_content - 1) < 0) {
            // Whatever it holds, it is still the racer's file.
        }
        fchmod(fd, 0755);
        close(fd);
        if (rename(tmp.c_str(), x.c_str()) == 0 && lstat(x.c_str(), &st) == 0
            && st.st_uid == nobody_uid)
            ++*swaps;
    }
    _exit(0);
}

struct strip_race : program_test {};

TEST_F(strip_race, the_racer_file_never_becomes_set_id_root)
{
    SKIP_UNLESS(prerequisite::nobody);
    make_dir(dir / "out", 0777);
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);  // writable by the racer, not sticky
    write_file(dir / "src", "our program\n", 0755);
    // A new file beside the old one, linked in its place, as real strip
    // programs do; the text is read and written by the shell itself.
    write_file(dir / "strip.sh",
               "#!/bin/sh\n"
               "{ while IFS= read -r l; do printf '%s\\n' \"$l\"; done < \"$1\"; echo stripped; }"
               " > \"$1.tmp\" && ln -f \"$1.tmp\" \"$1\" && rm \"$1.tmp\"\n",
               0755);

    void *shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<long> *swaps = new (shared) std::atomic<long>(0);
    pid_t racer = start_racer(dir / "out", swaps);
    ASSERT_GT(racer, 0);
    int won = 0, lost = 0, contested = 0;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        for (const std::string &n : list_dir(dir / "out"))
            remove_tree(dir / ("out/" + n));
        const long swaps_before = swaps->load();
        run_result res = deploy({"-s", "--strip-program=" + (dir / "strip.sh"), "-m", "4755",
                                 "-o", "root", "src", "out/x"});
        if (swaps->load() > swaps_before)
            contested++;
        EXPECT_TRUE(res.status == 0 || res.status == 1) << res.status << res.err;
        if (res.status == 0) {
            won++;
        } else {
            lost++;
            EXPECT_NE(res.err.find("'out/x'"), std::string::npos) << res.err;
        }
        for (const std::string &n : list_dir(dir / "out")) {
            SCOPED_TRACE(n);
            EXPECT_NE(n.rfind(".deploy-", 0), 0u) << "a private directory left behind";
            // The racer's own scratch file comes and goes while it runs.
            if (n == ".r")
                continue;
            struct stat st;
            if (lstat((dir / ("out/" + n)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            std::string content = read_file(dir / ("out/" + n));
            if (content == racer_content) {
                EXPECT_EQ(st.st_uid, nobody_uid) << "the racer's file became root's";
                EXPECT_EQ(st.st_mode & 06000, 0u) << "the racer's file became set-ID";
            }
            if (st.st_uid == 0 && (st.st_mode & 06000) != 0) {
                EXPECT_EQ(content, stripped_content) << "a set-ID root file that is not ours";
            }
        }
        if (HasFailure())
            break;
    }
    int racer_status = 0;
    const bool racer_ran = waitpid(racer, &racer_status, WNOHANG) == 0;
    if (racer_ran) {
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
    }
    munmap(shared, sizeof(std::atomic<long>));
    std::cout << "strip race summary: " << won << " runs placed the file, " << lost
              << " lost the race and said so; the racer swapped its file in during " << contested
              << "\n";
    EXPECT_TRUE(racer_ran) << "the racer did not run as nobody: exit status "
                           << WEXITSTATUS(racer_status);
    EXPECT_GT(contested, 0) << "the racer never swapped its file in while the program ran";
}

}  // namespace
