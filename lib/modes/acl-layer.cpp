/*
 * Reads and writes a file's access ACL through the extended attribute in which Linux keeps it,
 * behind calls that take a command, a count and a buffer. acl and facl wrap their file in an
 * acl_target and go through dispatch, which turns to read_entries or write_entries; these convert
 * between aclent_t records and the attribute's little-endian bytes. Reading a file without the
 * attribute builds the entries from its mode bits. Failures come back as -1 with errno set.
 */
#include "acl-layer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace fieldkit {

// The kernel's binary form of an access ACL: a little-endian header holding
// the version, then one record per entry.  Entries whose type needs no id
// carry the undefined id.
static const char access_acl_xattr[] = "system.posix_acl_access";
static const uint32_t xattr_acl_version = 2;
static const uint32_t undefined_id = 0xFFFFFFFF;
static const size_t header_size = 4;
static const size_t record_size = 8;

namespace {

// Either a name (followed through symbolic links, as chmod does) or a
// descriptor.
struct acl_target {
    // When null, fd names the file instead.
    const char *name;
    int fd;
};

}  // namespace

static ssize_t get_xattr(acl_target t, void *buf, size_t size)
{
    return t.name ? getxattr(t.name, access_acl_xattr, buf, size)
                  : fgetxattr(t.fd, access_acl_xattr, buf, size);
}

static int set_xattr(acl_target t, const void *buf, size_t size)
{
    return t.name ? setxattr(t.name, access_acl_xattr, buf, size, 0)
                  : fsetxattr(t.fd, access_acl_xattr, buf, size, 0);
}

static int stat_target(acl_target t, struct stat *st)
{
    return t.name ? stat(t.name, st) : fstat(t.fd, st);
}

static uint32_t get_le(const unsigned char *p, int bytes)
{
    // Takes the highest byte first, so bytes 02 00 00 00 give 2 on a host of either byte order.
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static void put_le(unsigned char *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++, v >>= 8)
        p[i] = v & 0xFF;
}

static bool type_has_id(int type)
{
    return type == USER || type == GROUP;
}

// A file without the attribute has the ACL its mode says.
static int entries_from_mode(acl_target t, std::vector<aclent_t> &entries)
{
    struct stat st;
    if (stat_target(t, &st) != 0)
        return -1;
    // Mode 0640 gives the owner 6, the group 4 and others 0.
    entries = {
        {USER_OBJ, 0, static_cast<unsigned short>((st.st_mode >> 6) & 7)},
        {GROUP_OBJ, 0, static_cast<unsigned short>((st.st_mode >> 3) & 7)},
        {OTHER_OBJ, 0, static_cast<unsigned short>(st.st_mode & 7)},
    };
    return 0;
}

static int decode(const std::vector<unsigned char> &raw, std::vector<aclent_t> &entries)
{
    // The size is tested before the version is read, which keeps get_le inside the buffer. Three
    // entries make 4 + 3 * 8 = 28 bytes.
    if (raw.size() < header_size || (raw.size() - header_size) % record_size != 0
        || get_le(raw.data(), 4) != xattr_acl_version) {
        errno = EINVAL;
        return -1;
    }
    entries.clear();
    for (size_t off = header_size; off < raw.size(); off += record_size) {
        const unsigned char *p = raw.data() + off;
        aclent_t e;
        e.a_type = get_le(p, 2);
        e.a_perm = get_le(p + 2, 2);
        // Entries without an id report 0, as those from entries_from_mode do; write_entries puts
        // the undefined id back.
        e.a_id = type_has_id(e.a_type) ? get_le(p + 4, 4) : 0;
        entries.push_back(e);
    }
    return 0;
}

static int read_entries(acl_target t, std::vector<aclent_t> &entries)
{
    for (;;) {
        ssize_t size = get_xattr(t, nullptr, 0);
        if (size < 0)
            return errno == ENODATA ? entries_from_mode(t, entries) : -1;
        std::vector<unsigned char> raw(size);
        ssize_t got = get_xattr(t, raw.data(), raw.size());
        if (got < 0) {
            // The attribute grew or vanished between the two calls.
            if (errno == ERANGE || errno == ENODATA)
                continue;
            return -1;
        }
        // The value may have shrunk since it was measured, so just the bytes fetched are decoded.
        raw.resize(got);
        return decode(raw, entries);
    }
}

// The kernel wants the entries in the order of their types, named users and
// groups by id; the type values already run in that order.
static int write_entries(acl_target t, int count, const aclent_t *given)
{
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<aclent_t> entries(given, given + count);
    std::stable_sort(entries.begin(), entries.end(), [](const aclent_t &a, const aclent_t &b) {
        if (a.a_type != b.a_type)
            return a.a_type < b.a_type;
        // Entries of the same type without an id compare as equal, and the stable sort keeps them
        // in the order given.
        return type_has_id(a.a_type) && a.a_id < b.a_id;
    });
    std::vector<unsigned char> raw(header_size + record_size * entries.size());
    put_le(raw.data(), xattr_acl_version, 4);
    unsigned char *p = raw.data() + header_size;
    for (const aclent_t &e : entries) {
        put_le(p, e.a_type, 2);
        put_le(p + 2, e.a_perm, 2);
        put_le(p + 4, type_has_id(e.a_type) ? e.a_id : undefined_id, 4);
        p += record_size;
    }
    return set_xattr(t, raw.data(), raw.size());
}

static int dispatch(acl_target t, int cmd, int count, void *buf)
{
    std::vector<aclent_t> entries;
    switch (cmd) {
    case GETACLCNT:
        if (read_entries(t, entries) != 0)
            return -1;
        return static_cast<int>(entries.size());
    case GETACL:
        if (read_entries(t, entries) != 0)
            return -1;
        // COUNT is the room in BUF, in entries; GETACLCNT tells how much is needed. Too little
        // fails before anything is copied.
        if (count < 0 || static_cast<size_t>(count) < entries.size()) {
            errno = ENOSPC;
            return -1;
        }
        std::copy(entries.begin(), entries.end(), static_cast<aclent_t *>(buf));
        return static_cast<int>(entries.size());
    case SETACL:
        if (write_entries(t, count, static_cast<const aclent_t *>(buf)) != 0)
            return -1;
        return 0;
    case ACE_GETACL:
    case ACE_SETACL:
    case ACE_GETACLCNT:
        // Known commands without support here, told apart from unknown ones, which get EINVAL.
        errno = ENOSYS;
        return -1;
    default:
        errno = EINVAL;
        return -1;
    }
}

int acl(const char *name, int cmd, int count, void *buf)
{
    return dispatch({name, -1}, cmd, count, buf);
}

// Tells whether the file has the attribute itself, which facl hides by answering from the mode: 1
// when present, 0 when absent, -1 on other errors.
int facl_present(int fd)
{
    if (fgetxattr(fd, access_acl_xattr, nullptr, 0) >= 0)
        return 1;
    return errno == ENODATA ? 0 : -1;
}

int facl(int fd, int cmd, int count, void *buf)
{
    return dispatch({nullptr, fd}, cmd, count, buf);
}

}  // namespace fieldkit
