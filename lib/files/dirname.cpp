/*
 * Splits file names by their bytes alone, without asking the file system, so "." and ".." are
 * ordinary components. last_component finds where the last component starts, and dir_len,
 * leading_part and, through dir_len, both directory-copying functions measure from that point.
 */
#include "dirname.h"

#include "xalloc.h"

#include <cstdlib>
#include <cstring>

namespace fieldkit {

bool ends_in_slash(const char *name)
{
    size_t len = strlen(name);
    return len > 0 && name[len - 1] == '/';
}

char *last_component(const char *name)
{
    const char *base = name;
    while (*base == '/')
        ++base;
    bool last_was_slash = false;
    for (const char *p = base; *p; ++p) {
        if (*p == '/')
            last_was_slash = true;
        else if (last_was_slash) {
            // Only the first byte after a run of slashes moves the start, so the end of "a/b/"
            // leaves it at "b/".
            base = p;
            last_was_slash = false;
        }
    }
    return const_cast<char *>(base);
}

size_t base_len(const char *name)
{
    size_t len = strlen(name);
    while (len > 1 && name[len - 1] == '/')
        --len;
    return len;
}

size_t dir_len(const char *name)
{
    size_t prefix_length = name[0] == '/' ? 1 : 0;
    size_t length = last_component(name) - name;
    // Drops the slashes before the last component but keeps a root slash: "a//b" goes from 3 to 1,
    // "//a" from 2 to 1.
    while (prefix_length < length && name[length - 1] == '/')
        --length;
    return length;
}

char *mdir_name(const char *name)
{
    size_t length = dir_len(name);
    bool append_dot = length == 0;
    char *dir = static_cast<char *>(malloc(length + append_dot + 1));
    if (!dir)
        return nullptr;
    memcpy(dir, name, length);
    if (append_dot)
        dir[length++] = '.';
    dir[length] = '\0';
    return dir;
}

char *dir_name(const char *name)
{
    char *result = mdir_name(name);
    if (!result)
        xalloc_die();
    return result;
}

const char *longest_relative_suffix(const char *name)
{
    while (*name == '/')
        ++name;
    return name;
}

std::string leading_part(const char *name)
{
    return std::string(name, static_cast<size_t>(last_component(name) - name));
}

}  // namespace fieldkit
