// Owner and group resolution, and the strip step.
#include "deploy.h"

#include "error.h"
#include "quotearg.h"
#include "xstrtol.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fieldkit {

// The id written as NAME, a number of at most 32 bits; anything else ends
// the program with "invalid WHAT NAME".  A name in the database wins, even
// one made of digits, so callers look it up first.
static unsigned long numeric_id(const char *name, const char *what)
{
    unsigned long id;
    if (xstrtoul(name, nullptr, 0, &id, nullptr) != LONGINT_OK || id > UINT32_MAX)
        error(EXIT_FAILURE, 0, "invalid %s %s", what, quote(name));
    return id;
}

void get_ids(deploy_settings &s)
{
    if (s.owner_name) {
        struct passwd *pw = getpwnam(s.owner_name);
        s.owner_id = pw ? pw->pw_uid : numeric_id(s.owner_name, "user");
        endpwent();
    } else {
        s.owner_id = static_cast<uid_t>(-1);
    }

    if (s.group_name) {
        struct group *gr = getgrnam(s.group_name);
        s.group_id = gr ? gr->gr_gid : numeric_id(s.group_name, "group");
        endgrent();
    } else {
        s.group_id = static_cast<gid_t>(-1);
    }
}

// The placed file's name is the strip program's only argument and must never
// be read as one of its options.
static std::string strip_operand(const char *name)
{
    return name[0] == '-' ? std::string("./") + name : std::string(name);
}

bool strip(const char *name, const deploy_settings &s)
{
    std::string operand = strip_operand(name);
    pid_t pid = fork();
    if (pid == -1) {
        error(0, errno, "fork system call failed");
        return false;
    }
    if (pid == 0) {
        execlp(s.strip_program, s.strip_program, operand.c_str(), static_cast<char *>(nullptr));
        // Output the parent buffered belongs to the parent; do not repeat it here.
        __fpurge(stdout);
        error(EXIT_FAILURE, errno, "cannot run %s", s.strip_program);
    }

    int status;
    if (waitpid(pid, &status, 0) < 0) {
        error(0, errno, "waiting for strip");
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error(0, 0, "strip process terminated abnormally");
        return false;
    }
    return true;
}

}  // namespace fieldkit
