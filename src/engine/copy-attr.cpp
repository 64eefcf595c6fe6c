// Attribute steps of the engine that do not move data: times, owner and
// group, the permission rule and permission bits by descriptor or name, the
// ACL calls with their reports, and the hooks for attributes this system
// does not carry.  Every branch of the engine sets its destination's
// attributes through these.
#include "copy-internal.h"
#include "error.h"
#include "qcopy-acl.h"
#include "qset-acl.h"
#include "quotearg.h"
#include "utimens.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

int change_owner(int desc, const char *name, uid_t uid, gid_t gid)
{
    return desc != -1 ? fchown(desc, uid, gid) : lchown(name, uid, gid);
}

}  // namespace

int set_owner(const cp_options *x, const char *dst_name, int dest_desc,
              const struct stat *src_sb, bool new_dst, const struct stat *dst_sb)
{
    uid_t uid = src_sb->st_uid;
    gid_t gid = src_sb->st_gid;

    // An existing destination may grant others more than the final mode will;
    // narrow it to owner bits both agree on before another user owns it.
    if (!new_dst && (x->preserve_permissions || x->move_mode || x->force_mode)) {
        mode_t old_mode = dst_sb->st_mode;
        mode_t new_mode =
            (x->preserve_permissions || x->move_mode) ? src_sb->st_mode : x->forced_mode;
        mode_t restrictive_temp_mode = old_mode & new_mode & S_IRWXU;
        if (qset_acl(dst_name, dest_desc, restrictive_temp_mode) != 0) {
            if (!owner_failure_ok(x))
                error(0, errno, "clearing permissions for %s", quote(dst_name));
            return x->strict_preserve ? -1 : 0;
        }
    }

    if (change_owner(dest_desc, dst_name, uid, gid) == 0)
        return 1;

    if (errno == EPERM || errno == EINVAL) {
        // Without the right to give the file away, the group may still be ours to set.
        int saved_errno = errno;
        change_owner(dest_desc, dst_name, static_cast<uid_t>(-1), gid);
        errno = saved_errno;
    }

    if (chown_failure_ok(x))
        return 0;
    error(0, errno, "failed to preserve ownership for %s", quote(dst_name));
    return x->strict_preserve ? -1 : 0;
}

int set_acl(const char *name, int desc, mode_t mode)
{
    int result = qset_acl(name, desc, mode);
    if (result != 0)
        error(0, errno, "setting permissions for %s", quote(name));
    return result;
}

int copy_acl(const char *src_name, int src_desc, const char *dst_name, int dst_desc, mode_t mode)
{
    int result = qcopy_acl(src_name, src_desc, dst_name, dst_desc, mode);
    if (result == -2)
        error(0, errno, "%s", quote(src_name));
    else if (result == -1)
        error(0, errno, "preserving permissions for %s", quote(dst_name));
    return result;
}

int fchmod_or_lchmod(int desc, const char *name, mode_t mode)
{
    if (desc >= 0)
        return fchmod(desc, mode);
    return chmod(name, mode);
}

bool copy_attr(const char *, int, const char *, int, const cp_options *)
{
    return true;
}

void set_author(const char *, int, const struct stat *) {}

bool errno_unsupported(int err)
{
    return err == ENOTSUP || err == ENODATA;
}

bool preserve_times(const char *dst_name, int dest_desc, bool is_symlink,
                    const struct stat &src_sb)
{
    struct timespec times[2] = {src_sb.st_atim, src_sb.st_mtim};
    int status = dest_desc >= 0 ? fdutimens(dest_desc, dst_name, times)
                 : is_symlink   ? utimens_symlink(dst_name, times)
                                : utimens(dst_name, times);
    if (status == 0)
        return true;
    error(0, errno, "preserving times for %s", quote(dst_name));
    return false;
}

permission_rule apply_permission_rule(const cp_options *x, const char *src_name, int src_desc,
                                      mode_t src_mode, const char *dst_name, int dest_desc,
                                      mode_t default_base, bool forced_mode_in_place)
{
    if (x->preserve_permissions || x->move_mode)
        return copy_acl(src_name, src_desc, dst_name, dest_desc, src_mode) == 0
                       || !x->strict_preserve
                   ? permission_rule::done
                   : permission_rule::failed;
    if (x->force_mode)
        return forced_mode_in_place || set_acl(dst_name, dest_desc, x->forced_mode) == 0
                   ? permission_rule::done
                   : permission_rule::failed;
    if (x->apply_umask_mode)
        return set_acl(dst_name, dest_desc, default_base & ~cached_umask()) == 0
                   ? permission_rule::done
                   : permission_rule::failed;
    return permission_rule::none;
}

}  // namespace fieldkit
