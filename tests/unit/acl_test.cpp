/*
 * Tests an ACL layer and the set, copy and triviality functions above it. The tests that touch
 * files give one an access ACL with a named user through give_named_user_acl, call the function,
 * then read the result back by routes that do not rely on that function: the raw extended
 * attribute, the mode, and getfacl where it exists. Those that need ACLs kept skip on a scratch
 * file system without them. The tests from acl_nontrivial on use no files: they build entry arrays
 * and compare them, or ask whether a plain mode could express them.
 */
#include "acl-layer.h"
#include "qcopy-acl.h"
#include "qset-acl.h"

#include "copy-internal.h"
#include "error.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {
namespace {

using testing_support::make_dir;
using testing_support::mode_of;
using testing_support::prerequisite;
using testing_support::scratch_dir;
using testing_support::write_file;

// The named entry is recognised by this ID alone, in the layer's entries and in getfacl's numeric
// output; no such account has to exist.
constexpr uid_t named_user = 1234;
// Differs from what run_in_child itself returns (0, 1, or 128 and above), so a failed set-up can
// be told from a failed expectation.
constexpr int child_without_ramfs = 77;

// The kernel's binary ACL form, written here independently of the layer.
std::string kernel_acl(const std::vector<aclent_t> &entries)
{
    // Appends the low BYTES bytes of V, lowest first, whatever the byte order of the host: 1234 is
    // 0x04D2 and in four bytes becomes D2 04 00 00.
    auto le = [](std::string &out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++, v >>= 8)
            out.push_back(static_cast<char>(v & 0xFF));
    };
    std::string out;
    // The header is the version number, 2, in four bytes. Each entry then adds eight: type,
    // permissions and ID, so five entries make 4 + 5 * 8 = 44 bytes.
    le(out, 2, 4);
    for (const aclent_t &e : entries) {
        le(out, e.a_type, 2);
        le(out, e.a_perm, 2);
        // Only named entries have an ID in the kernel's form; the others hold all ones there,
        // although aclent_t gives them 0.
        le(out, e.a_type == USER || e.a_type == GROUP ? e.a_id : 0xFFFFFFFF, 4);
    }
    return out;
}

// owner rw-, named user rw-, group r--, mask rw-, others ---
const std::vector<aclent_t> named_user_acl = {
    {USER_OBJ, 0, 6}, {USER, named_user, 6}, {GROUP_OBJ, 0, 4}, {CLASS_OBJ, 0, 6},
    {OTHER_OBJ, 0, 0},
};

// 0 and the errno of getxattr for the access ACL; ENODATA means "none".
int access_acl_errno(const std::string &name)
{
    return getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0) < 0 ? errno : 0;
}

// Asks for the count first and sizes the buffer by it. When the count fails, the expectation is
// recorded and the result is empty, so callers need not handle a negative size.
std::vector<aclent_t> entries_of(const std::string &name)
{
    int count = acl(name.c_str(), GETACLCNT, 0, nullptr);
    EXPECT_GE(count, 0) << strerror(errno);
    std::vector<aclent_t> entries(count < 0 ? 0 : count);
    EXPECT_EQ(acl(name.c_str(), GETACL, count, entries.data()), count);
    return entries;
}

// Compares type and ID but not permissions, so an entry counts even when the mask leaves it no
// effect.
bool has_named_user(const std::string &name)
{
    for (const aclent_t &e : entries_of(name))
        if (e.a_type == USER && e.a_id == named_user)
            return true;
    return false;
}

void give_named_user_acl(const std::string &name)
{
    // Others, mask, named user, owner, group: far from the kernel's order, so every use of this
    // helper also needs the layer to sort what it is given.
    std::vector<aclent_t> unsorted = {named_user_acl[4], named_user_acl[3], named_user_acl[1],
                                      named_user_acl[0], named_user_acl[2]};
    ASSERT_EQ(acl(name.c_str(), SETACL, unsorted.size(), unsorted.data()), 0)
        << strerror(errno);
    // Makes sure that there is an entry to lose; without it, a later check that the ACL is gone
    // would pass for a file that never had one.
    ASSERT_TRUE(has_named_user(name));
}

