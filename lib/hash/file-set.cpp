/*
 * Records files in a hash table as name, inode and device, and answers whether one is there, using
 * a heap element to add and a stack key to ask.
 */
#include "file-set.h"

#include "hash-triple.h"
#include "xalloc.h"

namespace fieldkit {

void record_file(hash_table *set, const char *file, const struct stat *stats)
{
    if (!set)
        return;

    F_triple *ent = static_cast<F_triple *>(xmalloc(sizeof *ent));
    ent->name = xstrdup(file);
    ent->st_ino = stats->st_ino;
    ent->st_dev = stats->st_dev;

    void *ent_from_table = hash_insert(set, ent);
    if (!ent_from_table)
        xalloc_die();
    // An equal element was already stored, so the table did not take this one.
    if (ent_from_table != ent)
        triple_free(ent);
}

bool seen_file(const hash_table *set, const char *file, const struct stat *stats)
{
    if (!set)
        return false;

    // The key only borrows FILE; nothing is stored.
    F_triple key;
    key.name = const_cast<char *>(file);
    key.st_ino = stats->st_ino;
    key.st_dev = stats->st_dev;
    return hash_lookup(set, &key) != nullptr;
}

}  // namespace fieldkit
