// A broken invariant means a caller misused the table; nothing sensible can
// follow, so the checks stay in every build.
#undef NDEBUG
#include <cassert>

#include "hash.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace fieldkit {

const hash_tuning default_tuning = {
    0.0f,    // shrink_below
    1.0f,    // shrink_to
    0.8f,    // grow_above
    1.414f,  // grow_by
    false,   // size_is_bucket_count
};

// 2^64 in single precision: a float at or above it does not fit a size_t.
static constexpr float size_limit = 18446744073709551616.0f;
// Largest bucket count we agree to allocate.
static constexpr size_t max_bucket_count = (size_t{1} << 61) - 1;

static size_t raw_hasher(const void *data, size_t n)
{
    // Pointers are aligned, so their low bits carry no information.
    size_t val = reinterpret_cast<uintptr_t>(data);
    // A rotation rather than a shift, so the three low bits still count: address 4096 becomes 512,
    // and 512 % 11 picks bucket 6.
    val = (val >> 3) | (val << (sizeof val * 8 - 3));
    return val % n;
}

static bool raw_comparator(const void *a, const void *b)
{
    return a == b;
}

// Expects an odd candidate, since 2 is not tried as a divisor; next_prime passes nothing below 11.
// For 121 the loop stops at 11, an exact divisor; for 13 it stops at 5, as 13 / 5 is 2, and the
// remainder 3 says prime.
static bool is_prime(size_t candidate)
{
    // divisor <= candidate / divisor is divisor * divisor < candidate here,
    // because the loop also stops on an exact divisor, and it cannot overflow.
    size_t divisor = 3;
    while (divisor <= candidate / divisor && candidate % divisor != 0)
        divisor += 2;
    return candidate % divisor != 0;
}

// Finds the first prime at or above CANDIDATE, and at least 11, so 20 becomes 21 and then 23.
// Setting the low bit makes the number odd and steps of 2 keep it so. The search gives up at
// SIZE_MAX, which compute_bucket_size then refuses as above max_bucket_count.
static size_t next_prime(size_t candidate)
{
    if (candidate < 10)
        candidate = 10;
    candidate |= 1;
    while (candidate != SIZE_MAX && !is_prime(candidate))
        candidate += 2;
    return candidate;
}

// Falls back to default_tuning when TABLE's tuning is unusable; a margin
// keeps growth and shrinking from chasing each other.
static bool check_tuning(hash_table *table)
{
    const hash_tuning *tuning = table->tuning;
    if (tuning == &default_tuning)
        return true;

    const float epsilon = 0.1f;
    if (epsilon < tuning->grow_above && tuning->grow_above < 1.0f - epsilon
        && 1.0f + epsilon < tuning->grow_by && 0.0f <= tuning->shrink_below
        && tuning->shrink_below + epsilon < tuning->shrink_to && tuning->shrink_to <= 1.0f
        && tuning->shrink_below + epsilon < tuning->grow_above)
        return true;

    // The table points at the caller's tuning, whose values may change after creation. Swapping
    // the pointer lets a later resize go on with usable numbers; hash_initialize instead treats
    // false as a refusal.
    table->tuning = &default_tuning;
    return false;
}

// 0 when CANDIDATE cannot be turned into a bucket count we can allocate.
static size_t compute_bucket_size(size_t candidate, const hash_tuning *tuning)
{
    // Unless the tuning counts buckets, CANDIDATE is a number of elements and needs headroom: 100
    // at a grow_above of 0.8 becomes 125, and next_prime makes that 127.
    if (!tuning->size_is_bucket_count) {
        float new_candidate = static_cast<float>(candidate) / tuning->grow_above;
        if (!(new_candidate < size_limit))
            return 0;
        candidate = static_cast<size_t>(new_candidate);
    }
    candidate = next_prime(candidate);
    if (candidate > max_bucket_count)
        return 0;
    return candidate;
}

static hash_entry *safe_hasher(const hash_table *table, const void *key)
{
    size_t n = table->hasher(key, table->n_buckets);
    assert(n < table->n_buckets);
    return table->buckets + n;
}

