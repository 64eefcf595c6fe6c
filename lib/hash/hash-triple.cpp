/*
 * Hash, comparison and release callbacks that let a hash table hold F_triple elements. The
 * comparator accepts only triples with the same name and inode, so either hasher sends equal
 * elements to one bucket.
 */
#include "hash-triple.h"

#include "file-id.h"

#include <cstdlib>
#include <cstring>

namespace fieldkit {

size_t hash_pjw(const char *text, size_t n)
{
    size_t h = 0;
    // Each byte counts as signed, so bytes above 127 subtract.
    for (const char *p = text; *p; ++p) {
        size_t byte = static_cast<size_t>(static_cast<signed char>(*p));
        // Rotates left by 9 bits, then adds the byte: "ab" gives 97, then 97 * 512 + 98 = 49762.
        h = ((h << 9) | (h >> (sizeof h * 8 - 9))) + byte;
    }
    return h % n;
}

size_t triple_hash(const void *x, size_t table_size)
{
    const F_triple *p = static_cast<const F_triple *>(x);
    size_t tmp = hash_pjw(p->name, table_size);
    return (tmp ^ p->st_ino) % table_size;
}

size_t triple_hash_no_name(const void *x, size_t table_size)
{
    const F_triple *p = static_cast<const F_triple *>(x);
    return p->st_ino % table_size;
}

bool triple_compare_ino_str(const void *x, const void *y)
{
    const F_triple *a = static_cast<const F_triple *>(x);
    const F_triple *b = static_cast<const F_triple *>(y);
    return file_id_of(*a) == file_id_of(*b) && strcmp(a->name, b->name) == 0;
}

void triple_free(void *x)
{
    F_triple *a = static_cast<F_triple *>(x);
    free(a->name);
    free(a);
}

}  // namespace fieldkit
