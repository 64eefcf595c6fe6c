/*
 * Lists a directory into the caller's vector, all or nothing: a read or close error empties it.
 */
#include "savedir.h"

#include "open-safer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace fieldkit {

bool savedir(const char *dir, std::vector<std::string> &names)
{
    DIR *dirp = opendir_safer(dir);
    if (!dirp)
        return false;

    names.clear();
    for (;;) {
        // A null from readdir means end or error; only errno, zeroed before each call, tells
        // which.
        errno = 0;
        const dirent *dp = readdir(dirp);
        if (!dp)
            break;
        const char *entry = dp->d_name;
        if (strcmp(entry, ".") != 0 && strcmp(entry, "..") != 0)
            names.emplace_back(entry);
    }
    // Saved before closedir can overwrite it, so the read's error wins.
    int read_errno = errno;
    if (closedir(dirp) != 0 && read_errno == 0)
        read_errno = errno;
    if (read_errno != 0) {
        names.clear();
        errno = read_errno;
        return false;
    }
    return true;
}

}  // namespace fieldkit
