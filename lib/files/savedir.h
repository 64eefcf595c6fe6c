#pragma once

#include <string>
#include <vector>

namespace fieldkit {

// The names of DIR's entries except "." and "..", in the order the directory
// yields them.  False with errno when the directory cannot be read.
[[nodiscard]] bool savedir(const char *dir, std::vector<std::string> &names);

}  // namespace fieldkit
