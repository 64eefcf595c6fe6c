#include "filenamecat.h"

#include "dirname.h"
#include "xalloc.h"

#include <cstdlib>
#include <cstring>

namespace fieldkit {

char *mfile_name_concat(const char *dir, const char *base, char **base_in_result)
{
    const char *dirbase = last_component(dir);
    size_t dirbaselen = base_len(dirbase);
    size_t dirlen = (dirbase - dir) + dirbaselen;
    bool needs_separator = dirbaselen != 0 && dirbase[dirbaselen - 1] != '/';

    const char *base_part = longest_relative_suffix(base);
    size_t baselen = strlen(base_part);

    char *result = static_cast<char *>(malloc(dirlen + needs_separator + baselen + 1));
    if (!result)
        return nullptr;
    char *p = static_cast<char *>(memcpy(result, dir, dirlen)) + dirlen;
    *p = '/';
    p += needs_separator;
    // An absolute BASE reads as absolute from the separator on; with an empty
    // DIR there is no separator to point at, so the base part itself is used.
    if (base_in_result)
        *base_in_result = p - (base[0] == '/' && p != result);
    memcpy(p, base_part, baselen);
    p[baselen] = '\0';
    return result;
}

char *file_name_concat(const char *dir, const char *base, char **base_in_result)
{
    char *result = mfile_name_concat(dir, base, base_in_result);
    if (!result)
        xalloc_die();
    return result;
}

}  // namespace fieldkit
