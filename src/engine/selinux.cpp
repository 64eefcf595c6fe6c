// The security-context layer with no security module behind it.  The
// operations answer ENOTSUP; the users keep their full logic so that a
// platform with contexts only has to replace the operations.
#include "selinux.h"

#include "copy.h"
#include "error.h"
#include "quotearg.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace fieldkit {

bool is_selinux_enabled()
{
    return false;
}

int getfilecon(const char *, security_context_t *)
{
    errno = ENOTSUP;
    return -1;
}

// The context pointer is left unwritten on failure, so a caller may use it only after a result
// that is not negative.
int lgetfilecon(const char *, security_context_t *)
{
    errno = ENOTSUP;
    return -1;
}

int lsetfilecon(const char *, const char *)
{
    errno = ENOTSUP;
    return -1;
}

int setfscreatecon(const char *)
{
    errno = ENOTSUP;
    return -1;
}

int matchpathcon(const char *, mode_t, security_context_t *)
{
    errno = ENOTSUP;
    return -1;
}

bool restorecon(const char *, bool, bool)
{
    errno = ENOTSUP;
    return false;
}

int defaultcon(const char *, mode_t)
{
    errno = ENOTSUP;
    return -1;
}

// Has nothing to release, since no operation above hands out a context.
void freecon(security_context_t) {}

bool ignorable_ctx_err(int err)
{
    return err == ENOTSUP || err == ENODATA;
}

void setdefaultfilecon(const char *name)
{
    // The front end's selinux_enabled is this same answer, taken at start.
    if (!is_selinux_enabled())
        return;

    struct stat sb;
    // The link itself is examined, not its target, because lsetfilecon below labels the link too.
    // A name that cannot be examined is skipped silently.
    if (lstat(name, &sb) != 0)
        return;

    security_context_t context = nullptr;
    if (matchpathcon(name, sb.st_mode, &context) != 0 || context == nullptr
        || std::strcmp(context, "<<none>>") == 0) {
        if (context != nullptr)
            freecon(context);
        return;
    }
    if (lsetfilecon(name, context) != 0 && errno != ENOTSUP)
        error(0, 0, "warning: %s: failed to change context to %s", quotearg_colon(name), context);
    freecon(context);
}

namespace {

// Whether a context failure with error ERR is to be reported.
bool report_ctx_failure(const cp_options *x, int err)
{
    // With copy_contents set and both strict_preserve_context and fewer_diagnostics off, ENOTSUP
    // stays silent while EACCES is reported. Setting strict_preserve_context, or clearing
    // copy_contents, reports both.
    bool all_errors = !x->copy_contents || x->strict_preserve_context;
    bool some_errors = !all_errors && !x->fewer_diagnostics;
    return all_errors || (some_errors && !errno_unsupported(err));
}

}  // namespace

// Prepares the context that the next created file will get, so it has to run before the create.
// Preserving the source's context takes precedence over the default one, which is set only for a
// new destination. False comes back only under strict_preserve_context; other failures are at most
// reported.
bool set_process_security_ctx(const char *src_name, const char *dst_name, mode_t mode,
                              bool new_dst, const cp_options *x)
{
    if (x->preserve_security_context) {
        security_context_t context = nullptr;
        if (lgetfilecon(src_name, &context) < 0) {
            if (report_ctx_failure(x, errno))
                error(0, errno, "failed to get security context of %s", quote(src_name));
            if (x->strict_preserve_context)
                return false;
        } else {
            if (setfscreatecon(context) < 0) {
                if (report_ctx_failure(x, errno))
                    error(0, errno, "failed to set default file creation context to %s",
                          quote(context));
                if (x->strict_preserve_context) {
                    // The early return skips the release below, so the context is freed here as
                    // well.
                    freecon(context);
                    return false;
                }
            }
            freecon(context);
        }
    } else if (x->set_security_context && new_dst) {
        if (defaultcon(dst_name, mode) < 0 && !ignorable_ctx_err(errno))
            error(0, errno, "failed to set default file creation context for %s",
                  quote(dst_name));
    }
    return true;
}

// Returns false whenever restorecon fails, even if report_ctx_failure kept the message back, so a
// caller cannot take silence for success.
bool set_file_security_ctx(const char *dst_name, const file_ctx_options &how, const cp_options *x)
{
    if (restorecon(dst_name, how.recurse, how.process_local))
        return true;
    if (report_ctx_failure(x, errno))
        error(0, errno, "failed to set the security context of %s", quote_n(0, dst_name));
    return false;
}

// A null context puts file creation back to the policy's default. Since setfscreatecon here fails
// for every argument, reaching this call ends the program with status 1.
void restore_default_fscreatecon_or_die()
{
    if (setfscreatecon(nullptr) != 0)
        error(1, errno, "failed to restore the default file creation context");
}

}  // namespace fieldkit