static hash_entry *allocate_entry(hash_table *table)
{
    hash_entry *entry = table->spare_entries;
    if (entry) {
        table->spare_entries = entry->next;
        return entry;
    }
    return static_cast<hash_entry *>(malloc(sizeof *entry));
}

// Puts a link on the spare list for reuse. ENTRY must be an overflow link from malloc, not a
// bucket head, which lies inside the buckets array and could not be passed to free later.
static void free_entry(hash_table *table, hash_entry *entry)
{
    entry->data = nullptr;
    entry->next = table->spare_entries;
    table->spare_entries = entry;
}

static void release_spare_entries(hash_table *table)
{
    hash_entry *next;
    for (hash_entry *cursor = table->spare_entries; cursor; cursor = next) {
        next = cursor->next;
        free(cursor);
    }
    table->spare_entries = nullptr;
}

// Returns the stored element matching ENTRY, or null; *BUCKET_HEAD is set to
// ENTRY's bucket either way.  With DELETE the match leaves the chain.
static void *hash_find_entry(hash_table *table, const void *entry, hash_entry **bucket_head,
                             bool delete_match)
{
    hash_entry *bucket = safe_hasher(table, entry);
    *bucket_head = bucket;
    if (!bucket->data)
        return nullptr;

    if (entry == bucket->data || table->comparator(entry, bucket->data)) {
        void *data = bucket->data;
        if (delete_match) {
            // The first element lives in the bucket array itself and cannot be unlinked, so the
            // second is copied over it and the link that held the second is recycled.
            if (bucket->next) {
                hash_entry *next = bucket->next;
                *bucket = *next;
                free_entry(table, next);
            } else {
                // Null data is what marks a bucket empty; hash_delete looks for it to adjust
                // n_buckets_used.
                bucket->data = nullptr;
            }
        }
        return data;
    }

    for (hash_entry *cursor = bucket; cursor->next; cursor = cursor->next) {
        void *data = cursor->next->data;
        if (entry == data || table->comparator(entry, data)) {
            if (delete_match) {
                hash_entry *next = cursor->next;
                cursor->next = next->next;
                free_entry(table, next);
            }
            return data;
        }
    }
    return nullptr;
}

// Moves the elements of SRC into DST.  Overflow links are reused, so only
// an inline element landing in an occupied bucket needs memory; when that
// allocation fails the pass stops with the table split between the two.
// With LINKS_ONLY the inline elements stay where they are, which cannot fail.
static bool transfer_entries(hash_table *dst, hash_table *src, bool links_only)
{
    for (hash_entry *bucket = src->buckets; bucket < src->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;

        hash_entry *next;
        for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
            void *data = cursor->data;
            hash_entry *new_bucket = safe_hasher(dst, data);
            next = cursor->next;
            if (new_bucket->data) {
                cursor->next = new_bucket->next;
                new_bucket->next = cursor;
            } else {
                new_bucket->data = data;
                ++dst->n_buckets_used;
                free_entry(dst, cursor);
            }
        }
        // The links have all moved. Cutting the chain before the allocation below means a failure
        // leaves this bucket with just its own element, not with links that now belong to DST.
        bucket->next = nullptr;
        if (links_only)
            continue;

        void *data = bucket->data;
        hash_entry *new_bucket = safe_hasher(dst, data);
        if (new_bucket->data) {
            hash_entry *new_entry = allocate_entry(dst);
            if (!new_entry)
                return false;
            new_entry->data = data;
            new_entry->next = new_bucket->next;
            new_bucket->next = new_entry;
        } else {
            new_bucket->data = data;
            ++dst->n_buckets_used;
        }
        bucket->data = nullptr;
        // Counted down as buckets empty, so after a failed pass the way back, which counts up
        // again, ends at the original number.
        --src->n_buckets_used;
    }
    return true;
}

