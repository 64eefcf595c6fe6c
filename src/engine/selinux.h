// The security-context layer.  This system has no security module behind
// it: every operation fails with ENOTSUP, and the users below reduce to
// their "not enabled" answers.
#pragma once

#include <sys/types.h>

namespace fieldkit {

struct cp_options;

using security_context_t = char *;

bool is_selinux_enabled();
int getfilecon(const char *name, security_context_t *context);
int lgetfilecon(const char *name, security_context_t *context);
int lsetfilecon(const char *name, const char *context);
int setfscreatecon(const char *context);
int matchpathcon(const char *name, mode_t mode, security_context_t *context);
bool restorecon(const char *name, bool recurse, bool preserve);
int defaultcon(const char *name, mode_t mode);
void freecon(security_context_t context);

// ENOTSUP or ENODATA: the file or file system has no contexts.
bool ignorable_ctx_err(int err);

void setdefaultfilecon(const char *name);
bool set_process_security_ctx(const char *src_name, const char *dst_name, mode_t mode,
                              bool new_dst, const cp_options *x);
// What set_file_security_ctx asks of restorecon: PROCESS_LOCAL is its
// preserve, RECURSE its recurse.
struct file_ctx_options {
    bool process_local = false;
    bool recurse = false;
};
bool set_file_security_ctx(const char *dst_name, const file_ctx_options &how, const cp_options *x);
void restore_default_fscreatecon_or_die();

}  // namespace fieldkit
