/*
 * Exercises the hash table from creation through insertion, growth, deletion, shrinking, walking
 * and clearing. Small integers stand in for element pointers, so a test can choose the bucket of
 * each element and work out when a resize must happen. A replaced malloc makes overflow links fail
 * on demand, which shows whether a broken resize is rolled back. After many of the steps
 * hash_table_ok checks the inner consistency, and a long random run compares the table with a
 * std::set.
 */
#include "hash.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

// Allocation faults for the overflow links.  The table takes bucket arrays
// from calloc and links from malloc, so failing malloc alone lets a resize
// get its new array and then run out half-way through moving elements.
// Sanitizer runtimes own malloc themselves, so there the fault tests skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DEPLOY_NO_MALLOC_FAULTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Compilers that report sanitizers through __has_feature instead of predefined macros get the same
// setting here.
#define DEPLOY_NO_MALLOC_FAULTS 1
#endif
#endif

#ifndef DEPLOY_NO_MALLOC_FAULTS
// This is glibc's own entry point; forwarding to it keeps the replacement below from calling
// itself.
extern "C" void *__libc_malloc(size_t size);
// While this is set, other code in the process that reaches this malloc fails as well, so tests
// keep the window short and clear the flag again as soon as the calls are done.
static bool fail_malloc = false;
extern "C" void *malloc(size_t size)
{
    if (fail_malloc) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

namespace fieldkit {
namespace {

// Elements are small integers disguised as pointers; the identity hasher
// puts each in its own bucket as long as they stay below the bucket count.
void *elem(uintptr_t n)
{
    // The pointers are never dereferenced. Zero is not usable as an element, because it would be a
    // null pointer, which the table refuses.
    return reinterpret_cast<void *>(n);
}

size_t identity_hasher(const void *entry, size_t n_buckets)
{
    return reinterpret_cast<uintptr_t>(entry) % n_buckets;
}

// Equal when the values agree modulo 1000, so distinct pointers can be equal.
bool mod_1000_comparator(const void *a, const void *b)
{
    return reinterpret_cast<uintptr_t>(a) % 1000 == reinterpret_cast<uintptr_t>(b) % 1000;
}

// Equal elements must hash alike: 5 and 1005 both go to bucket 5 here, while identity_hasher would
// put 1005 into bucket 57 of 79, where a lookup would miss the stored 5.
size_t mod_1000_hasher(const void *entry, size_t n_buckets)
{
    return reinterpret_cast<uintptr_t>(entry) % 1000 % n_buckets;
}

// Frees the table at the end of a test, also when an ASSERT leaves early. A test that frees the
// table itself must set the member to null, or it would be freed twice.
struct table_holder {
    hash_table *table;
    explicit table_holder(hash_table *t) : table(t) {}
    ~table_holder()
    {
        if (table)
            hash_free(table);
    }
    table_holder(const table_holder &) = delete;
    table_holder &operator=(const table_holder &) = delete;
};

TEST(hash_initialize, bucket_counts_are_primes_from_the_candidate)
{
    // With the last field true the candidate is the bucket count itself. Otherwise it is an
    // expected number of elements and is divided by 0.8 first: 61 becomes 76.25 and the next prime
    // is 79, while 100 taken as it stands gives 101.
    const hash_tuning exact = {0.0f, 1.0f, 0.8f, 1.414f, true};
    struct row { size_t candidate; const hash_tuning *tuning; size_t buckets; };
    const row rows[] = {
        {61, nullptr, 79},
        {103, nullptr, 131},
        {0, nullptr, 11},
        {100, &exact, 101},
        {0, &exact, 11},
    };
    for (const row &r : rows) {
        table_holder h(hash_initialize(r.candidate, r.tuning, identity_hasher, nullptr, nullptr));
        ASSERT_NE(h.table, nullptr) << r.candidate;
        EXPECT_EQ(hash_get_n_buckets(h.table), r.buckets) << r.candidate;
        EXPECT_EQ(hash_get_n_entries(h.table), 0u);
        EXPECT_EQ(hash_get_n_buckets_used(h.table), 0u);
        EXPECT_EQ(hash_get_first(h.table), nullptr);
    }
}

TEST(hash_initialize, refuses_unusable_tuning)
{
    // NaN compares false with everything, so a check that only looks for values too low or too
    // high would accept it. The tuning has to be refused unless it is shown to be in range.
    const float nan = std::nanf("");
    const hash_tuning rows[] = {
        {0.0f, 1.0f, 0.95f, 1.414f, false},  // grows too late
        {0.0f, 1.0f, 0.05f, 1.414f, false},  // grows too early
        {0.0f, 1.0f, 0.8f, 1.05f, false},    // grows by too little
        {-0.1f, 1.0f, 0.8f, 1.414f, false},  // negative shrink threshold
        {0.3f, 0.35f, 0.8f, 1.414f, false},  // shrinks to nearly the threshold
        {0.3f, 1.5f, 0.8f, 1.414f, false},   // "shrinks" to a larger table
        {0.75f, 1.0f, 0.8f, 1.414f, false},  // shrink and grow thresholds meet
        {0.0f, 1.0f, nan, 1.414f, false},
    };
    for (const hash_tuning &t : rows) {
        EXPECT_EQ(hash_initialize(61, &t, identity_hasher, nullptr, nullptr), nullptr)
            << t.shrink_below << " " << t.shrink_to << " " << t.grow_above << " " << t.grow_by;
    }
}

TEST(hash_initialize, default_functions_compare_pointers)
{
    table_holder h(hash_initialize(0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // Both variables hold 0, so only their addresses can tell them apart.
    int a = 0, b = 0;
    EXPECT_EQ(hash_insert(h.table, &a), &a);
    EXPECT_EQ(hash_lookup(h.table, &a), &a);
    EXPECT_EQ(hash_lookup(h.table, &b), nullptr);
    EXPECT_EQ(hash_insert(h.table, &b), &b);
    EXPECT_EQ(hash_get_n_entries(h.table), 2u);
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_insert, equal_element_returns_the_stored_one)
{
    table_holder h(hash_initialize(61, nullptr, mod_1000_hasher, mod_1000_comparator, nullptr));
    ASSERT_NE(h.table, nullptr);
    EXPECT_EQ(hash_insert(h.table, elem(5)), elem(5));
    // The result is the element already stored, not the argument. A caller that hands over
    // ownership must compare the two to learn whether its own element was taken.
    EXPECT_EQ(hash_insert(h.table, elem(1005)), elem(5));

    const void *matched = nullptr;
    // A result of 0 means that an equal element was present, 1 that the new one was stored, and -1
    // that memory ran out. The matched pointer may be null, as the next insertion shows.
    EXPECT_EQ(hash_insert_if_absent(h.table, elem(2005), &matched), 0);
    EXPECT_EQ(matched, elem(5));
    EXPECT_EQ(hash_insert0(h.table, elem(3005), nullptr), 0);
    EXPECT_EQ(hash_insert_if_absent(h.table, elem(6), &matched), 1);

    EXPECT_EQ(hash_get_n_entries(h.table), 2u);
    EXPECT_EQ(hash_lookup(h.table, elem(4005)), elem(5));
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_insert, grows_by_used_buckets)
{
    struct step { size_t insertion, buckets; };
    struct row { size_t candidate; std::vector<step> growth; };
    // Growth is checked before the new element goes in. With 79 buckets the limit is 0.8 * 79 =
    // 63.2, so the 64th used bucket exceeds it and insertion 65 grows the table; 79 * 1.414 =
    // 111.7 leads to the prime 113. There the limit is 90.4, so the next growth comes at insertion
    // 92.
    const row rows[] = {
        {61, {{65, 113}, {92, 163}, {132, 233}, {188, 331}}},
        {103, {{106, 191}, {154, 271}, {218, 383}, {308, 541}}},
    };
    for (const row &r : rows) {
        table_holder h(hash_initialize(r.candidate, nullptr, identity_hasher, nullptr, nullptr));
        ASSERT_NE(h.table, nullptr);
        std::vector<step> seen;
        size_t buckets = hash_get_n_buckets(h.table);
        size_t last = r.growth.back().insertion;
        for (size_t i = 1; i <= last; ++i) {
            ASSERT_EQ(hash_insert(h.table, elem(i)), elem(i));
            // A changed bucket count is the only outside sign of a resize, so it is compared after
            // each insertion.
            if (hash_get_n_buckets(h.table) != buckets) {
                buckets = hash_get_n_buckets(h.table);
                seen.push_back({i, buckets});
            }
        }
        ASSERT_EQ(seen.size(), r.growth.size()) << r.candidate;
        for (size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].insertion, r.growth[k].insertion) << r.candidate;
            EXPECT_EQ(seen[k].buckets, r.growth[k].buckets) << r.candidate;
        }
        EXPECT_EQ(hash_get_n_entries(h.table), last);
        // The values stay below the bucket count throughout, so each has a bucket of its own and
        // used buckets equal entries.
        EXPECT_EQ(hash_get_n_buckets_used(h.table), last);
        EXPECT_EQ(hash_get_max_bucket_length(h.table), 1u);
        EXPECT_TRUE(hash_table_ok(h.table));
    }
}

TEST(hash_insert, long_chains_do_not_grow_the_table)
{
    // All elements share bucket 0: the used count stays 1.
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    for (uintptr_t i = 1; i <= 200; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i * 79)), nullptr);
    EXPECT_EQ(hash_get_n_buckets(h.table), 79u);
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 1u);
    EXPECT_EQ(hash_get_max_bucket_length(h.table), 200u);
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_insert, equal_elements_are_found_after_growth)
{
    table_holder h(hash_initialize(61, nullptr, mod_1000_hasher, mod_1000_comparator, nullptr));
    ASSERT_NE(h.table, nullptr);
    for (uintptr_t i = 1; i <= 300; ++i)
        ASSERT_EQ(hash_insert(h.table, elem(i)), elem(i));
    // Makes sure that the lookups below run on a table whose elements were moved to new buckets.
    ASSERT_GT(hash_get_n_buckets(h.table), 79u);
    for (uintptr_t i = 1; i <= 300; ++i) {
        EXPECT_EQ(hash_lookup(h.table, elem(i + 1000)), elem(i)) << i;
        // Inserting an equal element must return the old one and leave the count at 300.
        EXPECT_EQ(hash_insert(h.table, elem(i + 2000)), elem(i)) << i;
    }
    EXPECT_EQ(hash_lookup(h.table, elem(301)), nullptr);
    EXPECT_EQ(hash_get_n_entries(h.table), 300u);
}

