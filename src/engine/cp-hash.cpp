/*
 * Remembers, for a source file identified by inode and device, the first destination name recorded
 * for it. remember_copied tests and records in a single insert, src_to_dest_lookup only reads, and
 * forget_created drops one entry. They share the one table that hash_init makes, so it must run
 * first, and again after forget_all.
 */
#include "cp-hash.h"

#include "file-id.h"
#include "hash.h"
#include "xalloc.h"

#include <cstdlib>

namespace fieldkit {

namespace {

struct Src_to_dest {
    ino_t st_ino;
    dev_t st_dev;
    char *name;  // owned copy of the destination name
};

}  // namespace

// Enough for the usual handful of hard-linked sources without a resize.
static constexpr size_t initial_table_size = 103;

static hash_table *src_to_dest;

// Hashes the inode alone: with 103 buckets, inode 210 lands in bucket 4. Equal inode numbers on
// two devices collide here, and src_to_dest_compare tells them apart.
static size_t src_to_dest_hash(const void *x, size_t table_size)
{
    const Src_to_dest *p = static_cast<const Src_to_dest *>(x);
    // Inode numbers are well spread already, and the bucket count is prime.
    return p->st_ino % table_size;
}

static bool src_to_dest_compare(const void *x, const void *y)
{
    const Src_to_dest *a = static_cast<const Src_to_dest *>(x);
    const Src_to_dest *b = static_cast<const Src_to_dest *>(y);
    return file_id_of(*a) == file_id_of(*b);
}

static void src_to_dest_free(void *x)
{
    Src_to_dest *a = static_cast<Src_to_dest *>(x);
    free(a->name);
    free(a);
}

void hash_init()
{
    src_to_dest = hash_initialize(initial_table_size, nullptr, src_to_dest_hash,
                                  src_to_dest_compare, src_to_dest_free);
    if (!src_to_dest)
        xalloc_die();
}

void forget_all()
{
    hash_free(src_to_dest);
    src_to_dest = nullptr;
}

void forget_created(ino_t ino, dev_t dev)
{
    Src_to_dest probe;
    probe.st_ino = ino;
    probe.st_dev = dev;
    probe.name = nullptr;
    // hash_delete only detaches the entry, so it is freed here; a name returned for it earlier
    // dangles afterwards.
    void *ent = hash_delete(src_to_dest, &probe);
    if (ent)
        src_to_dest_free(ent);
}

char *src_to_dest_lookup(ino_t ino, dev_t dev)
{
    Src_to_dest key;
    key.st_ino = ino;
    key.st_dev = dev;
    key.name = nullptr;
    const Src_to_dest *ent = static_cast<const Src_to_dest *>(hash_lookup(src_to_dest, &key));
    return ent ? ent->name : nullptr;
}

char *remember_copied(const char *name, ino_t ino, dev_t dev)
{
    Src_to_dest *ent = static_cast<Src_to_dest *>(xmalloc(sizeof *ent));
    ent->name = xstrdup(name);
    ent->st_ino = ino;
    ent->st_dev = dev;

    void *ent_from_table = hash_insert(src_to_dest, ent);
    if (!ent_from_table)
        xalloc_die();
    // Another pointer means an older entry for this file: it stays, and its name is lent to the
    // caller.
    if (ent_from_table != ent) {
        src_to_dest_free(ent);
        return static_cast<Src_to_dest *>(ent_from_table)->name;
    }
    return nullptr;
}

}  // namespace fieldkit
