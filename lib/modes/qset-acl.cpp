/*
 * Sets a mode by replacing the file's ACL, and tells whether an ACL says more than a mode can.
 * qset_acl first has probe_ace_layout read the file's ACE ACL; when there is one,
 * ace_entries_for_mode builds its replacement in the same layout. Without one, or when that kind
 * is refused, it writes three classic entries, and plain chmod serves where ACLs are not
 * supported. acl_nontrivial and acl_ace_nontrivial judge entries already fetched and touch no
 * file. errno picks the next step after a failure, so no other call may come between the failing
 * one and its test.
 */
#include "qset-acl.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace fieldkit {

// Entries of the older ACE layout name their class with these flags and
// carry the rwx bits directly as their access mask.
enum : unsigned short {
    OLD_ACE_OWNER = 0x0100,
    OLD_ACE_GROUP = 0x0200,
    OLD_ACE_OTHER = 0x0400,
    OLD_ACE_FLAGS = OLD_ACE_OWNER | OLD_ACE_GROUP | OLD_ACE_OTHER,
};

// What the owner may always do to the file's metadata, and what everyone
// may always read of it.
static const unsigned owner_metadata_rights =
    ACE_WRITE_NAMED_ATTRS | ACE_WRITE_ATTRIBUTES | ACE_WRITE_ACL | ACE_WRITE_OWNER;
static const unsigned everyone_metadata_rights =
    ACE_READ_NAMED_ATTRS | ACE_READ_ATTRIBUTES | ACE_READ_ACL | ACE_SYNCHRONIZE;

static const unsigned ace_r = ACE_READ_DATA;
// Writing is two rights in an ACE; the w of a mode stands for both together.
static const unsigned ace_w = ACE_WRITE_DATA | ACE_APPEND_DATA;
static const unsigned ace_x = ACE_EXECUTE;

int chmod_or_fchmod(const char *name, int desc, mode_t mode)
{
    return desc != -1 ? fchmod(desc, mode) : chmod(name, mode);
}

bool mode_already_exact(int desc, const struct stat &st, mode_t mode)
{
    // A descriptor is required, and comparing all 12 bits first spares the ACL read when they
    // differ.
    if (desc < 0 || (st.st_mode & 07777) != (mode & 07777))
        return false;
    int acl = facl_present(desc);
    // A file system that keeps no ACLs gave the file none.
    return acl == 0 || (acl < 0 && errno == ENOTSUP);
}

static int acl_call(const char *name, int desc, int cmd, int count, void *buf)
{
    return desc != -1 ? facl(desc, cmd, count, buf) : acl(name, cmd, count, buf);
}

// Only the types are examined: a USER or GROUP entry names someone a mode has no bits for.
bool acl_nontrivial(int count, const aclent_t *entries)
{
    for (int i = 0; i < count; i++) {
        int type = entries[i].a_type;
        if (type != USER_OBJ && type != GROUP_OBJ && type != OTHER_OBJ && type != CLASS_OBJ)
            return true;
    }
    return false;
}

static bool old_ace_layout(int count, const ace_t *entries)
{
    // A single entry with an old flag makes the whole list count as old.
    for (int i = 0; i < count; i++)
        if (entries[i].a_flags & OLD_ACE_FLAGS)
            return true;
    return false;
}

// Whether BITS is made of whole r, w and x groups only: one of 0, 0x1, 0x6,
// 0x7, 0x20, 0x21, 0x26, 0x27.
static bool whole_letter_groups(unsigned bits)
{
    if (bits & ~(ace_r | ace_w | ace_x))
        return false;
    // Data write without append, or the reverse, has no letter: 0x3 fails, 0x7 passes.
    return (bits & ace_w) == 0 || (bits & ace_w) == ace_w;
}

static bool splits_write(unsigned deny)
{
    // The group test in acl_ace_nontrivial sees deny and allow joined, so denying 0x2 and allowing
    // 0x4 passes it as 0x6. Looking at the deny side is enough, as the two sides share no bit by
    // then.
    return ((deny & ACE_WRITE_DATA) != 0) != ((deny & ACE_APPEND_DATA) != 0);
}

