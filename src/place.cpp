// The placement pipeline: copy (or skip it under --compare), strip,
// timestamps, then owner, group, mode and security context.
#include "deploy.h"

#include "copy.h"
#include "dirname.h"
#include "error.h"
#include "filenamecat.h"
#include "mkancesdirs.h"
#include "quotearg.h"
#include "savewd.h"
#include "selinux.h"
#include "utimens.h"
#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

// Under --compare, a destination that already holds what the placement would
// make: its type, content, mode, owner and group are right.
static bool already_placed(const char *from, const char *to, const deploy_settings &s,
                           const cp_options *x)
{
    return s.copy_only_if_needed && !need_copy(from, to, s, x);
}

static bool copy_needed_file(const char *from, const char *to, const cp_options *x)
{
    bool copy_into_self;
    return copy(from, to, false, x, &copy_into_self, nullptr);
}

bool copy_file(const char *from, const char *to, const deploy_settings &s, const cp_options *x)
{
    return already_placed(from, to, s, x) || copy_needed_file(from, to, x);
}

bool change_attributes(const char *name, const deploy_settings &s)
{
    bool ok = false;
    // The owner first: a set-ID bit in the mode must land on the final owner.
    if ((s.owner_id != static_cast<uid_t>(-1) || s.group_id != static_cast<gid_t>(-1))
        && lchown(name, s.owner_id, s.group_id) != 0)
        error(0, errno, "cannot change ownership of %s", quote(name));
    else if (chmod(name, s.mode) != 0)
        error(0, errno, "cannot change permissions of %s", quote(name));
    else
        ok = true;

    if (s.use_default_selinux_context)
        setdefaultfilecon(name);
    return ok;
}

bool change_timestamps(const struct stat *from_status, const char *to)
{
    struct timespec times[2] = {from_status->st_atim, from_status->st_mtim};
    if (utimens(to, times) != 0) {
        error(0, errno, "cannot set time stamps for %s", quote(to));
        return false;
    }
    return true;
}

bool deploy_file_in_file(const char *from, const char *to, const deploy_settings &s,
                         const cp_options *x)
{
    struct stat from_sb;
    if (x->preserve_timestamps && stat(from, &from_sb) != 0) {
        error(0, errno, "cannot stat %s", quote(from));
        return false;
    }
    // A destination left alone is not touched at all: every attribute it
    // would get is already its own, and it may sit on a read-only mount.
    if (already_placed(from, to, s, x))
        return true;
    if (!copy_needed_file(from, to, x))
        return false;
    if (s.strip_files && !strip(to, s)) {
        if (unlink(to) != 0)
            error(EXIT_FAILURE, errno, "cannot unlink %s", to);
        return false;
    }
    // The engine already gave a regular copy its source's times; stripping
    // rewrote them.
    if (x->preserve_timestamps && (s.strip_files || !S_ISREG(from_sb.st_mode))
        && !change_timestamps(&from_sb, to))
        return false;
    return change_attributes(to, s);
}

bool deploy_file_in_dir(const char *from, const char *to_dir, const deploy_settings &s,
                        const cp_options *x)
{
    unique_cstr to(file_name_concat(to_dir, last_component(from), nullptr));
    return deploy_file_in_file(from, to.get(), s, x);
}

bool deploy_file_in_file_parents(const char *from, char *to, const deploy_settings &s,
                                 const cp_options *x)
{
    // Every leading directory there: nothing to make, nowhere to go.
    if (mkancesdirs_exist(to))
        return deploy_file_in_file(from, to, s, x);

    bool save_working_directory = !(from[0] == '/' && to[0] == '/');
    savewd wd;
    savewd_init(&wd);
    if (!save_working_directory)
        savewd_finish(&wd);

    bool ok = true;
    dir_context context{&s, x};
    if (mkancesdirs(to, &wd, make_ancestor, &context) == -1) {
        error(0, errno, "cannot create directory %s", to);
        ok = false;
    }

    if (save_working_directory) {
        int restore_result = savewd_restore(&wd, ok ? 0 : 1);
        int restore_errno = errno;
        savewd_finish(&wd);
        if (restore_result > 0)
            return false;
        if (restore_result < 0 && ok) {
            error(0, restore_errno, "cannot create directory %s", to);
            return false;
        }
    }
    return ok && deploy_file_in_file(from, to, s, x);
}

bool target_directory_operand(const char *name)
{
    const char *b = last_component(name);
    bool looks_like_a_dir = !*b || ends_in_slash(b);
    struct stat st;
    int err = stat(name, &st) == 0 ? 0 : errno;
    bool is_a_dir = !err && S_ISDIR(st.st_mode);
    if (err && err != ENOENT)
        error(EXIT_FAILURE, err, "failed to access %s", quote(name));
    if (looks_like_a_dir && !is_a_dir)
        error(EXIT_FAILURE, err, "target %s is not a directory", quote(name));
    return is_a_dir;
}

}  // namespace fieldkit
