// Directory operands (-d) and the ancestors that -D creates, and the
// messages of a directory that could not be made.
#include "dirmode.h"

#include "copy.h"
#include "error.h"
#include "output.h"
#include "mkdir-p.h"
#include "quotearg.h"
#include "safe-walk.h"

#include <sys/stat.h>

namespace fieldkit {

// Ancestors are searchable and readable by everyone, whatever --mode says.
enum { DEFAULT_MODE = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH };

void announce_mkdir(const char *dir, void *options)
{
    const dir_context *context = static_cast<const dir_context *>(options);
    if (context->x->verbose)
        out_printf("%s: creating directory %s\n", program_name, quote(dir));
}

// COMPONENT is what mkdir and the flush act on, relative to the directory the walk stands in; DIR
// serves only the messages.
int make_ancestor(const char *dir, const char *component, void *options)
{
    int r = mkdir(component, DEFAULT_MODE);
    if (r == 0)
        announce_mkdir(dir, options);
    // The flush comes only after a successful mkdir, so on failure nothing runs in between and
    // errno is still mkdir's for the caller.
    const dir_context *context = static_cast<const dir_context *>(options);
    // Made, so the walk goes on; the operand fails at its end.
    if (r == 0 && context->settings->sync && sync_parent_dir(component) != 0) {
        error(0, errno, "cannot synchronize %s", quote(dir));
        // The return value stays 0 here, so this flag is the only trace of the failure;
        // process_dir and deploy_file_in_file_parents read it after the walk.
        context->flush_failed = true;
    }
    return r;
}

namespace {

void report(const char *dir, const mkdir_p_failure &failure)
{
    switch (failure.step) {
    case mkdir_p_step::create:
        error(0, failure.err, "cannot create directory %s", quote(dir));
        break;
    case mkdir_p_step::change_permissions:
        error(0, failure.err, "cannot change permissions of %s", quote(dir));
        break;
    case mkdir_p_step::change_owner_and_permissions:
        error(0, failure.err, "cannot change owner and permissions of %s", quote(dir));
        break;
    case mkdir_p_step::synchronize:
        error(0, failure.err, "cannot synchronize %s", quote(dir));
        break;
    case mkdir_p_step::follow_link:
        // Error number 0 keeps a system error text off the message: the link was refused by rule,
        // not by a failed call.
        error(0, 0, REFUSED_LINK_FORMAT, quote(failure.refused_link.c_str()));
        break;
    }
}

}  // namespace

bool make_directory(char *dir, savewd *wd, const mkdir_p_request &request)
{
    mkdir_p_failure failure;
    if (make_dir_parents(dir, wd, request, &failure))
        return true;
    // FAILURE is read only after a false return, which the walk explains through it.
    report(dir, failure);
    return false;
}

int process_dir(char *dir, savewd *wd, void *options)
{
    const dir_context *context = static_cast<const dir_context *>(options);
    const deploy_settings &s = *context->settings;
    // Cleared for each operand, since one context can serve several: a flag left from an earlier
    // operand would fail this one too.
    context->flush_failed = false;
    // The requested mode and owner are for DIR itself; a missing ancestor goes through
    // make_ancestor. With mode 0700 and operand a/b, a new "a" is asked for with 0755.
    bool ok = make_directory(dir, wd,
                             {.mode = s.dir_mode,
                              .mode_bits = s.dir_mode_bits,
                              .owner = s.owner_id,
                              .group = s.group_id,
                              .make_ancestor = make_ancestor,
                              .announce = announce_mkdir,
                              .options = options,
                              .sync_parent = s.sync,
                              .parents = &context->parents});
    // A directory made but not flushed still yields 1, although make_directory returned true.
    return ok && !context->flush_failed ? 0 : 1;
}

}  // namespace fieldkit