bool acl_ace_nontrivial(int count, const ace_t *entries)
{
    if (old_ace_layout(count, entries)) {
        for (int i = 0; i < count; i++) {
            const ace_t &e = entries[i];
            if (e.a_type != ACE_ACCESS_ALLOWED_ACE_TYPE
                || (e.a_flags != OLD_ACE_OWNER && e.a_flags != OLD_ACE_GROUP
                    && e.a_flags != OLD_ACE_OTHER))
                return true;
        }
        return false;
    }

    unsigned owner_deny = 0, owner_allow = 0;
    unsigned group_deny = 0, group_allow = 0;
    unsigned everyone_deny = 0, everyone_allow = 0;
    // Entries of one class are merged into a deny and an allow mask, so a class may be spread over
    // several entries.
    for (int i = 0; i < count; i++) {
        const ace_t &e = entries[i];
        bool allowed = e.a_type == ACE_ACCESS_ALLOWED_ACE_TYPE;
        if (!allowed && e.a_type != ACE_ACCESS_DENIED_ACE_TYPE)
            return true;
        if (e.a_flags == ACE_OWNER)
            (allowed ? owner_allow : owner_deny) |= e.a_access_mask;
        else if (e.a_flags == (ACE_GROUP | ACE_IDENTIFIER_GROUP))
            (allowed ? group_allow : group_deny) |= e.a_access_mask;
        else if (e.a_flags == ACE_EVERYONE)
            (allowed ? everyone_allow : everyone_deny) |= e.a_access_mask;
        else
            return true;
    }

    if ((owner_deny & owner_allow) || (group_deny & group_allow)
        || (everyone_deny & everyone_allow))
        return true;
    // A mode cannot take these rights from the owner, so an ACL that does not allow them all is
    // nontrivial. They are then removed to leave the letters for the group test.
    if ((owner_allow & owner_metadata_rights) != owner_metadata_rights)
        return true;
    owner_allow &= ~owner_metadata_rights;
    if ((everyone_allow & everyone_metadata_rights) != everyone_metadata_rights)
        return true;
    everyone_allow &= ~everyone_metadata_rights;
    // The deny entry for everyone that ace_entries_for_mode builds carries the owner rights, so
    // they are masked out of that class here.
    if (!whole_letter_groups((owner_deny | owner_allow) & ~everyone_metadata_rights)
        || !whole_letter_groups((group_deny | group_allow) & ~everyone_metadata_rights)
        || !whole_letter_groups((everyone_deny | everyone_allow) & ~owner_metadata_rights))
        return true;
    return splits_write(owner_deny) || splits_write(group_deny) || splits_write(everyone_deny);
}

int ace_entries_for_mode(mode_t mode, bool old_layout, ace_t *entries)
{
    if (old_layout) {
        const unsigned short flags[3] = {OLD_ACE_OWNER, OLD_ACE_GROUP, OLD_ACE_OTHER};
        for (int i = 0; i < 3; i++) {
            entries[i].a_type = ACE_ACCESS_ALLOWED_ACE_TYPE;
            entries[i].a_flags = flags[i];
            entries[i].a_who = 0;
            entries[i].a_access_mask = (mode >> (6 - 3 * i)) & 7;
        }
        return 3;
    }

    struct start { unsigned short type, flags; unsigned mask; };
    static const start starts[6] = {
        {ACE_ACCESS_DENIED_ACE_TYPE, ACE_OWNER, 0},
        {ACE_ACCESS_ALLOWED_ACE_TYPE, ACE_OWNER, owner_metadata_rights},
        {ACE_ACCESS_DENIED_ACE_TYPE, ACE_GROUP | ACE_IDENTIFIER_GROUP, 0},
        {ACE_ACCESS_ALLOWED_ACE_TYPE, ACE_GROUP | ACE_IDENTIFIER_GROUP, 0},
        {ACE_ACCESS_DENIED_ACE_TYPE, ACE_EVERYONE, owner_metadata_rights},
        {ACE_ACCESS_ALLOWED_ACE_TYPE, ACE_EVERYONE, everyone_metadata_rights},
    };
    for (int i = 0; i < 6; i++) {
        entries[i].a_type = starts[i].type;
        entries[i].a_flags = starts[i].flags;
        entries[i].a_who = 0;
        entries[i].a_access_mask = starts[i].mask;
    }
    // Class c (owner, group, others) owns the deny entry 2c and the allow
    // entry 2c + 1; each letter goes to one of them.
    struct letter { mode_t bit; unsigned ace; };
    const letter letters[3] = {{4, ace_r}, {2, ace_w}, {1, ace_x}};
    for (int c = 0; c < 3; c++) {
        // For 0640 the owner gets deny 0x20 and allow 0x7, the group deny 0x26 and allow 0x1,
        // others deny 0x27, each on top of the starting masks.
        mode_t bits = (mode >> (6 - 3 * c)) & 7;
        for (const letter &l : letters)
            entries[2 * c + ((bits & l.bit) ? 1 : 0)].a_access_mask |= l.ace;
    }
    return 6;
}

