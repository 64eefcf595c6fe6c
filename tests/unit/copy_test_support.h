// Shared set-up of the copy engine tests: the options record as the program
// fills it, a scratch working directory with a fresh registry, and runners
// that capture what the engine prints.
#pragma once

#include "copy-internal.h"
#include "cp-hash.h"
#include "deploy.h"
#include "error.h"
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace engine_test {

using namespace fieldkit;
using namespace testing_support;

// The record as the program leaves it for the engine.
inline cp_options program_options()
{
    cp_options x;
    cp_option_init(&x);
    return x;
}

struct outcome {
    bool ok = false;
    bool into_itself = false;
    bool disposed = false;
    std::string out;
    std::string err;
};

// One copy call with standard output and standard error captured.
inline outcome run_copy(const std::string &src, const std::string &dst, const cp_options &x)
{
    outcome r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.ok = copy(src.c_str(), dst.c_str(), false, &x, &r.into_itself, &r.disposed);
    std::fflush(stdout);
    std::fflush(stderr);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

struct child_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs FN in a forked child: STDIN_DATA on its standard input, its output
// collected; AS_NOBODY drops to the nobody user first (only when root: check
// SKIP_UNLESS(prerequisite::unprivileged) before).  The exit status is 0 when
// FN returned true, 1 when false, 99 when the child could not become nobody.
inline child_result in_child(const std::function<bool()> &fn, const std::string &stdin_data = "",
                             bool as_nobody = false)
{
    child_result r;
    char out_name[] = "/tmp/engine-out-XXXXXX";
    char err_name[] = "/tmp/engine-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    int in_pipe[2];
    if (out_fd < 0 || err_fd < 0 || pipe(in_pipe) != 0)
        return r;
    if (write(in_pipe[1], stdin_data.data(), stdin_data.size())
        != static_cast<ssize_t>(stdin_data.size()))
        return r;
    close(in_pipe[1]);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (as_nobody && geteuid() == 0
            && (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0
                || setuid(nobody_uid) != 0))
            _exit(99);
        bool ok = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    close(in_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_name);
    r.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return r;
}

// Every test works in its own scratch directory with relative names, so that
// messages can be compared byte for byte, and with an empty registry.
class EngineTest : public testing::Test {
protected:
    scratch_dir dir;
    std::string old_cwd;
    // File sets a test creates; the program keeps its own for its lifetime.
    std::vector<hash_table *> sets;

    void own(hash_table *set)
    {
        if (set != nullptr)
            sets.push_back(set);
    }

    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        forget_all();
        hash_init();
    }
    void TearDown() override
    {
        for (hash_table *set : sets)
            hash_free(set);
        if (chdir(old_cwd.c_str()) != 0) {
        }
    }
};

class EngineEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        set_program_name("deploy");
        // The engine reads the umask once; make it the usual one first.
        umask(022);
        hash_init();
    }
};

inline testing::Environment *const engine_environment =
    testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace engine_test