// The attribute itself must be gone, not merely reduced to the basic entries. The layer then makes
// up three entries from the mode: owner, group and others.
void expect_only_the_mode(const std::string &name, mode_t mode)
{
    EXPECT_EQ(access_acl_errno(name), ENODATA) << name;
    EXPECT_EQ(acl(name.c_str(), GETACLCNT, 0, nullptr), 3) << name;
    EXPECT_EQ(mode_of(name), mode) << name;
    // getfacl is a second opinion that does not go through the layer. Where it is missing the
    // checks above stand alone, and the test is not skipped.
    if (!testing_support::have(testing_support::prerequisite::getfacl))
        return;
    testing_support::run_options o;
    o.program = "/usr/bin/getfacl";
    // -n prints IDs as numbers, which the search for the named user relies on; -c leaves out the
    // header with the file's name and owner.
    testing_support::run_result r = testing_support::run({"-cn", name}, o);
    EXPECT_EQ(r.out.find("mask::"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("user:" + std::to_string(named_user)), std::string::npos) << r.out;
}

TEST(acl_layer, serves_the_access_acl_from_the_kernel)
{
    SKIP_UNLESS(prerequisite::acls);
    scratch_dir dir;
    const std::string file = dir / "f";
    write_file(file, "x", 0751);

    // Without the attribute, the mode is the ACL.
    aclent_t three[3];
    EXPECT_EQ(acl(file.c_str(), GETACL, 3, three), 3);
    // The digits of 0751 taken one by one: 7 for the owner, 5 for the group, 1 for others.
    const aclent_t from_mode[3] = {{USER_OBJ, 0, 7}, {GROUP_OBJ, 0, 5}, {OTHER_OBJ, 0, 1}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(three[i].a_type, from_mode[i].a_type) << i;
        EXPECT_EQ(three[i].a_perm, from_mode[i].a_perm) << i;
    }

    // Entries go in in any order and come back in the kernel's.
    give_named_user_acl(file);
    std::vector<aclent_t> got = entries_of(file);
    // Must stop the test on a mismatch, since the loop indexes both vectors by the size of one.
    ASSERT_EQ(got.size(), named_user_acl.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].a_type, named_user_acl[i].a_type) << i;
        // The unnamed entries must come back with ID 0, not with the all-ones value that the
        // kernel stores for them.
        EXPECT_EQ(got[i].a_id, named_user_acl[i].a_id) << i;
        EXPECT_EQ(got[i].a_perm, named_user_acl[i].a_perm) << i;
    }
    char raw[64];
    ssize_t n = getxattr(file.c_str(), "system.posix_acl_access", raw, sizeof raw);
    // Compares the stored bytes with the form built in this test, so that matching mistakes in the
    // layer's reading and writing cannot cancel out. The value is 44 bytes and fits RAW; a failed
    // read compares as an empty string.
    EXPECT_EQ(std::string(raw, n > 0 ? n : 0), kernel_acl(named_user_acl));
    // The group bits show the mask.
    EXPECT_EQ(mode_of(file), 0660u);

    // Five entries do not fit in four slots: the call must fail rather than hand back a shortened
    // ACL. errno is cleared first so that an old value cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(acl(file.c_str(), GETACL, 4, got.data()), -1);
    EXPECT_EQ(errno, ENOSPC);

    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(facl(fd, GETACLCNT, 0, nullptr), 5);
    ace_t ace[4];
    // The layer serves only the aclent_t form; each command for the ace_t form must be refused
    // with ENOSYS.
    for (int cmd : {ACE_GETACL, ACE_SETACL, ACE_GETACLCNT}) {
        errno = 0;
        EXPECT_EQ(facl(fd, cmd, 4, ace), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
    close(fd);

    errno = 0;
    EXPECT_EQ(acl((dir / "missing").c_str(), GETACLCNT, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(qset_acl, replaces_an_extended_acl_by_the_mode)
{
    SKIP_UNLESS(prerequisite::acls);
    scratch_dir dir;
    // Besides ordinary modes, one with no permissions at all and the set-user-ID, set-group-ID and
    // sticky bits, which the ACL entries cannot hold and which must therefore be set through the
    // mode.
    const mode_t modes[] = {0600, 0755, 0640, 0, 04755, 02750, 01777};
    for (mode_t mode : modes) {
        for (bool by_descriptor : {false, true}) {
            // The mode appears in decimal in a failure's trace: 0600 shows as 384.
            SCOPED_TRACE(std::to_string(mode) + (by_descriptor ? " fd" : " name"));
            const std::string file = dir / "f";
            write_file(file, "x", 0644);
            give_named_user_acl(file);
            // Opened while the file is still readable; after the call its mode may be 0. A
            // descriptor of -1 leaves the function only the name to work with.
            int fd = by_descriptor ? open(file.c_str(), O_RDONLY) : -1;
            EXPECT_EQ(qset_acl(file.c_str(), fd, mode), 0) << strerror(errno);
            if (fd >= 0)
                close(fd);
            expect_only_the_mode(file, mode);
            // Each round needs a new file, since an ordinary user could not open one left with
            // mode 0 for writing.
            unlink(file.c_str());
        }
    }
}

TEST(qset_acl, overrides_an_inherited_default_acl)
{
    SKIP_UNLESS(prerequisite::acls);
    scratch_dir dir;
    const std::string sub = dir / "d";
    make_dir(sub, 0755);
    // A default ACL on a directory becomes the access ACL of files created in it, limited by the
    // mode asked for: with 0600 the mask drops from 7 to 0, but the named entry is still there.
    const std::string inherited = kernel_acl({{USER_OBJ, 0, 7}, {USER, named_user, 7},
                                              {GROUP_OBJ, 0, 5}, {CLASS_OBJ, 0, 7},
                                              {OTHER_OBJ, 0, 5}});
    ASSERT_EQ(setxattr(sub.c_str(), "system.posix_acl_default", inherited.data(),
                       inherited.size(), 0),
              0)
        << strerror(errno);
    const std::string file = sub + "/f";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(has_named_user(file));
    // The mode is 0600 already, so a function that only compared or changed mode bits would leave
    // the inherited entry behind.
    EXPECT_EQ(set_acl(file.c_str(), fd, 0600), 0);
    EXPECT_EQ(close(fd), 0);
    expect_only_the_mode(file, 0600);
}

TEST(qcopy_acl, copies_a_named_user_entry)
{
    SKIP_UNLESS(prerequisite::acls);
    scratch_dir dir;
    const std::string src = dir / "src";
    write_file(src, "x", 0644);
    give_named_user_acl(src);
    // Both files are given by name alone in the first round and with descriptors in the second;
    // the result must be the same.
    for (bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "fd" : "name");
        const std::string dst = dir / "dst";
        write_file(dst, "", 0600);
        int src_fd = by_descriptor ? open(src.c_str(), O_RDONLY) : -1;
        int dst_fd = by_descriptor ? open(dst.c_str(), O_RDONLY) : -1;
        EXPECT_EQ(copy_acl(src.c_str(), src_fd, dst.c_str(), dst_fd, mode_of(src)), 0);
        if (by_descriptor) {
            close(src_fd);
            close(dst_fd);
        }
        EXPECT_TRUE(has_named_user(dst));
        // The destination started at 0600. Its group bits become 6 because they show the copied
        // mask, not the group entry's 4.
        EXPECT_EQ(mode_of(dst), 0660u);
        unlink(dst.c_str());
    }
}

TEST(qcopy_acl, without_an_extended_acl_sets_the_mode)
{
    SKIP_UNLESS(prerequisite::acls);
    scratch_dir dir;
    struct row { mode_t src_mode, mode; };
    // In the last row the mode asked for differs from the source's, which shows that the argument
    // decides and the source's own mode does not.
    const row rows[] = {{0644, 0644}, {0750, 0750}, {0755, 04755}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mode));
        const std::string src = dir / "src", dst = dir / "dst";
        write_file(src, "x", r.src_mode);
        write_file(dst, "", 0600);
        // The destination starts with an extended ACL that the source lacks, so the copy has to
        // remove entries as well as set the mode.
        give_named_user_acl(dst);
        EXPECT_EQ(qcopy_acl(src.c_str(), -1, dst.c_str(), -1, r.mode), 0) << strerror(errno);
        expect_only_the_mode(dst, r.mode);
    }
}

TEST(set_acl, reports_failures)
{
    set_program_name("deploy");
    scratch_dir dir;
    const std::string missing = dir / "missing", file = dir / "f";
    write_file(file, "x");
    struct row { std::function<int()> call; int result; std::string message; };
    // The results tell the sides apart: -2 when the source's ACL cannot be read, -1 when setting
    // the destination fails. Each message is what follows the program's name.
    const row rows[] = {
        {[&] { return set_acl(missing.c_str(), -1, 0600); }, -1,
         ": setting permissions for '" + missing + "': No such file or directory\n"},
        {[&] { return copy_acl(missing.c_str(), -1, file.c_str(), -1, 0600); }, -2,
         ": '" + missing + "': No such file or directory\n"},
        {[&] { return copy_acl(file.c_str(), -1, missing.c_str(), -1, 0600); }, -1,
         ": preserving permissions for '" + missing + "': No such file or directory\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        int result = r.call();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, r.result) << r.message;
        EXPECT_EQ(err, std::string(program_name) + r.message);
    }
}

// Runs BODY in a child with a private mount namespace and a ramfs, which keeps
// no ACLs, mounted on MOUNT_POINT.
int with_ramfs(const std::string &mount_point, const std::function<void()> &body)
{
    // The mounts are made private before the ramfs is mounted, as a shared mount would pass it on
    // to the parent's namespace. Nothing unmounts it: the namespace ends with the child.
    return testing_support::run_in_child([&] {
        if (unshare(CLONE_NEWNS) != 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("ramfs", mount_point.c_str(), "ramfs", 0, "mode=0755") != 0)
            _exit(child_without_ramfs);
        body();
    });
}

TEST(qset_acl, is_chmod_where_acls_are_not_kept)
{
    SKIP_UNLESS(prerequisite::acls);
    SKIP_UNLESS(prerequisite::ramfs);
    scratch_dir dir;
    // The source files are made on the scratch file system, which keeps ACLs; only what lies below
    // MNT is on the ramfs.
    const std::string src = dir / "src", trivial = dir / "trivial", mnt = dir / "mnt";
    write_file(src, "x", 0644);
    give_named_user_acl(src);
    write_file(trivial, "x", 0640);
    make_dir(mnt);
    int status = with_ramfs(mnt, [&] {
        const std::string dst = mnt + "/dst";
        write_file(dst, "", 0600);
        // If this ramfs does keep ACLs, the expectations below do not apply, so the child leaves
        // with the set-up status.
        if (access_acl_errno(dst) != EOPNOTSUPP)
            _exit(child_without_ramfs);
        errno = 0;
        EXPECT_EQ(acl(dst.c_str(), GETACLCNT, 0, nullptr), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);

        EXPECT_EQ(qset_acl(dst.c_str(), -1, 04751), 0);
        EXPECT_EQ(mode_of(dst), 04751u);
        // A trivial ACL is carried by the mode alone.
        EXPECT_EQ(qcopy_acl(trivial.c_str(), -1, dst.c_str(), -1, 0640), 0);
        EXPECT_EQ(mode_of(dst), 0640u);
        // A named-user entry is lost, which is an error; the mode is still set.
        errno = 0;
        EXPECT_EQ(qcopy_acl(src.c_str(), -1, dst.c_str(), -1, 0660), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        EXPECT_EQ(mode_of(dst), 0660u);
        // The source's ACL cannot be read there: the mode is all there is.
        EXPECT_EQ(qcopy_acl(dst.c_str(), -1, trivial.c_str(), -1, 0604), 0);
        EXPECT_EQ(mode_of(trivial), 0604u);
    });
    // The prerequisite was probed before, so a set-up that fails here counts as a failure, not a
    // skip.
    EXPECT_EQ(status, 0) << (status == child_without_ramfs ? "no ramfs without ACLs" : "");
}

TEST(acl_nontrivial, sees_named_entries)
{
    struct row { std::vector<aclent_t> entries; bool nontrivial; };
    // The count alone does not decide: the second and last rows both have three entries and differ
    // in the answer. A mask without named entries, as in the third row, is still trivial.
    const row rows[] = {
        {{}, false},
        {{{USER_OBJ, 0, 6}, {GROUP_OBJ, 0, 4}, {OTHER_OBJ, 0, 4}}, false},
        {{{USER_OBJ, 0, 6}, {GROUP_OBJ, 0, 4}, {CLASS_OBJ, 0, 4}, {OTHER_OBJ, 0, 4}}, false},
        {named_user_acl, true},
        {{{USER_OBJ, 0, 6}, {GROUP, 7, 4}, {OTHER_OBJ, 0, 4}}, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(acl_nontrivial(r.entries.size(), r.entries.data()), r.nontrivial)
            << r.entries.size();
}

TEST(ace_entries_for_mode, builds_the_six_entries_for_0640)
{
    // A deny and an allow entry each for owner, group and everyone. For 0640 the owner is denied
    // only execute, the group is denied writing and execute, and everyone is denied all three. A
    // mode's write bit stands for both ACE_WRITE_DATA and ACE_APPEND_DATA.
    const ace_t want[6] = {
        {0, ACE_EXECUTE, ACE_OWNER, ACE_ACCESS_DENIED_ACE_TYPE},
        {0, 0xC0110 | ACE_READ_DATA | ACE_WRITE_DATA | ACE_APPEND_DATA, ACE_OWNER,
         ACE_ACCESS_ALLOWED_ACE_TYPE},
        {0, ACE_WRITE_DATA | ACE_APPEND_DATA | ACE_EXECUTE, ACE_GROUP | ACE_IDENTIFIER_GROUP,
         ACE_ACCESS_DENIED_ACE_TYPE},
        {0, ACE_READ_DATA, ACE_GROUP | ACE_IDENTIFIER_GROUP, ACE_ACCESS_ALLOWED_ACE_TYPE},
        {0, 0xC0110 | ACE_READ_DATA | ACE_WRITE_DATA | ACE_APPEND_DATA | ACE_EXECUTE,
         ACE_EVERYONE, ACE_ACCESS_DENIED_ACE_TYPE},
        {0, 0x120088, ACE_EVERYONE, ACE_ACCESS_ALLOWED_ACE_TYPE},
    };
    ace_t got[6];
    ASSERT_EQ(ace_entries_for_mode(0640, false, got), 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(got[i].a_who, want[i].a_who) << i;
        EXPECT_EQ(got[i].a_access_mask, want[i].a_access_mask) << i;
        EXPECT_EQ(got[i].a_flags, want[i].a_flags) << i;
        EXPECT_EQ(got[i].a_type, want[i].a_type) << i;
    }
}

TEST(ace_entries_for_mode, builds_the_three_older_entries)
{
    ace_t got[6];
    // The older layout has allow entries only, whose masks are the mode's digits 7, 5 and 1; the
    // set-user-ID bit of 04751 appears in none of them.
    ASSERT_EQ(ace_entries_for_mode(04751, true, got), 3);
    const unsigned short flags[3] = {0x0100, 0x0200, 0x0400};
    const unsigned masks[3] = {7, 5, 1};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].a_type, ACE_ACCESS_ALLOWED_ACE_TYPE) << i;
        EXPECT_EQ(got[i].a_flags, flags[i]) << i;
        EXPECT_EQ(got[i].a_access_mask, masks[i]) << i;
        EXPECT_EQ(got[i].a_who, 0u) << i;
    }
}

TEST(acl_ace_nontrivial, holds_every_acl_written_for_a_mode_trivial)
{
    // All 512 permission modes in both layouts: the writer and the judge of these entries must
    // agree, or a file with a plain mode would be taken for one with an extended ACL.
    for (mode_t mode = 0; mode <= 0777; mode++) {
        for (bool old_layout : {false, true}) {
            ace_t entries[6];
            int count = ace_entries_for_mode(mode, old_layout, entries);
            EXPECT_FALSE(acl_ace_nontrivial(count, entries)) << mode << " " << old_layout;
        }
    }
}

TEST(acl_ace_nontrivial, sees_what_a_mode_cannot_say)
{
    ace_t base[6];
    ace_entries_for_mode(0640, false, base);
    struct row { const char *what; int index; ace_t entry; };
    // Each row makes one change to the trivial ACL for 0640, so the reason for the answer is
    // known. INDEX 6 appends an entry; a lower one replaces the entry there. The overlap row, for
    // instance, denies the owner the read access that entry 1 allows.
    const row rows[] = {
        {"named user", 6, {named_user, ACE_READ_DATA, 0, ACE_ACCESS_ALLOWED_ACE_TYPE}},
        {"unknown type", 6, {0, ACE_READ_DATA, ACE_OWNER, 2}},
        {"deny and allow overlap", 0,
         {0, ACE_EXECUTE | ACE_READ_DATA, ACE_OWNER, ACE_ACCESS_DENIED_ACE_TYPE}},
        {"owner lacks metadata rights", 1,
         {0, ACE_WRITE_ACL | ACE_READ_DATA, ACE_OWNER, ACE_ACCESS_ALLOWED_ACE_TYPE}},
        {"everyone lacks read rights", 5, {0, 0, ACE_EVERYONE, ACE_ACCESS_ALLOWED_ACE_TYPE}},
        {"a stray bit", 3,
         {0, ACE_READ_DATA | ACE_WRITE_OWNER, ACE_GROUP | ACE_IDENTIFIER_GROUP,
          ACE_ACCESS_ALLOWED_ACE_TYPE}},
        {"group without the identifier flag", 3,
         {0, ACE_READ_DATA, ACE_GROUP, ACE_ACCESS_ALLOWED_ACE_TYPE}},
    };
    for (const row &r : rows) {
        ace_t entries[7];
        std::copy(base, base + 6, entries);
        entries[r.index] = r.entry;
        // The seventh slot is filled only by a row that appends; otherwise the count must leave it
        // out, as it is uninitialised.
        int count = r.index == 6 ? 7 : 6;
        EXPECT_TRUE(acl_ace_nontrivial(count, entries)) << r.what;
    }

    // Half of a write denied, the other half allowed.
    ace_t split[6];
    std::copy(base, base + 6, split);
    // Between them the two entries still cover each of the group's bits once, without overlap, but
    // a mode has a single write bit and cannot grant appending without overwriting.
    split[2].a_access_mask = ACE_WRITE_DATA | ACE_EXECUTE;
    split[3].a_access_mask = ACE_READ_DATA | ACE_APPEND_DATA;
    EXPECT_TRUE(acl_ace_nontrivial(6, split));

    ace_t old[6];
    ace_entries_for_mode(0640, true, old);
    old[1].a_type = ACE_ACCESS_DENIED_ACE_TYPE;
    EXPECT_TRUE(acl_ace_nontrivial(3, old));
    // Written again to undo the change of type above, so that the added fourth entry is the only
    // thing that can make the ACL nontrivial.
    ace_entries_for_mode(0640, true, old);
    old[3] = {named_user, 4, 0x0100 | ACE_IDENTIFIER_GROUP, ACE_ACCESS_ALLOWED_ACE_TYPE};
    EXPECT_TRUE(acl_ace_nontrivial(4, old));
}

}  // namespace
}  // namespace fieldkit