// CANDIDATE is the number of elements expected or, with size_is_bucket_count, of buckets. Null
// TUNING, HASHER and COMPARATOR select defaults, the latter two working on addresses; a null FREER
// leaves the elements to the caller. TUNING is kept by pointer and must outlive the table. Returns
// null with EINVAL for unusable tuning and ENOMEM for an impossible size.
hash_table *hash_initialize(size_t candidate, const hash_tuning *tuning, Hash_hasher hasher,
                            Hash_comparator comparator, Hash_data_freer freer)
{
    if (!hasher)
        hasher = raw_hasher;
    if (!comparator)
        comparator = raw_comparator;

    hash_table *table = static_cast<hash_table *>(malloc(sizeof *table));
    if (!table)
        return nullptr;

    table->tuning = tuning ? tuning : &default_tuning;
    if (!check_tuning(table)) {
        free(table);
        errno = EINVAL;
        return nullptr;
    }

    table->n_buckets = compute_bucket_size(candidate, table->tuning);
    if (!table->n_buckets) {
        free(table);
        errno = ENOMEM;
        return nullptr;
    }

    table->buckets = static_cast<hash_entry *>(calloc(table->n_buckets, sizeof *table->buckets));
    if (!table->buckets) {
        free(table);
        return nullptr;
    }
    table->buckets_end = table->buckets + table->n_buckets;
    table->n_buckets_used = 0;
    table->n_entries = 0;
    table->hasher = hasher;
    table->comparator = comparator;
    table->freer = freer;
    table->spare_entries = nullptr;
    return table;
}

// Empties the table but keeps its size: links go to the spare list and the bucket array stays, so
// refilling can reuse both.
void hash_clear(hash_table *table)
{
    for (hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;
        hash_entry *next;
        for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
            if (table->freer)
                table->freer(cursor->data);
            next = cursor->next;
            free_entry(table, cursor);
        }
        if (table->freer)
            table->freer(bucket->data);
        bucket->data = nullptr;
        bucket->next = nullptr;
    }
    table->n_buckets_used = 0;
    table->n_entries = 0;
}

void hash_free(hash_table *table)
{
    if (table->freer && table->n_entries) {
        for (hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
            if (!bucket->data)
                continue;
            for (hash_entry *cursor = bucket; cursor; cursor = cursor->next)
                table->freer(cursor->data);
        }
    }

    for (hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        hash_entry *next;
        for (hash_entry *cursor = bucket->next; cursor; cursor = next) {
            next = cursor->next;
            free(cursor);
        }
    }
    release_spare_entries(table);
    free(table->buckets);
    free(table);
}

bool hash_rehash(hash_table *table, size_t candidate)
{
    size_t new_size = compute_bucket_size(candidate, table->tuning);
    if (!new_size)
        return false;
    if (new_size == table->n_buckets)
        return true;

    // A temporary header on the stack; on success TABLE adopts its bucket array, so callers'
    // pointers to TABLE stay valid. n_entries is not taken over, because moving elements does not
    // change their number.
    hash_table storage;
    hash_table *new_table = &storage;
    new_table->buckets = static_cast<hash_entry *>(calloc(new_size, sizeof *new_table->buckets));
    if (!new_table->buckets)
        return false;
    new_table->n_buckets = new_size;
    new_table->buckets_end = new_table->buckets + new_size;
    new_table->n_buckets_used = 0;
    new_table->n_entries = 0;
    new_table->tuning = table->tuning;
    new_table->hasher = table->hasher;
    new_table->comparator = table->comparator;
    new_table->freer = table->freer;
    // The spare links are lent to the new table, which uses and adds to them. TABLE's own pointer
    // goes stale meanwhile, so both outcomes below must copy the list back.
    new_table->spare_entries = table->spare_entries;

    if (transfer_entries(new_table, table, false)) {
        free(table->buckets);
        table->buckets = new_table->buckets;
        table->buckets_end = new_table->buckets_end;
        table->n_buckets = new_table->n_buckets;
        table->n_buckets_used = new_table->n_buckets_used;
        table->spare_entries = new_table->spare_entries;
        return true;
    }

    // Out of memory half-way: put everything back.  Moving the overflow
    // links first frees enough of them that the full pass needs no malloc.
    table->spare_entries = new_table->spare_entries;
    // With the old bucket count each element hashes to the bucket it left, so the used count comes
    // out as before, though the order within a chain may differ.
    bool restored = transfer_entries(table, new_table, true);
    restored = restored && transfer_entries(table, new_table, false);
    assert(restored);
    free(new_table->buckets);
    return false;
}

