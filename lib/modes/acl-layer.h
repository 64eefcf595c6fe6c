// The access-control-list calls the mode setters are written against:
// acl by name and facl by descriptor.  The classic commands are served by the
// POSIX access ACL in the system.posix_acl_access extended attribute; the ACE
// commands answer ENOSYS.  A file system without ACLs answers EOPNOTSUPP.
#pragma once

#include <sys/types.h>

namespace fieldkit {

enum {
    GETACL = 1,
    SETACL = 2,
    GETACLCNT = 3,
    ACE_GETACL = 4,
    ACE_SETACL = 5,
    ACE_GETACLCNT = 6,
};

// Classic entry types.
enum {
    USER_OBJ = 0x01,
    USER = 0x02,
    GROUP_OBJ = 0x04,
    GROUP = 0x08,
    CLASS_OBJ = 0x10,
    OTHER_OBJ = 0x20,
};

struct aclent_t {
    int a_type;
    uid_t a_id;
    unsigned short a_perm;
};

enum {
    ACE_ACCESS_ALLOWED_ACE_TYPE = 0,
    ACE_ACCESS_DENIED_ACE_TYPE = 1,
};
enum {
    ACE_OWNER = 0x1000,
    ACE_GROUP = 0x2000,
    ACE_EVERYONE = 0x4000,
    ACE_IDENTIFIER_GROUP = 0x0040,
};
enum : unsigned {
    ACE_READ_DATA = 0x1,
    ACE_WRITE_DATA = 0x2,
    ACE_APPEND_DATA = 0x4,
    ACE_READ_NAMED_ATTRS = 0x8,
    ACE_WRITE_NAMED_ATTRS = 0x10,
    ACE_EXECUTE = 0x20,
    ACE_READ_ATTRIBUTES = 0x80,
    ACE_WRITE_ATTRIBUTES = 0x100,
    ACE_READ_ACL = 0x20000,
    ACE_WRITE_ACL = 0x40000,
    ACE_WRITE_OWNER = 0x80000,
    ACE_SYNCHRONIZE = 0x100000,
};

struct ace_t {
    uid_t a_who;
    unsigned int a_access_mask;
    unsigned short a_flags;
    unsigned short a_type;
};

// BUF points at aclent_t or ace_t entries as CMD asks.  Returns a count (GET,
// GETCNT) or 0 (SET); -1 with errno on failure.
[[nodiscard]] int acl(const char *name, int cmd, int count, void *buf);
[[nodiscard]] int facl(int fd, int cmd, int count, void *buf);
// 1 when the file open at FD carries an access ACL, 0 when its file system
// keeps access ACLs and this file has none, -1 with errno otherwise (ENOTSUP:
// the file system keeps none).  One read of the attribute, never a write.
[[nodiscard]] int facl_present(int fd);

}  // namespace fieldkit