TEST(hash_delete, inline_element_is_replaced_by_the_first_overflow_link)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // 3, 82, 161 share bucket 3; a new link goes right after the inline one,
    // so the chain reads 3, 161, 82.
    for (uintptr_t v : {3, 82, 161})
        ASSERT_EQ(hash_insert(h.table, elem(v)), elem(v));
    EXPECT_EQ(hash_get_first(h.table), elem(3));
    EXPECT_EQ(hash_get_next(h.table, elem(3)), elem(161));
    EXPECT_EQ(hash_get_next(h.table, elem(161)), elem(82));
    EXPECT_EQ(hash_get_next(h.table, elem(82)), nullptr);

    // Removing the inline element copies 161 from the first link into the bucket and puts the
    // emptied link on the spare list. The bucket stays in use, so only the entry count drops.
    EXPECT_EQ(hash_delete(h.table, elem(3)), elem(3));
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 1u);
    EXPECT_EQ(hash_get_n_entries(h.table), 2u);
    EXPECT_EQ(h.table->buckets[3].data, elem(161));
    EXPECT_EQ(hash_get_first(h.table), elem(161));
    EXPECT_EQ(hash_get_next(h.table, elem(161)), elem(82));
    EXPECT_NE(h.table->spare_entries, nullptr);
    EXPECT_TRUE(hash_table_ok(h.table));

    EXPECT_EQ(hash_delete(h.table, elem(3)), nullptr);
    EXPECT_EQ(hash_delete(h.table, elem(82)), elem(82));
    EXPECT_EQ(hash_delete(h.table, elem(161)), elem(161));
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 0u);
    EXPECT_EQ(hash_get_first(h.table), nullptr);
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_delete, default_tuning_never_shrinks)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    for (uintptr_t i = 1; i <= 100; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i)), nullptr);
    // Insertions 65 and 92 have grown the table to 113 and then 163 buckets. With a shrink
    // threshold of 0 no used count can fall below it, so this size must survive the deletions.
    ASSERT_EQ(hash_get_n_buckets(h.table), 163u);
    for (uintptr_t i = 1; i <= 100; ++i)
        ASSERT_EQ(hash_delete(h.table, elem(i)), elem(i));
    EXPECT_EQ(hash_get_n_buckets(h.table), 163u);
    EXPECT_EQ(hash_get_n_entries(h.table), 0u);
}

