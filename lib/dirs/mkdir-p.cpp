#include "mkdir-p.h"

#include "dirchownmod.h"
#include "dirname.h"
#include "open-safer.h"
#include "safe-walk.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// False, with *FAILURE saying STEP failed with ERRNUM (in errno too).
bool failed(mkdir_p_failure *failure, mkdir_p_step step, int errnum)
{
    failure->step = step;
    failure->err = errnum;
    errno = errnum;
    return false;
}

bool cannot_create(mkdir_p_failure *failure, int errnum)
{
    return failed(failure, mkdir_p_step::create, errnum);
}

bool not_following(mkdir_p_failure *failure, const walk_report &report)
{
    failure->refused_link = report.refused_link;
    return failed(failure, mkdir_p_step::follow_link, EACCES);
}

bool cannot_change(mkdir_p_failure *failure, int errnum, bool keep_owner)
{
    return failed(failure,
                  keep_owner ? mkdir_p_step::change_permissions
                             : mkdir_p_step::change_owner_and_permissions,
                  errnum);
}

}  // namespace

int sync_parent_dir(const char *name)
{
    char *parent = dir_name(name);
    unique_fd fd(open_safer(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));  // only read through
    free(parent);
    return fd ? fsync(fd.get()) : -1;
}

int sync_dir(int dir_fd)
{
    unique_fd readable(fd_safer(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    return readable ? fsync(readable.get()) : -1;
}

namespace {

// Where the last component of a directory operand is made and opened: the
// directory that holds it (its descriptor, held here or in the caller's
// cache, or AT_FDCWD), the component relative to it, and the component
// without trailing slashes, which would have a symbolic link followed; and
// what the lookups say of a symbolic link that may not be followed.
struct last_dir {
    unique_fd parent;
    int at = AT_FDCWD;
    bool cached = false;
    const char *base;
    std::string bare;
    walk_report report;
};

void set_base(last_dir &d, const char *base)
{
    d.base = base;
    d.bare.assign(base, base_len(base));
}

// The directory that holds the last component of DIR, opened once: whatever
// is renamed on the way to it afterwards, the directory is made in it and
// reached again through it.  Taken from PARENTS when an earlier operand had
// the same directory part, and left there for later ones.  -1 with errno
// when it cannot be opened (an ancestor is missing, say).
int open_parent(const char *dir, last_dir *d, parent_dir_cache *parents)
{
    const char *base = last_component(dir);
    set_base(*d, base);
    // No directory part, or a name of slashes only: nothing to hold.
    if (base == dir || *base == '\0') {
        set_base(*d, dir);
        return 0;
    }
    std::string leading(dir, static_cast<size_t>(base - dir));
    if (parents && parents->fd && parents->leading == leading) {
        d->at = parents->fd.get();
        d->cached = true;
        d->report.written_dir = leading;
        return 0;
    }
    unique_fd fd(safe_open(AT_FDCWD, leading.c_str(), O_PATH | O_DIRECTORY, &d->report));
    if (!fd)
        return -1;
    d->report.written_dir = leading;
    if (parents) {
        parents->leading = leading;
        parents->fd = std::move(fd);
        d->at = parents->fd.get();
    } else {
        d->parent = std::move(fd);
        d->at = d->parent.get();
    }
    return 0;
}

// The directory at the name, opened for reading where it may be, else by a
// path descriptor (one that its own mode keeps closed); a symbolic link at
// the name is followed only for a directory this call did not make, and
// then only where no other user could have planted it.  -1 with errno.
int open_made_or_existing(last_dir &d, bool made)
{
    int nofollow = made ? O_NOFOLLOW : 0;
    int fd = safe_open(d.at, d.bare.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | nofollow, &d.report);
    if (fd < 0 && errno == EACCES && d.report.refused_link.empty())
        fd = safe_open(d.at, d.bare.c_str(), O_PATH | O_DIRECTORY | nofollow, &d.report);
    return fd;
}

}  // namespace

bool make_dir_parents(char *dir, savewd *wd, const mkdir_p_request &request,
                      mkdir_p_failure *failure)
{
    const mode_t mode = request.mode;
    const mode_t mode_bits = request.mode_bits;
    const uid_t owner = request.owner;
    const gid_t group = request.group;
    mkancesdirs_make_dir make_ancestor = request.make_ancestor;
    parent_dir_cache *parents = request.parents;
    bool preserve_existing = request.preserve_existing;

    int mkdir_errno = dir[0] == '/' ? 0 : savewd_errno(wd);
    if (mkdir_errno != 0)
        return cannot_create(failure, mkdir_errno);

    bool keep_owner = owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1);
    bool keep_special = !(mode_bits & (S_ISUID | S_ISGID)) && !(mode & S_ISVTX);
    // While owner, group or special bits are still to be set, nobody else
    // gets access to the new directory.
    mode_t mkdir_mode = !keep_owner ? mode & ~static_cast<mode_t>(077)
                        : !keep_special ? mode & ~static_cast<mode_t>(022)
                                        : mode;

    // The directory that holds the last component first.  When it is there,
    // so is every ancestor: the walk would make none and only enter them, so
    // it is skipped, and the working directory is not left.  Otherwise the
    // walk goes down the name, making what is missing, and ends in that
    // directory.  Either way everything after is done relative to it, and
    // the directory made is reached through it, never again by the whole
    // name, which someone may have redirected meanwhile.
    last_dir d;
    if (open_parent(dir, &d, parents) != 0) {
        if (!d.report.refused_link.empty())
            return not_following(failure, d.report);
        if (!make_ancestor)
            return cannot_create(failure, errno);
        ptrdiff_t prefix_len = mkancesdirs(dir, wd, make_ancestor, request.options, &d.report);
        if (prefix_len < -1)
            return true;
        if (prefix_len < 0) {
            if (!d.report.refused_link.empty())
                return not_following(failure, d.report);
            return cannot_create(failure, errno);
        }
        set_base(d, dir + prefix_len);
        d.report.written_dir.assign(dir, static_cast<size_t>(prefix_len));
    }

    bool made = mkdirat(d.at, d.base, mkdir_mode) == 0;
    // The directory kept from an earlier operand is gone: looked up again.
    if (!made && errno == ENOENT && d.cached) {
        parents->fd.reset();
        d = last_dir{};
        if (open_parent(dir, &d, parents) == 0)
            made = mkdirat(d.at, d.base, mkdir_mode) == 0;
    }
    if (made) {
        bool umask_ok = (mode & mode_bits & 0777) == 0;
        if (request.announce)
            request.announce(dir, request.options);
        if (request.sync_parent && sync_dir(d.at) != 0)
            return failed(failure, mkdir_p_step::synchronize, errno);
        preserve_existing = keep_owner && keep_special && umask_ok;
    } else {
        mkdir_errno = errno;
        mkdir_mode = static_cast<mode_t>(-1);
    }

    if (preserve_existing) {
        if (mkdir_errno == 0)
            return true;
        struct stat st;
        if (mkdir_errno != ENOENT && make_ancestor && fstatat(d.at, d.base, &st, 0) == 0
            && S_ISDIR(st.st_mode))
            return true;
        return cannot_create(failure, mkdir_errno);
    }

    int fd = open_made_or_existing(d, made);
    if (fd < 0 && !d.report.refused_link.empty())
        return not_following(failure, d.report);
    // Just made, yet what the name holds now is a link or no directory:
    // someone put it there, and it is refused rather than followed.
    if (fd < 0 && made)
        return cannot_change(failure, errno, keep_owner);
    if (fd >= 0 && dirchownmod(fd, dir, mkdir_mode, owner, group, mode, mode_bits) == 0)
        return true;
    // When mkdir failed, a permission change is to blame only if a directory
    // is there: with nothing there (ENOENT) or something else (ENOTDIR),
    // mkdir's error (EACCES, ENOSPC, EEXIST, ...) is the one that tells.
    if (mkdir_errno == 0
        || (mkdir_errno != ENOENT && make_ancestor && errno != ENOTDIR && errno != ENOENT))
        return cannot_change(failure, errno, keep_owner);
    return cannot_create(failure, mkdir_errno);
}

}  // namespace fieldkit