// ENTRY may be a key made just for the question, provided it hashes like the stored element it
// equals. The comparator gets ENTRY first and the stored element second, and is skipped when both
// are the same pointer.
void *hash_lookup(const hash_table *table, const void *entry)
{
    const hash_entry *bucket = safe_hasher(table, entry);
    if (!bucket->data)
        return nullptr;
    for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
        if (entry == cursor->data || table->comparator(entry, cursor->data))
            return cursor->data;
    }
    return nullptr;
}

int hash_insert_if_absent(hash_table *table, const void *entry, const void **matched)
{
    // A null element could not be told from an empty bucket.
    assert(entry);

    hash_entry *bucket;
    if (void *data = hash_find_entry(table, entry, &bucket, false)) {
        if (matched)
            *matched = data;
        return 0;
    }

    // Growth follows the used buckets, not the elements: long chains in few
    // buckets never make the table grow.
    if (table->n_buckets_used > table->tuning->grow_above * table->n_buckets) {
        // The tuning may have changed since creation, so it is checked again and the threshold
        // tested anew before resizing.
        check_tuning(table);
        if (table->n_buckets_used > table->tuning->grow_above * table->n_buckets) {
            const hash_tuning *tuning = table->tuning;
            // hash_rehash divides an element count by grow_above again, hence the extra factor
            // here. With the defaults and 11 buckets, growth starts when 9 are used: 11 * 1.414 *
            // 0.8 gives 12, 12 / 0.8 is 15, and the next prime is 17.
            float candidate = tuning->size_is_bucket_count
                                  ? table->n_buckets * tuning->grow_by
                                  : table->n_buckets * tuning->grow_by * tuning->grow_above;
            if (!(candidate < size_limit))
                return -1;
            if (!hash_rehash(table, static_cast<size_t>(candidate)))
                return -1;
            // The search does needed work besides the check: it points BUCKET into the new array,
            // as the old one may have been freed. That relies on assertions staying enabled in
            // this file.
            assert(!hash_find_entry(table, entry, &bucket, false));
        }
    }

    if (bucket->data) {
        hash_entry *new_entry = allocate_entry(table);
        if (!new_entry)
            return -1;
        new_entry->data = const_cast<void *>(entry);
        new_entry->next = bucket->next;
        bucket->next = new_entry;
    } else {
        bucket->data = const_cast<void *>(entry);
        ++table->n_buckets_used;
    }
    ++table->n_entries;
    return 1;
}

int hash_insert0(hash_table *table, const void *entry, const void **matched)
{
    return hash_insert_if_absent(table, entry, matched);
}

void *hash_insert(hash_table *table, const void *entry)
{
    const void *matched;
    int err = hash_insert_if_absent(table, entry, &matched);
    if (err == -1)
        return nullptr;
    return const_cast<void *>(err == 0 ? matched : entry);
}

// Removes the element equal to ENTRY and returns it, or null when there is none. The freer is not
// called, so the returned element is the caller's to release.
void *hash_delete(hash_table *table, const void *entry)
{
    hash_entry *bucket;
    void *data = hash_find_entry(table, entry, &bucket, true);
    if (!data)
        return nullptr;

    --table->n_entries;
    // Data left in the bucket means other elements share it, so the used count stands and no
    // shrinking is considered.
    if (bucket->data)
        return data;

    --table->n_buckets_used;
    if (table->n_buckets_used < table->tuning->shrink_below * table->n_buckets) {
        check_tuning(table);
        if (table->n_buckets_used < table->tuning->shrink_below * table->n_buckets) {
            const hash_tuning *tuning = table->tuning;
            // With shrink_below 0.2, shrink_to 0.5 and grow_above 0.8, a table of 101 buckets
            // shrinks when 20 are left in use: 101 * 0.5 * 0.8 gives 40, 40 / 0.8 is 50, and the
            // next prime is 53.
            size_t candidate = static_cast<size_t>(
                tuning->size_is_bucket_count
                    ? table->n_buckets * tuning->shrink_to
                    : table->n_buckets * tuning->shrink_to * tuning->grow_above);
            // A table that cannot shrink is still correct; just give the
            // memory we hoard back to the system.
            if (!hash_rehash(table, candidate))
                release_spare_entries(table);
        }
    }
    return data;
}