TEST(hash_delete, custom_tuning_shrinks_below_its_threshold)
{
    // 79 buckets; under 0.3 * 79 = 23.7 used it shrinks to 79 * 0.5 * 0.8
    // = 31.6 expected, that is 41 buckets.
    const hash_tuning tuning = {0.3f, 0.5f, 0.8f, 1.414f, false};
    table_holder h(hash_initialize(61, &tuning, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    for (uintptr_t i = 1; i <= 60; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i)), nullptr);
    // Sixty used buckets stay under the growth limit of 63.2. Deleting downwards, 24 is the last
    // to go: it leaves 23 used buckets, the first count below 23.7, and elements 1 to 23 remain.
    uintptr_t i = 60;
    while (hash_get_n_buckets(h.table) == 79) {
        // Ends the test if the table never shrinks, instead of letting the counter wrap below
        // zero.
        ASSERT_GT(i, 0u);
        ASSERT_EQ(hash_delete(h.table, elem(i)), elem(i));
        --i;
    }
    EXPECT_EQ(hash_get_n_buckets(h.table), 41u);
    EXPECT_EQ(hash_get_n_entries(h.table), 23u);
    for (uintptr_t k = 1; k <= 23; ++k)
        EXPECT_EQ(hash_lookup(h.table, elem(k)), elem(k)) << k;
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_rehash, moves_every_element)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // Values that collide in 79 buckets spread out in 331 and back.
    for (uintptr_t i = 1; i <= 50; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i * 7)), nullptr);
    // The candidate counts elements: 250 / 0.8 = 312.5, and the next prime is 313. Asking for the
    // same size again must also succeed.
    EXPECT_TRUE(hash_rehash(h.table, 250));
    EXPECT_EQ(hash_get_n_buckets(h.table), 313u);
    EXPECT_TRUE(hash_rehash(h.table, 250));
    // An explicit rehash may go below the number of entries. The 50 multiples of 7 reach all 11
    // remainders, so every bucket is used and the rest hang in chains.
    EXPECT_TRUE(hash_rehash(h.table, 0));
    EXPECT_EQ(hash_get_n_buckets(h.table), 11u);
    EXPECT_EQ(hash_get_n_entries(h.table), 50u);
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 11u);
    for (uintptr_t i = 1; i <= 50; ++i)
        EXPECT_EQ(hash_lookup(h.table, elem(i * 7)), elem(i * 7)) << i;
    EXPECT_TRUE(hash_table_ok(h.table));
}

