// Elements of file sets: a file name with the file's inode and device.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fieldkit {

struct F_triple {
    char *name;  // owned copy
    ino_t st_ino;
    dev_t st_dev;
};

size_t hash_pjw(const char *text, size_t n);
size_t triple_hash(const void *x, size_t table_size);
size_t triple_hash_no_name(const void *x, size_t table_size);
// The comparator that also asks whether the names are one directory entry
// is the engine's (triple_compare, copy-internal.h), which ends the run
// where a directory on the way cannot be examined.
// Equal inode and device, and names equal byte for byte.
bool triple_compare_ino_str(const void *x, const void *y);
void triple_free(void *x);

}  // namespace fieldkit
