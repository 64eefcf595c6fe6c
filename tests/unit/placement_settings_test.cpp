// The placement steps read their settings from the record they are given, so
// records that differ can be tried one after another in the same process.
#include "compare.h"
#include "deploy.h"
#include "place.h"

#include "copy.h"
#include "error.h"
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {
namespace {

using testing_support::mode_of;
using testing_support::scratch_dir;
using testing_support::write_file;

// Sets just the mode and the SELinux choice; a test that cares about the owner or group fills in
// those fields afterwards.
deploy_settings settings_with_mode(mode_t mode)
{
    deploy_settings s;
    s.mode = mode;
    s.use_default_selinux_context = false;
    return s;
}

TEST(need_copy, decides_by_the_settings_it_is_given)
{
    scratch_dir dir;
    const std::string src = dir / "src";
    const std::string dest = dir / "dest";
    // The contents are equal, so a row's answer rests on the attributes alone. The modes differ on
    // purpose: asking for 0644 matches the source but still needs a copy, since the destination
    // has 0755.
    write_file(src, "same bytes\n", 0644);
    write_file(dest, "same bytes\n", 0755);
    cp_options x;
    cp_option_init(&x);

    struct row {
        const char *name;
        mode_t mode;
        uid_t owner;
        gid_t group;
        bool needed;
    };
    // An id of -1 asks for no particular owner or group, so it must not count as a difference.
    const uid_t no_owner = static_cast<uid_t>(-1);
    const gid_t no_group = static_cast<gid_t>(-1);
    const row rows[] = {
        {"same mode, owner and group", 0755, no_owner, no_group, false},
        {"another mode", 0644, no_owner, no_group, true},
        {"a set-ID bit", 04755, no_owner, no_group, true},
        {"the destination's owner", 0755, getuid(), no_group, false},
        {"another owner", 0755, getuid() + 1, no_group, true},
        {"another group", 0755, no_owner, getgid() + 1, true},
    };
    for (const row &r : rows) {
        deploy_settings s = settings_with_mode(r.mode);
        s.owner_id = r.owner;
        s.group_id = r.group;
        EXPECT_EQ(need_copy(src.c_str(), AT_FDCWD, dest.c_str(), dest.c_str(), s, &x), r.needed)
            << r.name;
    }
}

TEST(change_attributes, gives_the_mode_of_its_settings_through_the_descriptor)
{
    set_program_name("deploy");
    scratch_dir dir;
    const std::string file = dir / "f";
    // The file starts at 0600, so each pass of the loop below makes a real change, the last one
    // back to 0600.
    write_file(file, "", 0600);
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (mode_t mode : {0640, 0755, 0600}) {
        // No file is called "shown-name", so the mode can only have changed through the
        // descriptor; the name serves the error message.
        EXPECT_TRUE(change_attributes(fd, "shown-name", settings_with_mode(mode)));
        EXPECT_EQ(mode_of(file), mode);
    }
    close(fd);

    testing::internal::CaptureStderr();
    // Descriptor -1 makes the change fail with EBADF, whose text ends the message; the "deploy"
    // prefix comes from set_program_name above.
    EXPECT_FALSE(change_attributes(-1, "shown-name", settings_with_mode(0644)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "deploy: cannot change permissions of 'shown-name': Bad file descriptor\n");
}

}  // namespace
}  // namespace fieldkit
