#include "staging.h"

#include "error.h"
#include "filenamecat.h"
#include "fs-type.h"
#include "quotearg.h"
#include "safe-walk.h"
#include "settings.h"
#include "xalloc.h"

#include <cerrno>
#include <linux/magic.h>

namespace fieldkit {

namespace {

// The calling thread's staging directory: where it lies, and its name there.
thread_local int staged_in = -1;
thread_local const char *staged_as = nullptr;

}  // namespace

bool staging_pays(const deploy_settings &s, int dir_fd)
{
    if (!s.atomic || s.strip_files || s.validate_command || dir_fd < 0)
        return false;
    long type = file_system_type(dir_fd);
    return (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == TMPFS_MAGIC)
           && dir_closed_to_others(dir_fd, true);
}

bool make_staging_dirs(int dir_fd, const char *dir_name, unsigned n, staging_dirs *sd)
{
    sd->parent_fd = dir_fd;
    sd->parent_name = dir_name;
    sd->dirs.resize(n);
    for (private_dir &d : sd->dirs) {
        if (make_private_dir(dir_fd, &d) != 0) {
            // Best effort: the workers then place their files as they would
            // without, and report whatever keeps them from doing so.
            for (auto it = sd->dirs.rbegin(); it != sd->dirs.rend(); ++it)
                (void) remove_private_dir(&*it);
            sd->dirs.clear();
            return false;
        }
    }
    return true;
}

void use_staging_dir(const staging_dirs *sd, int slot)
{
    auto at = static_cast<size_t>(slot - 1);
    bool has = sd && slot >= 1 && at < sd->dirs.size();
    staged_in = has ? sd->parent_fd : -1;
    staged_as = has ? sd->dirs[at].name.c_str() : nullptr;
}

const char *staging_dir_in(int dir_fd)
{
    return staged_as && dir_fd == staged_in ? staged_as : nullptr;
}

bool remove_staging_dirs(staging_dirs *sd)
{
    bool ok = true;
    // Newest first: each one's note lies above the one made before it.
    for (auto it = sd->dirs.rbegin(); it != sd->dirs.rend(); ++it) {
        std::string name = it->name;
        if (remove_private_dir(&*it) != 0) {
            unique_cstr full(file_name_concat(sd->parent_name, name.c_str(), nullptr));
            error(0, errno, "cannot remove %s", quote(full.get()));
            ok = false;
        }
    }
    sd->dirs.clear();
    return ok;
}

}  // namespace fieldkit
