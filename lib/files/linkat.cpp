/*
 * Makes hard links from a name or from an open descriptor. rpl_linkat checks the flag and trailing
 * slashes, then calls the kernel's linkat; when that answers EINVAL to a follow request,
 * linkat_follow resolves the links by hand, and later follow requests go straight there.
 * link_descriptor tries the descriptor itself first and its /proc name second.
 */
#include "linkat.h"

#include "areadlink.h"
#include "dirname.h"
#include "filenamecat.h"
#include "priv-set.h"
#include "proc-fd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Whether the kernel's linkat accepts AT_SYMLINK_FOLLOW: 0 not yet known,
// 1 yes, -1 no.  Learnt from the first follow request, in any thread.
std::atomic<int> follow_works{0};

}  // namespace

int linkat_follow(int fd1, const char *name1, int fd2, const char *name2)
{
    char *name = const_cast<char *>(name1);
    int i = 20;
    // After 19 links the twentieth look finds the file and breaks with i at 0; a twentieth link
    // ends the loop with i at -1, which the ELOOP test below relies on.
    while (i-- != 0) {
        char *target = areadlinkat(fd1, name);
        if (!target) {
            if (errno == EINVAL)
                break;  // NAME is no symbolic link: it is the file to link
            int saved_errno = errno;
            if (name != name1)
                free(name);
            errno = saved_errno;
            return -1;
        }
        char *next = target;
        // A relative target counts from the link's own directory: "d/l" pointing to "x" becomes
        // "d/x". An absolute target replaces the whole name.
        if (target[0] != '/') {
            char *dir = mdir_name(name);
            next = dir ? mfile_name_concat(dir, target, nullptr) : nullptr;
            free(dir);
            free(target);
            if (!next) {
                if (name != name1)
                    free(name);
                errno = ENOMEM;
                return -1;
            }
        }
        // NAME1 belongs to the caller; only names built in this loop are freed.
        if (name != name1)
            free(name);
        name = next;
    }
    if (i < 0) {
        if (name != name1)
            free(name);
        errno = ELOOP;
        return -1;
    }
    int result = linkat(fd1, name, fd2, name2, 0);
    if (name != name1) {
        int saved_errno = errno;
        free(name);
        errno = saved_errno;
    }
    return result;
}

int rpl_linkat(int fd1, const char *name1, int fd2, const char *name2, int flag)
{
    if (flag & ~AT_SYMLINK_FOLLOW) {
        errno = EINVAL;
        return -1;
    }

    // A slash on either name is checked against the file at NAME1, since the new name would be for
    // that same file.
    if (ends_in_slash(name1) || ends_in_slash(name2)) {
        struct stat st;
        int stat_flag = flag == AT_SYMLINK_FOLLOW ? 0 : AT_SYMLINK_NOFOLLOW;
        if (fstatat(fd1, name1, &st, stat_flag) != 0)
            return -1;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
    }

    if (flag == 0)
        return linkat(fd1, name1, fd2, name2, 0);

    if (follow_works != -1) {
        int result = linkat(fd1, name1, fd2, name2, AT_SYMLINK_FOLLOW);
        // Any other error, a missing file for one, still shows that the flag was accepted. A later
        // EINVAL can turn the 1 into -1.
        if (result == 0 || errno != EINVAL) {
            follow_works = 1;
            return result;
        }
        follow_works = -1;
    }
    return linkat_follow(fd1, name1, fd2, name2);
}

int link_descriptor(int fd, int dir_fd, const char *name)
{
    if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
        return 0;
    // ENOENT: the process may not link a descriptor itself.
    if (errno != ENOENT || !proc_is_kernels())
        return -1;
    // The /proc entry is itself a symbolic link, so without the follow flag the link would be made
    // to that entry and not to the file.
    return linkat(AT_FDCWD, proc_fd_name(fd).c_str(), dir_fd, name, AT_SYMLINK_FOLLOW);
}

bool descriptors_can_be_linked()
{
    // Initialised by the language once, safe from any thread.
    static const bool answer = priv_set_ismember("file_dac_search") == 1 || proc_is_kernels();
    return answer;
}

}  // namespace fieldkit