// Learns from the file's ACE ACL, if it has one, which layout it uses.
// 1 the older layout, 0 the current one, -2 no ACE ACL, -1 (ENOMEM) the
// buffer could not grow.
static int probe_ace_layout(const char *name, int desc)
{
    enum { initial_capacity = 333 };
    ace_t stack_buf[initial_capacity];
    ace_t *buf = stack_buf;
    ace_t *heap_buf = nullptr;
    int capacity = initial_capacity;
    int count;
    for (;;) {
        count = acl_call(name, desc, ACE_GETACL, capacity, buf);
        // ENOSPC means the buffer was too small; any other failure ends the loop and counts as no
        // ACE ACL.
        if (count >= 0 || errno != ENOSPC)
            break;
        // Keeps the doubling below within int.
        if (capacity > (1 << 30) - 1) {
            free(heap_buf);
            errno = ENOMEM;
            return -1;
        }
        capacity *= 2;
        free(heap_buf);
        heap_buf = static_cast<ace_t *>(malloc(capacity * sizeof *heap_buf));
        if (!heap_buf) {
            errno = ENOMEM;
            return -1;
        }
        buf = heap_buf;
    }
    // Zero entries count as no ACE ACL. old_ace_layout reads buf, so a heap buffer is freed only
    // afterwards.
    int layout = count <= 0 ? -2 : old_ace_layout(count, buf) ? 1 : 0;
    free(heap_buf);
    return layout;
}

int qset_acl(const char *name, int desc, mode_t mode)
{
    int layout = probe_ace_layout(name, desc);
    if (layout == -1)
        return -1;
    if (layout >= 0) {
        ace_t entries[6];
        int count = ace_entries_for_mode(mode, layout == 1, entries);
        if (acl_call(name, desc, ACE_SETACL, count, entries) == 0)
            return (mode & 07000) ? chmod_or_fchmod(name, desc, mode) : 0;
        // ENOSYS goes straight to chmod, while EINVAL and ENOTSUP fall through to the classic
        // entries below.
        if (errno == ENOSYS)
            return chmod_or_fchmod(name, desc, mode);
        if (errno != EINVAL && errno != ENOTSUP)
            return -1;
    }

    // Three entries, with no named user or group and no CLASS_OBJ, say just what the nine
    // permission bits say.
    aclent_t entries[3] = {
        {USER_OBJ, 0, static_cast<unsigned short>((mode >> 6) & 7)},
        {GROUP_OBJ, 0, static_cast<unsigned short>((mode >> 3) & 7)},
        {OTHER_OBJ, 0, static_cast<unsigned short>(mode & 7)},
    };
    if (acl_call(name, desc, SETACL, 3, entries) != 0) {
        // Where ACLs are not supported there is none to replace, so the mode alone is enough.
        if (errno == ENOSYS || errno == EOPNOTSUPP)
            return chmod_or_fchmod(name, desc, mode);
        return -1;
    }
    // An ACL has no room for the set-id and sticky bits.
    if (mode & 07000)
        return chmod_or_fchmod(name, desc, mode);
    return 0;
}

}  // namespace fieldkit
