// Compare before copy: a destination that already holds what the placement
// would produce is left alone.  Every doubt answers that a copy is needed.
#include "compare.h"

#include "copy.h"
#include "file-id.h"
#include "full-write.h"
#include "selinux.h"
#include "unique-fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

enum { COMPARE_BLOCK_SIZE = 4096 };

bool extra_mode(mode_t m)
{
    return (m & ~static_cast<mode_t>(S_IFMT | 0777)) != 0;
}

// A short count from full_read is the end of the file only when errno is 0;
// otherwise the read failed, and what was not read cannot count as equal.
static bool read_failed(size_t n, size_t wanted)
{
    return n < wanted && errno != 0;
}

bool have_same_content(int src_fd, int dest_fd)
{
    // On the stack: every comparison has its own.
    char a[COMPARE_BLOCK_SIZE];
    char b[COMPARE_BLOCK_SIZE];
    for (;;) {
        size_t size = full_read(src_fd, a, sizeof a);
        if (read_failed(size, sizeof a))
            return false;
        if (size == 0)
            return true;
        size_t dest_size = full_read(dest_fd, b, sizeof b);
        if (dest_size != size || read_failed(dest_size, sizeof b))
            return false;
        if (memcmp(a, b, size) != 0)
            return false;
    }
}

// The real user and group.  An answer of -1 with errno set counts as
// unknown, which differs from every owner.
struct real_ids {
    uid_t uid;
    gid_t gid;
    bool uid_unknown;
    bool gid_unknown;
};

static real_ids ask_real_ids()
{
    real_ids ids;
    errno = 0;
    ids.uid = getuid();
    ids.uid_unknown = ids.uid == static_cast<uid_t>(-1) && errno;
    errno = 0;
    ids.gid = getgid();
    ids.gid_unknown = ids.gid == static_cast<gid_t>(-1) && errno;
    return ids;
}

// Run state: asked once, at the first comparison, and constant from then
// on (its initialisation is the language's, safe from any thread): this
// program never changes them, and the question is put for every compared
// file.
static const real_ids &process_real_ids()
{
    static const real_ids ids = ask_real_ids();
    return ids;
}

// The owner the placement would give: -o's, else the process's real user.
static bool owner_differs(uid_t file_owner, const deploy_settings &s)
{
    if (s.owner_id != static_cast<uid_t>(-1))
        return file_owner != s.owner_id;
    const real_ids &ids = process_real_ids();
    return ids.uid_unknown || file_owner != ids.uid;
}

static bool group_differs(gid_t file_group, const deploy_settings &s)
{
    if (s.group_id != static_cast<gid_t>(-1))
        return file_group != s.group_id;
    const real_ids &ids = process_real_ids();
    return ids.gid_unknown || file_group != ids.gid;
}

static bool contexts_differ(const char *src_name, const char *dest_name)
{
    security_context_t src_context = nullptr;
    security_context_t dst_context = nullptr;
    if (getfilecon(src_name, &src_context) == -1)
        return true;
    if (getfilecon(dest_name, &dst_context) == -1) {
        freecon(src_context);
        return true;
    }
    bool differ = strcmp(src_context, dst_context) != 0;
    freecon(src_context);
    freecon(dst_context);
    return differ;
}

// The destination is opened without following a link and without blocking,
// and must be the file DEST_SB examined: a FIFO, a device or another file
// swapped in since answers that a copy is needed.
static bool contents_differ(const char *src_name, int dest_dir_fd, const char *dest_base,
                            const struct stat &dest_sb)
{
    // Both only read through, and closed in the order they were opened:
    // DEST, declared first, is closed last.
    unique_fd dest;
    unique_fd src(open(src_name, O_RDONLY));
    if (!src)
        return true;
    dest.reset(openat(dest_dir_fd, dest_base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!dest)
        return true;
    struct stat open_sb;
    bool same = fstat(dest.get(), &open_sb) == 0 && file_id_of(open_sb) == file_id_of(dest_sb)
                && (open_sb.st_mode & S_IFMT) == (dest_sb.st_mode & S_IFMT)
                && open_sb.st_size == dest_sb.st_size && have_same_content(src.get(), dest.get());
    return !same;
}

bool need_copy(const char *src_name, int dest_dir_fd, const char *dest_base,
               const char *dest_name, const deploy_settings &s, const cp_options *x)
{
    if (extra_mode(s.mode))
        return true;

    struct stat src_sb, dest_sb;
    if (lstat(src_name, &src_sb) != 0
        || fstatat(dest_dir_fd, dest_base, &dest_sb, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    if (!S_ISREG(src_sb.st_mode) || !S_ISREG(dest_sb.st_mode))
        return true;
    if (extra_mode(src_sb.st_mode) || extra_mode(dest_sb.st_mode))
        return true;
    if (src_sb.st_size != dest_sb.st_size || (dest_sb.st_mode & 07777) != s.mode)
        return true;
    if (owner_differs(dest_sb.st_uid, s) || group_differs(dest_sb.st_gid, s))
        return true;
    if (s.selinux_enabled && x->preserve_security_context && contexts_differ(src_name, dest_name))
        return true;
    return contents_differ(src_name, dest_dir_fd, dest_base, dest_sb);
}

}  // namespace fieldkit