#ifndef DEPLOY_NO_MALLOC_FAULTS
TEST(hash_insert, exhaustion_leaves_the_table_unchanged)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // A new overflow link is needed and no spare one exists.
    ASSERT_NE(hash_insert(h.table, elem(1)), nullptr);
    // Element 80 falls into bucket 1 behind element 1 and so needs a link. Both results are stored
    // and the flag is cleared before they are checked, since a failing check would itself need
    // memory.
    fail_malloc = true;
    void *inserted = hash_insert(h.table, elem(80));
    int result = hash_insert_if_absent(h.table, elem(80), nullptr);
    fail_malloc = false;
    EXPECT_EQ(inserted, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(hash_get_n_entries(h.table), 1u);
    EXPECT_EQ(hash_lookup(h.table, elem(80)), nullptr);
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_insert, failed_growth_rolls_back_to_the_old_size)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // 1..63 and 143 use 64 of the 79 buckets, one each; in 113 buckets 143
    // lands on 30 and needs a link, after other elements have moved.
    std::vector<uintptr_t> values;
    for (uintptr_t i = 1; i <= 63; ++i)
        values.push_back(i);
    values.push_back(143);
    for (uintptr_t v : values)
        ASSERT_NE(hash_insert(h.table, elem(v)), nullptr);
    ASSERT_EQ(hash_get_n_buckets(h.table), 79u);
    // A spare link would let the resize succeed without malloc, and the failure would not occur.
    ASSERT_EQ(h.table->spare_entries, nullptr);

    fail_malloc = true;
    // The 64 used buckets exceed 63.2, so this insertion tries to grow the table before storing
    // 70. The move stops at the missing link, everything goes back, and 70 is not stored.
    int result = hash_insert_if_absent(h.table, elem(70), nullptr);
    fail_malloc = false;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(hash_get_n_buckets(h.table), 79u);
    EXPECT_EQ(hash_get_n_entries(h.table), 64u);
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 64u);
    EXPECT_TRUE(hash_table_ok(h.table));
    for (uintptr_t v : values) {
        // Looking into the bucket directly shows that each element is inline in its old place
        // again, which a lookup alone would not prove.
        EXPECT_EQ(h.table->buckets[v % 79].data, elem(v)) << v;
    }

    // With memory back the same insertion grows the table.
    EXPECT_EQ(hash_insert_if_absent(h.table, elem(70), nullptr), 1);
    EXPECT_EQ(hash_get_n_buckets(h.table), 113u);
    EXPECT_TRUE(hash_table_ok(h.table));
}

