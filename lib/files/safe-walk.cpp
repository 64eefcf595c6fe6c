#include "safe-walk.h"

#include "open-safer.h"
#include "unique-fd.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int max_links = 40;

bool ours_or_roots(uid_t owner)
{
    return owner == 0 || owner == geteuid();
}

bool closed_to_others(const struct stat &dir, bool sticky_ok)
{
    return ours_or_roots(dir.st_uid)
           && ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sticky_ok && (dir.st_mode & S_ISVTX)));
}

// NAME opened as FLAGS ask, where the kernel meets no symbolic link on the
// way (nor at the end): one call.  -1 with errno; ELOOP when there was a
// link, ENOSYS or EINVAL where the kernel cannot say.
int open_meeting_no_link(int dir_fd, const char *name, int flags)
{
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir_fd, name, &how, sizeof how));
}

// The walk of one name: the directory it has reached, and the text still to
// be looked up in it.
struct walk {
    int flags;  // for the last component
    walk_report *report;
    bool check_dirs;

    unique_fd held;      // the directory reached, unless it is the start
    int at;              // the directory reached
    std::string text;    // the name being resolved: the user's, or with links' targets put in
    size_t next = 0;     // where the component still to be looked up begins
    std::string shown;   // how the user wrote the directory TEXT is relative to
    int links = 0;

    // Moves on to the directory FD.
    void enter(int fd)
    {
        held.reset(fd);
        at = fd;
    }

    void restart_at_root()
    {
        enter(open_safer("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        shown.clear();
    }

    // Records that an entry owned by ENTRY_OWNER was looked up where the
    // walk is; false when the directory cannot be examined.
    bool note_lookup(uid_t entry_owner)
    {
        if (!check_dirs)
            return true;
        struct stat st;
        if (fstatat(at, "", &st, AT_EMPTY_PATH) != 0)
            return false;
        if (!closed_to_others(st, ours_or_roots(entry_owner)))
            report->closed_to_others = false;
        return true;
    }
};

bool may_follow(const walk &w, const struct stat &link)
{
    return ours_or_roots(link.st_uid) || dir_closed_to_others(w.at);
}

// The target of the link held by LINK_FD; false with errno.
bool read_link(int link_fd, std::string *target)
{
    for (size_t size = 256;; size *= 2) {
        target->resize(size);
        ssize_t n = readlinkat(link_fd, "", target->data(), size);
        if (n < 0)
            return false;
        if (static_cast<size_t>(n) < size) {
            target->resize(static_cast<size_t>(n));
            return true;
        }
    }
}

// COMPONENT, at [BEGIN, END) of the walk's text, could not be opened as a
// directory or without following: if it is a symbolic link that may be
// followed, its target takes its place in the text, and true comes back;
// otherwise false, with errno restored to OPEN_ERRNO unless the link was
// refused or could not be read.
bool follow_link(walk &w, const std::string &component, size_t begin, size_t end,
                 int open_errno)
{
    unique_fd link(openat(w.at, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!link || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = open_errno;
        return false;
    }
    if (++w.links > max_links) {
        errno = ELOOP;
        return false;
    }
    if (!w.note_lookup(st.st_uid))
        return false;
    if (!may_follow(w, st)) {
        if (w.report)
            w.report->refused_link = w.shown + w.text.substr(0, end);
        errno = EACCES;
        return false;
    }
    std::string target;
    if (!read_link(link.get(), &target))
        return false;
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string rest = w.text.substr(end);
    if (target[0] == '/') {
        w.restart_at_root();
        if (!w.held)
            return false;
        w.text = target + rest;
        w.next = 0;
    } else {
        w.text = w.text.substr(0, begin) + target + rest;
        w.next = begin;
    }
    return true;
}

// Looks up the components one at a time.  The descriptor of the last, or
// -1 with errno.
int walk_components(walk &w)
{
    for (;;) {
        size_t begin = w.text.find_first_not_of('/', w.next);
        if (begin == std::string::npos) {
            // Only slashes left (or none): the directory reached itself.
            return fd_safer(openat(w.at, ".", w.flags | O_DIRECTORY));
        }
        size_t end = w.text.find('/', begin);
        if (end == std::string::npos)
            end = w.text.size();
        bool trailing_slash = end < w.text.size();
        bool last = w.text.find_first_not_of('/', end) == std::string::npos;
        std::string component = w.text.substr(begin, end - begin);

        int open_flags = last ? w.flags | O_NOFOLLOW | (trailing_slash ? O_DIRECTORY : 0)
                              : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // A link at the end is not followed when the caller said so (a
        // trailing slash says otherwise).
        bool follows = !last || trailing_slash || !(w.flags & O_NOFOLLOW);
        unique_fd fd(fd_safer(openat(w.at, component.c_str(), open_flags)));
        int open_errno = errno;
        struct stat st;
        // With O_PATH a link at the end is opened as itself.
        if (fd && last && (open_flags & O_PATH) && !(open_flags & O_DIRECTORY) && follows) {
            if (fstat(fd.get(), &st) != 0)
                return -1;
            if (S_ISLNK(st.st_mode)) {
                fd.reset();
                open_errno = ELOOP;
            }
        }
        if (fd) {
            if (w.check_dirs && (fstat(fd.get(), &st) != 0 || !w.note_lookup(st.st_uid)))
                return -1;
            if (last)
                return fd.release();
            w.enter(fd.release());
            w.next = end;
            continue;
        }
        if ((open_errno != ENOTDIR && open_errno != ELOOP) || !follows) {
            errno = open_errno;
            return -1;
        }
        if (!follow_link(w, component, begin, end, open_errno))
            return -1;
    }
}

}  // namespace

int safe_open(int dir_fd, const char *name, int flags, walk_report *report, unsigned walk_flags)
{
    flags |= O_CLOEXEC;
    // Only a report can carry the answer.
    bool check_dirs = (walk_flags & WALK_CHECK_DIRS) && report;
    if (report) {
        report->refused_link.clear();
        report->closed_to_others = check_dirs;
    }
    if (!check_dirs) {
        int fd = open_meeting_no_link(dir_fd, name, flags);
        if (fd >= 0)
            return fd_safer(fd);
        // Anything but a link met, or a kernel that cannot say, is the
        // answer a plain open would give as well.
        if (errno != ELOOP && errno != ENOSYS && errno != EINVAL && errno != EPERM)
            return -1;
    }
    if (*name == '\0') {
        errno = ENOENT;
        return -1;
    }

    walk w{flags, report, check_dirs, {}, dir_fd, name, 0, report ? report->written_dir : ""};
    if (name[0] == '/') {
        w.restart_at_root();
        if (!w.held)
            return -1;
    }
    return walk_components(w);
}

bool dir_closed_to_others(int dir_fd, bool sticky_ok)
{
    struct stat st;
    if (fstatat(dir_fd, "", &st, AT_EMPTY_PATH) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return closed_to_others(st, sticky_ok);
}

}  // namespace fieldkit
