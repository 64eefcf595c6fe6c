#include "qcopy-acl.h"

#include "acl-layer.h"
#include "qset-acl.h"

#include <cerrno>
#include <cstdlib>

namespace fieldkit {

static int acl_call(const char *name, int desc, int cmd, int count, void *buf)
{
    return desc != -1 ? facl(desc, cmd, count, buf) : acl(name, cmd, count, buf);
}

// Fetches one kind of ACL into a fresh heap array (*ENTRIES, or null when
// the file has none of that kind; the caller frees it).  NONE_ERRNO tells
// which error numbers mean "this kind does not exist here".  Returns the
// count, or -1 with errno.
template <typename entry>
static int fetch_entries(const char *name, int desc, int count_cmd, int get_cmd,
                         bool (*none_errno)(int), entry **entries)
{
    *entries = nullptr;
    for (;;) {
        int count = acl_call(name, desc, count_cmd, 0, nullptr);
        if (count < 0)
            return none_errno(errno) ? 0 : -1;
        if (count == 0)
            return 0;
        entry *buf = static_cast<entry *>(malloc(count * sizeof *buf));
        if (!buf) {
            errno = ENOMEM;
            return -1;
        }
        int got = acl_call(name, desc, get_cmd, count, buf);
        if (got < 0) {
            int saved = errno;
            free(buf);
            errno = saved;
            return none_errno(saved) ? 0 : -1;
        }
        if (got == count) {
            *entries = buf;
            return count;
        }
        // The ACL changed between the two calls.
        free(buf);
    }
}

static bool no_ace_acl(int err)
{
    return err == ENOSYS || err == EINVAL;
}

static bool no_classic_acl(int err)
{
    return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

int qcopy_acl(const char *src_name, int src_desc, const char *dst_name, int dst_desc,
              mode_t mode)
{
    ace_t *ace_entries;
    int ace_count = fetch_entries(src_name, src_desc, ACE_GETACLCNT, ACE_GETACL, no_ace_acl,
                                  &ace_entries);
    if (ace_count < 0)
        return -2;
    aclent_t *entries;
    int count = fetch_entries(src_name, src_desc, GETACLCNT, GETACL, no_classic_acl, &entries);
    if (count < 0) {
        int saved = errno;
        free(ace_entries);
        errno = saved;
        return -2;
    }
    if (!entries && !ace_entries)
        return qset_acl(dst_name, dst_desc, mode);

    int saved_errno = 0;
    bool mode_bits_set = false;
    if (entries) {
        if (acl_call(dst_name, dst_desc, SETACL, count, entries) == 0) {
            mode_bits_set = true;
        } else {
            saved_errno = errno;
            // A destination that cannot hold the kind loses nothing when the
            // mode says all of it.
            if ((errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
                && !acl_nontrivial(count, entries))
                saved_errno = 0;
        }
        free(entries);
    }
    if (ace_entries) {
        if (acl_call(dst_name, dst_desc, ACE_SETACL, ace_count, ace_entries) != 0
            && saved_errno == 0) {
            saved_errno = errno;
            if ((errno == ENOSYS || errno == EINVAL || errno == ENOTSUP)
                && !acl_ace_nontrivial(ace_count, ace_entries))
                saved_errno = 0;
        }
        free(ace_entries);
    }
    if ((!mode_bits_set || (mode & 07000)) && chmod_or_fchmod(dst_name, dst_desc, mode) != 0
        && saved_errno == 0)
        saved_errno = errno;
    if (saved_errno) {
        errno = saved_errno;
        return -1;
    }
    return 0;
}

}  // namespace fieldkit
