// A chained hash table of untyped element pointers with a prime number of
// buckets, growth by used buckets and recycling of chain links.  The table
// never copies elements.  Memory exhaustion is returned, never printed;
// programming errors (a hasher out of range, a null element) abort.
#pragma once

#include <cstddef>
#include <cstdio>

namespace fieldkit {

struct hash_tuning {
    float shrink_below;
    float shrink_to;
    float grow_above;
    float grow_by;
    bool size_is_bucket_count;
};

using Hash_hasher = size_t (*)(const void *entry, size_t n_buckets);
using Hash_comparator = bool (*)(const void *a, const void *b);
using Hash_data_freer = void (*)(void *entry);
using Hash_processor = bool (*)(void *entry, void *data);

struct hash_entry {
    void *data;
    hash_entry *next;
};

struct hash_table {
    hash_entry *buckets;
    const hash_entry *buckets_end;
    size_t n_buckets;
    size_t n_buckets_used;
    size_t n_entries;
    const hash_tuning *tuning;
    Hash_hasher hasher;
    Hash_comparator comparator;
    Hash_data_freer freer;
    hash_entry *spare_entries;
};

extern const hash_tuning default_tuning;

hash_table *hash_initialize(size_t candidate, const hash_tuning *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer freer);
void hash_free(hash_table *table);
void hash_clear(hash_table *table);
[[nodiscard]] bool hash_rehash(hash_table *table, size_t candidate);

void *hash_lookup(const hash_table *table, const void *entry);
// ENTRY when inserted, the stored equal element when there is one, null on exhaustion.
void *hash_insert(hash_table *table, const void *entry);
// 1 inserted, 0 an equal element exists (stored in *MATCHED when given), -1 exhaustion.
[[nodiscard]] int hash_insert_if_absent(hash_table *table, const void *entry, const void **matched);
[[nodiscard]] int hash_insert0(hash_table *table, const void *entry, const void **matched);
void *hash_delete(hash_table *table, const void *entry);

size_t hash_get_n_buckets(const hash_table *table);
size_t hash_get_n_buckets_used(const hash_table *table);
size_t hash_get_n_entries(const hash_table *table);
size_t hash_get_max_bucket_length(const hash_table *table);
bool hash_table_ok(const hash_table *table);
void hash_print_statistics(const hash_table *table, FILE *stream);
void *hash_get_first(const hash_table *table);
void *hash_get_next(const hash_table *table, const void *entry);
size_t hash_get_entries(const hash_table *table, void **buffer, size_t buffer_size);
size_t hash_do_for_each(const hash_table *table, Hash_processor processor, void *data);
size_t hash_string(const char *text, size_t n_buckets);
void hash_reset_tuning(hash_tuning *tuning);

}  // namespace fieldkit
