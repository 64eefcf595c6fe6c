#include "mkdir-p.h"

#include "dirchownmod.h"
#include "dirname.h"
#include "error.h"
#include "open-safer.h"
#include "quotearg.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

bool cannot_create(const char *dir, int errnum)
{
    error(0, errnum, "cannot create directory %s", quote(dir));
    return false;
}

bool cannot_change(const char *dir, int errnum, bool keep_owner)
{
    if (keep_owner)
        error(0, errnum, "cannot change permissions of %s", quote(dir));
    else
        error(0, errnum, "cannot change owner and permissions of %s", quote(dir));
    return false;
}

bool is_existing_dir(const char *name)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int sync_parent_dir(const char *name)
{
    char *parent = dir_name(name);
    int fd = open_safer(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(parent);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    int err = errno;
    (void) close(fd);  // only read through
    errno = err;
    return r;
}

bool make_dir_parents(char *dir, savewd *wd, mkancesdirs_make_dir make_ancestor,
                      void *options, mode_t mode, mkdir_p_announce announce,
                      mode_t mode_bits, uid_t owner, gid_t group, bool preserve_existing,
                      bool sync_parent)
{
    int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);
    if (mkdir_errno != 0)
        return cannot_create(dir, mkdir_errno);

    bool keep_owner = owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
    bool keep_special = !(mode_bits & (S_ISUID | S_ISGID)) && !(mode & S_ISVTX);
    // While owner, group or special bits are still to be set, nobody else
    // gets access to the new directory.
    mode_t mkdir_mode = !keep_owner ? mode & ~static_cast<mode_t>(077)
                        : !keep_special ? mode & ~static_cast<mode_t>(022)
                                        : mode;

    // The whole name first.  When it is made, or found to exist, every
    // ancestor is already there: the walk would make none and only enter
    // them, so it is skipped and the directory is finished through the
    // whole name, without leaving the working directory.  Any other answer
    // walks down the name as before and asks again.
    ptrdiff_t prefix_len = 0;
    int chdir_options = WDCHDIR_SKIP_IF_OPEN;
    int made = mkdir(dir, mkdir_mode);
    if (made != 0 && errno != EEXIST && make_ancestor) {
        prefix_len = mkancesdirs(dir, wd, make_ancestor, options);
        if (prefix_len < -1)
            return true;
        if (prefix_len < 0)
            return cannot_create(dir, errno);
        made = mkdir(dir + prefix_len, mkdir_mode);
    }
    char *name = dir + prefix_len;

    if (made == 0) {
        bool umask_ok = (mode & mode_bits & 0777) == 0;
        if (announce)
            announce(dir, options);
        if (sync_parent && sync_parent_dir(name) != 0) {
            error(0, errno, "cannot synchronize %s", quote(dir));
            return false;
        }
        preserve_existing = keep_owner && keep_special && umask_ok;
        chdir_options |= WDCHDIR_NOFOLLOW | (mode & S_IRUSR ? WDCHDIR_MUST_OPEN : 0);
    } else {
        mkdir_errno = errno;
        mkdir_mode = static_cast<mode_t>(-1);
    }

    if (preserve_existing) {
        if (mkdir_errno == 0)
            return true;
        if (mkdir_errno != ENOENT && make_ancestor && is_existing_dir(name))
            return true;
        return cannot_create(dir, mkdir_errno);
    }

    int open_result[2];
    int result = savewd_chdir(wd, name, chdir_options, open_result);
    if (result < -1)
        return true;
    int fd = open_result[0];
    // Just made, yet neither opened nor entered: whatever the name holds now
    // is never reached through the name, which may be a symbolic link by now.
    // A link or something other than a directory is refused; a directory
    // that only its own mode keeps closed (no owner read or search) is held
    // by a path-only descriptor that cannot follow a link, and finished.
    if (result != 0 && mkdir_mode != static_cast<mode_t>(-1)) {
        if (errno == ELOOP || errno == ENOTDIR)
            return cannot_change(dir, errno, keep_owner);
        fd = open_safer(name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return cannot_change(dir, errno, keep_owner);
    }

    const char *target = result == 0 ? "." : name;
    if (dirchownmod(fd, target, mkdir_mode, owner, group, mode, mode_bits) == 0)
        return true;
    // When mkdir failed, a permission change is to blame only if a directory
    // is there: with nothing there (ENOENT) or something else (ENOTDIR),
    // mkdir's error (EACCES, ENOSPC, EEXIST, ...) is the one that tells.
    if (mkdir_errno == 0
        || (mkdir_errno != ENOENT && make_ancestor && errno != ENOTDIR && errno != ENOENT))
        return cannot_change(dir, errno, keep_owner);
    return cannot_create(dir, mkdir_errno);
}

}  // namespace fieldkit