TEST(hash_delete, failed_shrink_keeps_the_table_and_drops_spare_links)
{
    const hash_tuning tuning = {0.3f, 0.5f, 0.8f, 1.414f, false};
    table_holder h(hash_initialize(61, &tuning, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // In 41 buckets 42 and 43 land on 1 and 2: one takes the spare link
    // left by 80, the other needs malloc.
    std::vector<uintptr_t> kept;
    for (uintptr_t i = 1; i <= 21; ++i)
        kept.push_back(i);
    kept.push_back(42);
    kept.push_back(43);
    for (uintptr_t v : kept)
        ASSERT_NE(hash_insert(h.table, elem(v)), nullptr);
    for (uintptr_t v = 50; v <= 78; ++v)
        ASSERT_NE(hash_insert(h.table, elem(v)), nullptr);
    ASSERT_NE(hash_insert(h.table, elem(80)), nullptr);
    // Leaves exactly one spare link behind, so that the shrink gets past the first collision and
    // fails at the second.
    ASSERT_EQ(hash_delete(h.table, elem(80)), elem(80));
    ASSERT_NE(h.table->spare_entries, nullptr);

    // Only the deletion of 78 brings the used count to 23, below 23.7, and starts the shrink. Each
    // deletion must still return its element, because the failed resize does not undo it.
    fail_malloc = true;
    for (uintptr_t v = 50; v <= 78; ++v)
        EXPECT_EQ(hash_delete(h.table, elem(v)), elem(v));
    fail_malloc = false;
    EXPECT_EQ(hash_get_n_buckets(h.table), 79u);
    EXPECT_EQ(hash_get_n_entries(h.table), 23u);
    EXPECT_EQ(h.table->spare_entries, nullptr);
    EXPECT_TRUE(hash_table_ok(h.table));
    for (uintptr_t v : kept)
        EXPECT_EQ(h.table->buckets[v % 79].data, elem(v)) << v;

    // This leaves 22 used buckets, still below the threshold, so the shrink is tried again and now
    // gets its memory.
    EXPECT_EQ(hash_delete(h.table, elem(21)), elem(21));
    EXPECT_EQ(hash_get_n_buckets(h.table), 41u);
    EXPECT_TRUE(hash_table_ok(h.table));
}
#endif

// A global, because the table passes nothing but the element to its free function. Tests reset it
// before each step they measure.
int freed_count = 0;
void count_free(void *)
{
    ++freed_count;
}

TEST(hash_clear, frees_elements_keeps_buckets_and_recycles_links)
{
    table_holder h(hash_initialize(61, nullptr, identity_hasher, nullptr, count_free));
    ASSERT_NE(h.table, nullptr);
    for (uintptr_t i = 1; i <= 30; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i)), nullptr);
    for (uintptr_t i = 1; i <= 5; ++i)
        ASSERT_NE(hash_insert(h.table, elem(i + 79)), nullptr);
    freed_count = 0;
    hash_clear(h.table);
    // 30 inline elements and 5 in overflow links make 35 calls. The links themselves are kept, as
    // the spare count below shows.
    EXPECT_EQ(freed_count, 35);
    EXPECT_EQ(hash_get_n_entries(h.table), 0u);
    EXPECT_EQ(hash_get_n_buckets_used(h.table), 0u);
    EXPECT_EQ(hash_get_n_buckets(h.table), 79u);
    EXPECT_EQ(hash_get_first(h.table), nullptr);
    size_t spares = 0;
    for (hash_entry *e = h.table->spare_entries; e; e = e->next)
        ++spares;
    EXPECT_EQ(spares, 5u);
    EXPECT_TRUE(hash_table_ok(h.table));

    ASSERT_NE(hash_insert(h.table, elem(1)), nullptr);
    ASSERT_NE(hash_insert(h.table, elem(80)), nullptr);
    EXPECT_EQ(hash_get_n_entries(h.table), 2u);

    freed_count = 0;
    hash_free(h.table);
    // Stops the holder from freeing the table a second time.
    h.table = nullptr;
    EXPECT_EQ(freed_count, 2);
}

