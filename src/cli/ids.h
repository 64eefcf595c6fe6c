// Owner and group resolution.
#pragma once

#include "settings.h"

namespace fieldkit {

// Resolves S's owner_name and group_name into its owner_id and group_id; an
// unknown name ends the process with "invalid user %s" or "invalid group %s".
void get_ids(deploy_settings &s);

}  // namespace fieldkit
