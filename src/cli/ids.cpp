// Owner and group resolution.  (The strip step is in strip-private.)
#include "ids.h"

#include "error.h"
#include "quotearg.h"
#include "xstrtol.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>

namespace fieldkit {

// The id written as NAME, a number of at most 32 bits; anything else ends
// the program with "invalid WHAT NAME".  A name in the database wins, even
// one made of digits, so callers look it up first.
static unsigned long numeric_id(const char *name, const char *what)
{
    unsigned long id;
    if (xstrtoul(name, nullptr, 0, &id, nullptr) != LONGINT_OK || id > UINT32_MAX)
        error(EXIT_FAILURE, 0, "invalid %s %s", what, quote(name));
    return id;
}

void get_ids(deploy_settings &s)
{
    if (s.owner_name) {
        struct passwd *pw = getpwnam(s.owner_name);
        s.owner_id = pw ? pw->pw_uid : numeric_id(s.owner_name, "user");
        endpwent();
    } else {
        s.owner_id = static_cast<uid_t>(-1);
    }

    if (s.group_name) {
        struct group *gr = getgrnam(s.group_name);
        s.group_id = gr ? gr->gr_gid : numeric_id(s.group_name, "group");
        endgrent();
    } else {
        s.group_id = static_cast<gid_t>(-1);
    }
}

}  // namespace fieldkit