size_t hash_get_n_buckets(const hash_table *table)
{
    return table->n_buckets;
}

size_t hash_get_n_buckets_used(const hash_table *table)
{
    return table->n_buckets_used;
}

size_t hash_get_n_entries(const hash_table *table)
{
    return table->n_entries;
}

size_t hash_get_max_bucket_length(const hash_table *table)
{
    size_t max_bucket_length = 0;
    for (const hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;
        size_t length = 0;
        for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next)
            ++length;
        if (length > max_bucket_length)
            max_bucket_length = length;
    }
    return max_bucket_length;
}

// Recounts used buckets and elements and compares them with the running counters. It does not test
// whether each element is in the bucket its hash names.
bool hash_table_ok(const hash_table *table)
{
    size_t n_buckets_used = 0;
    size_t n_entries = 0;
    for (const hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;
        ++n_buckets_used;
        for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next)
            ++n_entries;
    }
    return n_buckets_used == table->n_buckets_used && n_entries == table->n_entries;
}

void hash_print_statistics(const hash_table *table, FILE *stream)
{
    size_t n_entries = hash_get_n_entries(table);
    size_t n_buckets = hash_get_n_buckets(table);
    size_t n_buckets_used = hash_get_n_buckets_used(table);
    size_t max_bucket_length = hash_get_max_bucket_length(table);

    fprintf(stream, "# entries:         %lu\n", static_cast<unsigned long>(n_entries));
    fprintf(stream, "# buckets:         %lu\n", static_cast<unsigned long>(n_buckets));
    fprintf(stream, "# buckets used:    %lu (%.2f%%)\n", static_cast<unsigned long>(n_buckets_used),
            100.0 * static_cast<double>(n_buckets_used) / static_cast<double>(n_buckets));
    fprintf(stream, "max bucket length: %lu\n", static_cast<unsigned long>(max_bucket_length));
}

void *hash_get_first(const hash_table *table)
{
    if (table->n_entries == 0)
        return nullptr;
    for (const hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (bucket->data)
            return bucket->data;
    }
    assert(!"an element is counted but no bucket holds one");
    return nullptr;
}

// Continues the walk that hash_get_first begins. ENTRY is hashed again, so it must still be
// readable, and it is matched by address: an equal copy would skip the rest of its chain.
// Insertions between calls may rehash and so change the order.
void *hash_get_next(const hash_table *table, const void *entry)
{
    const hash_entry *bucket = safe_hasher(table, entry);
    for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
        if (cursor->data == entry && cursor->next)
            return cursor->next->data;
    }
    while (++bucket < table->buckets_end) {
        if (bucket->data)
            return bucket->data;
    }
    return nullptr;
}

size_t hash_get_entries(const hash_table *table, void **buffer, size_t buffer_size)
{
    size_t counter = 0;
    for (const hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;
        for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
            // A full buffer ends the copy without an error; hash_get_n_entries tells how much room
            // all elements need.
            if (counter >= buffer_size)
                return counter;
            buffer[counter++] = cursor->data;
        }
    }
    return counter;
}

size_t hash_do_for_each(const hash_table *table, Hash_processor processor, void *data)
{
    size_t counter = 0;
    for (const hash_entry *bucket = table->buckets; bucket < table->buckets_end; ++bucket) {
        if (!bucket->data)
            continue;
        for (const hash_entry *cursor = bucket; cursor; cursor = cursor->next) {
            // A false answer ends the walk, and the element that gave it is not counted.
            if (!processor(cursor->data, data))
                return counter;
            ++counter;
        }
    }
    return counter;
}

// Reducing at each step keeps the value below N_BUCKETS, which must not be 0. For "ab" and 11
// buckets, 97 % 11 is 9, then (9 * 31 + 98) % 11 is 3. An empty text gives 0.
size_t hash_string(const char *text, size_t n_buckets)
{
    size_t value = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        value = (value * 31 + *p) % n_buckets;
    return value;
}

void hash_reset_tuning(hash_tuning *tuning)
{
    *tuning = default_tuning;
}

}  // namespace fieldkit
