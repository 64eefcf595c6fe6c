#include "same.h"

#include "dirname.h"
#include "file-id.h"
#include "xalloc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fieldkit {

// Names at least this long may have been cut to it by the file system, so
// two of them that agree this far might name one entry.
static constexpr size_t min_name_max = 255;

// DIR could not be examined: -1, errno kept, DIR in *UNEXAMINED.
static int unexamined_dir(const char *dir, std::string *unexamined)
{
    int err = errno;
    *unexamined = dir;
    errno = err;
    return -1;
}

int same_name(const char *source, const char *dest, std::string *unexamined)
{
    const char *source_basename = last_component(source);
    const char *dest_basename = last_component(dest);
    size_t source_baselen = base_len(source_basename);
    size_t dest_baselen = base_len(dest_basename);
    bool identical_basenames = source_baselen == dest_baselen
                               && memcmp(source_basename, dest_basename, dest_baselen) == 0;
    bool compare_dirs = identical_basenames
                        || (min_name_max <= source_baselen && min_name_max <= dest_baselen
                            && memcmp(source_basename, dest_basename, min_name_max) == 0);
    if (!compare_dirs)
        return 0;

    unique_cstr source_dirname(dir_name(source));
    unique_cstr dest_dirname(dir_name(dest));
    struct stat source_dir_stats;
    struct stat dest_dir_stats;
    if (stat(source_dirname.get(), &source_dir_stats) != 0)
        return unexamined_dir(source_dirname.get(), unexamined);
    if (stat(dest_dirname.get(), &dest_dir_stats) != 0)
        return unexamined_dir(dest_dirname.get(), unexamined);

    bool same = file_id_of(source_dir_stats) == file_id_of(dest_dir_stats);
    if (!same || identical_basenames)
        return same ? 1 : 0;

    // Different long names in one directory are one entry only when the
    // directory's own limit cuts both to the same prefix.
    errno = 0;
    long name_max = pathconf(dest_dirname.get(), _PC_NAME_MAX);
    if (name_max < 0)
        return errno ? unexamined_dir(dest_dirname.get(), unexamined) : 0;
    size_t limit = static_cast<size_t>(name_max);
    return limit <= std::min(source_baselen, dest_baselen)
                   && memcmp(source_basename, dest_basename, limit) == 0
               ? 1
               : 0;
}

namespace {

// The part of NAME's last component that same_name compares first: whole,
// or cut to the shortest limit a directory may have.
struct name_key {
    const char *begin;
    size_t size;
};

name_key key_of(const char *name)
{
    const char *base = last_component(name);
    return {base, std::min(base_len(base), min_name_max)};
}

bool operator==(name_key a, name_key b)
{
    return a.size == b.size && memcmp(a.begin, b.begin, a.size) == 0;
}

size_t hash_of(name_key k)
{
    size_t h = 14695981039346656037u;  // FNV-1a
    for (size_t i = 0; i < k.size; i++)
        h = (h ^ static_cast<unsigned char>(k.begin[i])) * 1099511628211u;
    return h;
}

}  // namespace

bool last_components_may_coincide(const char *const *names, size_t n)
{
    // Open addressing over at least twice as many slots as names; an empty
    // slot has no key.
    size_t slots = 4;
    while (slots < 2 * n)
        slots *= 2;
    std::vector<name_key> table(slots, name_key{nullptr, 0});
    for (size_t i = 0; i < n; i++) {
        name_key key = key_of(names[i]);
        size_t at = hash_of(key) & (slots - 1);
        for (; table[at].begin != nullptr; at = (at + 1) & (slots - 1)) {
            if (table[at] == key)
                return true;
        }
        table[at] = key;
    }
    return false;
}

}  // namespace fieldkit
