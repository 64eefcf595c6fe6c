// The options record's defaults and consistency rules, and the small
// services the engine's steps share.
//
// The consistency rules guard against programming errors in the callers,
// so they stay checked in optimised builds as well.
#undef NDEBUG
#include <cassert>

#include "copy-internal.h"
#include "file-id.h"
#include "file-set.h"
#include "hash-triple.h"
#include "priv-set.h"
#include "xalloc.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace fieldkit {

void cp_options_default(cp_options *x)
{
    std::memset(x, 0, sizeof *x);
    x->backup_suffix = default_backup_suffix;

    priv_set_t *pset = priv_allocset();
    if (pset == nullptr)
        xalloc_die();
    if (getppriv("Effective", pset) == 0) {
        x->chown_privilege = priv_ismember(pset, "file_chown");
        x->owner_privilege = priv_ismember(pset, "file_owner");
    }
    priv_freeset(pset);
}

bool valid_options(const cp_options *x)
{
    assert(x != nullptr);
    assert(static_cast<unsigned>(x->backup_type) <= BACKUP_NUMBERED);
    assert(x->backup_suffix != nullptr);
    assert(x->sparse_mode == SPARSE_NEVER || x->sparse_mode == SPARSE_AUTO
           || x->sparse_mode == SPARSE_ALWAYS);
    assert(x->reflink_mode == REFLINK_NEVER || x->reflink_mode == REFLINK_AUTO
           || x->reflink_mode == REFLINK_ALWAYS);
    assert(!(x->hard_link && x->symbolic_link));
    assert(!(x->reflink_mode == REFLINK_ALWAYS && x->sparse_mode != SPARSE_AUTO));
    return true;
}

bool chown_failure_ok(const cp_options *x)
{
    return (errno == EPERM || errno == EINVAL) && !x->chown_privilege;
}

bool owner_failure_ok(const cp_options *x)
{
    return (errno == EPERM || errno == EINVAL) && !x->owner_privilege;
}

namespace {

// The umask can only be read by setting it: it is put back at once.
mode_t read_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

mode_t cached_umask()
{
    // Initialised by the language once, safe from any thread.
    static const mode_t mask = read_umask();
    return mask;
}

bool triple_compare(const void *x, const void *y)
{
    const F_triple *a = static_cast<const F_triple *>(x);
    const F_triple *b = static_cast<const F_triple *>(y);
    // same_name examines directories, so it runs only for a likely match.
    return file_id_of(*a) == file_id_of(*b) && same_name_or_die(a->name, b->name);
}

void dest_info_init(cp_options *x)
{
    x->created_dests = hash_initialize(61, nullptr, triple_hash, triple_compare, triple_free);
}

void src_info_init(cp_options *x)
{
    x->seen_sources =
        hash_initialize(61, nullptr, triple_hash_no_name, triple_compare, triple_free);
}

}  // namespace fieldkit