// Returning false ends the walk, and the element that caused it is not counted.
bool collect_below_limit(void *entry, void *data)
{
    auto *seen = static_cast<std::vector<uintptr_t> *>(data);
    if (reinterpret_cast<uintptr_t>(entry) > 90)
        return false;
    seen->push_back(reinterpret_cast<uintptr_t>(entry));
    return true;
}

TEST(hash_walk, visits_in_bucket_and_chain_order)
{
    table_holder h(hash_initialize(0, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // 11 buckets: 2 and 13 and 24 share bucket 2, 5 is alone.
    for (uintptr_t v : {5, 2, 13, 24})
        ASSERT_NE(hash_insert(h.table, elem(v)), nullptr);
    // Element 2 is inline; 13 was linked behind it first, then 24 was put between them. Insertion
    // order therefore does not survive within a bucket.
    const std::vector<uintptr_t> order = {2, 24, 13, 5};

    std::vector<uintptr_t> walked;
    for (void *e = hash_get_first(h.table); e; e = hash_get_next(h.table, e))
        walked.push_back(reinterpret_cast<uintptr_t>(e));
    EXPECT_EQ(walked, order);

    void *buffer[3];
    // The buffer is smaller than the table's 4 entries, so filling must stop at its end and report
    // 3.
    ASSERT_EQ(hash_get_entries(h.table, buffer, 3), 3u);
    EXPECT_EQ(buffer[0], elem(2));
    EXPECT_EQ(buffer[1], elem(24));
    EXPECT_EQ(buffer[2], elem(13));

    std::vector<uintptr_t> processed;
    EXPECT_EQ(hash_do_for_each(h.table, collect_below_limit, &processed), 4u);
    EXPECT_EQ(processed, order);
    ASSERT_NE(hash_insert(h.table, elem(101)), nullptr);  // bucket 2, first link
    processed.clear();
    // The walk now meets 2 and then 101, which is over the limit of 90, so just one element is
    // processed.
    EXPECT_EQ(hash_do_for_each(h.table, collect_below_limit, &processed), 1u);
}

TEST(hash_print_statistics, describes_an_empty_table)
{
    table_holder h(hash_initialize(61, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    hash_print_statistics(h.table, stream);
    // The text and its size are reliable only after the stream is flushed or closed; the buffer
    // then belongs to the caller, who frees it.
    ASSERT_EQ(fclose(stream), 0);
    EXPECT_EQ(std::string(text, size),
              "# entries:         0\n"
              "# buckets:         79\n"
              "# buckets used:    0 (0.00%)\n"
              "max bucket length: 0\n");
    free(text);
}

TEST(hash_print_statistics, shows_the_used_fraction)
{
    table_holder h(hash_initialize(0, nullptr, identity_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // 1, 12 and 23 share bucket 1 of 11 and 4 has its own, so 2 / 11 = 18.18% of the buckets are
    // used and the longest chain is 3.
    for (uintptr_t v : {1, 12, 23, 4})
        ASSERT_NE(hash_insert(h.table, elem(v)), nullptr);
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    ASSERT_NE(stream, nullptr);
    hash_print_statistics(h.table, stream);
    ASSERT_EQ(fclose(stream), 0);
    EXPECT_EQ(std::string(text, size),
              "# entries:         4\n"
              "# buckets:         11\n"
              "# buckets used:    2 (18.18%)\n"
              "max bucket length: 3\n");
    free(text);
}

TEST(hash_string, multiplies_by_31_per_byte)
{
    EXPECT_EQ(hash_string("", 1000), 0u);
    EXPECT_EQ(hash_string("ab", 1000), 105u);  // (97 * 31 + 98) % 1000
    // The byte counts as 255 here, unlike in hash_pjw, where it counts as -1.
    EXPECT_EQ(hash_string("\xff", 1000), 255u);
}

TEST(hash_reset_tuning, copies_the_defaults)
{
    // Each field starts with a value other than its default, so a field left out of the copy would
    // show.
    hash_tuning t = {0.5f, 0.5f, 0.5f, 2.0f, true};
    hash_reset_tuning(&t);
    EXPECT_EQ(t.shrink_below, 0.0f);
    EXPECT_EQ(t.shrink_to, 1.0f);
    EXPECT_EQ(t.grow_above, 0.8f);
    EXPECT_EQ(t.grow_by, 1.414f);
    EXPECT_FALSE(t.size_is_bucket_count);
}

TEST(hash_table_ok, holds_through_random_operations)
{
    // A shrinking tuning and a small value range make the table grow, shrink
    // and chain; the model says what must be there.
    const hash_tuning shrinking = {0.2f, 0.6f, 0.8f, 1.5f, false};
    const hash_tuning *tunings[] = {nullptr, &shrinking};
    for (const hash_tuning *tuning : tunings) {
        table_holder h(hash_initialize(0, tuning, identity_hasher, nullptr, nullptr));
        ASSERT_NE(h.table, nullptr);
        std::set<uintptr_t> model;
        // The generator restarts from the same seed for each tuning, so both tables see the same
        // operations and a failure can be repeated.
        std::mt19937 rng(20240607);
        std::uniform_int_distribution<uintptr_t> value(1, 600);
        bool grew = false, shrank = false;
        for (int op = 0; op < 5000; ++op) {
            size_t buckets_before = hash_get_n_buckets(h.table);
            uintptr_t v = value(rng);
            // Phases of mostly inserting and mostly deleting.
            bool insert = (op / 1000) % 2 == 0 ? rng() % 10 != 0 : rng() % 10 == 0;
            if (insert) {
                // The set reports whether the value is new, which decides between the expected
                // results 1 and 0.
                bool fresh = model.insert(v).second;
                ASSERT_EQ(hash_insert_if_absent(h.table, elem(v), nullptr), fresh ? 1 : 0);
            } else {
                bool present = model.erase(v) == 1;
                ASSERT_EQ(hash_delete(h.table, elem(v)), present ? elem(v) : nullptr);
            }
            ASSERT_TRUE(hash_table_ok(h.table)) << op;
            grew = grew || hash_get_n_buckets(h.table) > buckets_before;
            shrank = shrank || hash_get_n_buckets(h.table) < buckets_before;
            ASSERT_EQ(hash_get_n_entries(h.table), model.size());
            uintptr_t probe = value(rng);
            // A second random value also checks lookups of elements that this step did not touch.
            ASSERT_EQ(hash_lookup(h.table, elem(probe)) != nullptr, model.count(probe) == 1);
        }
        std::set<uintptr_t> walked;
        for (void *e = hash_get_first(h.table); e; e = hash_get_next(h.table, e))
            walked.insert(reinterpret_cast<uintptr_t>(e));
        EXPECT_EQ(walked, model);
        EXPECT_TRUE(grew);
        // The default tuning must never shrink, while the other one must have done so at least
        // once.
        EXPECT_EQ(shrank, tuning != nullptr);
    }
}

TEST(hash_insert_death, null_element_aborts)
{
    table_holder h(hash_initialize(0, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    // The call runs in a child process, so the abort does not end the test program.
    EXPECT_DEATH(hash_insert(h.table, nullptr), "Assertion");
}

size_t broken_hasher(const void *, size_t n_buckets)
{
    // Valid buckets run from 0 to n_buckets - 1, so this is the smallest value out of range.
    return n_buckets;
}

TEST(hash_insert_death, hasher_out_of_range_aborts)
{
    table_holder h(hash_initialize(0, nullptr, broken_hasher, nullptr, nullptr));
    ASSERT_NE(h.table, nullptr);
    EXPECT_DEATH(hash_insert(h.table, elem(1)), "Assertion");
}

}  // namespace
}  // namespace fieldkit
