// The hash table against a std::set model: the input is a program of
// inserts, deletions, lookups, rehashes, clears and walks over small integer
// elements; after every step the counts agree and the table checks out.
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "hash.h"

using namespace fieldkit;

namespace {

// Elements are the values 1 to 4096 carried in the pointers themselves.
void *element(unsigned value) { return reinterpret_cast<void *>(static_cast<uintptr_t>(value)); }
unsigned value_of(const void *entry) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(entry)); }

// Few buckets' worth of spread, so that chains form.
size_t small_hasher(const void *entry, size_t n_buckets) { return (value_of(entry) / 3) % n_buckets; }
bool same_value(const void *a, const void *b) { return a == b; }

const hash_tuning shrinking = {0.2f, 0.5f, 0.7f, 1.5f, false};
const hash_tuning by_buckets = {0.1f, 0.8f, 0.6f, 2.0f, true};

void check_against(const hash_table *table, const std::set<unsigned> &model)
{
    FUZZ_CHECK(hash_get_n_entries(table) == model.size());
    FUZZ_CHECK(hash_get_n_buckets_used(table) <= hash_get_n_buckets(table));
    FUZZ_CHECK(hash_get_n_buckets_used(table) <= model.size());
    FUZZ_CHECK(hash_table_ok(table));
}

void check_walks(const hash_table *table, const std::set<unsigned> &model)
{
    std::set<unsigned> walked;
    for (void *e = hash_get_first(table); e; e = hash_get_next(table, e))
        FUZZ_CHECK(walked.insert(value_of(e)).second);
    FUZZ_CHECK(walked == model);
    std::vector<void *> buffer(model.size() + 1);
    FUZZ_CHECK(hash_get_entries(table, buffer.data(), buffer.size()) == model.size());
    std::set<unsigned> listed;
    for (size_t i = 0; i < model.size(); i++)
        listed.insert(value_of(buffer[i]));
    FUZZ_CHECK(listed == model);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const hash_tuning *tunings[] = {nullptr, &default_tuning, &shrinking, &by_buckets};
    const hash_tuning *tuning = tunings[data[0] & 3];
    hash_table *table =
        hash_initialize(data[1] % 40, tuning, small_hasher, same_value, nullptr);
    FUZZ_CHECK(table != nullptr);
    std::set<unsigned> model;

    for (size_t i = 2; i + 2 < size; i += 3) {
        unsigned value = ((data[i + 1] | data[i + 2] << 8) & 4095) + 1;
        void *e = element(value);
        bool present = model.count(value);
        switch (data[i] % 8) {
        case 0:
        case 1:
            FUZZ_CHECK(hash_insert(table, e) == e);
            model.insert(value);
            break;
        case 2: {
            const void *matched = nullptr;
            int r = hash_insert_if_absent(table, e, &matched);
            FUZZ_CHECK(r == (present ? 0 : 1));
            if (present)
                FUZZ_CHECK(matched == e);
            model.insert(value);
            break;
        }
        case 3:
        case 4:
            FUZZ_CHECK(hash_delete(table, e) == (present ? e : nullptr));
            model.erase(value);
            break;
        case 5:
            FUZZ_CHECK(hash_lookup(table, e) == (present ? e : nullptr));
            break;
        case 6:
            // A refused size leaves the table as it was, so either result
            // holds the model; the checks that follow tell.
            (void) hash_rehash(table, value % 600);
            break;
        case 7:
            if (value % 16 == 0) {
                hash_clear(table);
                model.clear();
            } else {
                check_walks(table, model);
            }
            break;
        }
        check_against(table, model);
    }
    check_walks(table, model);
    hash_free(table);
    return 0;
}
