// The quoting formatter in every style, with every flag, extra quoted
// characters and custom quotes: the length it returns is what a large
// buffer receives, a small buffer gets a prefix of it and is never written
// past, and the allocating and slot forms give the same bytes.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quotearg.h"

using namespace fieldkit;

namespace {

constexpr size_t canary_size = 32;
constexpr char canary = '\x5a';

struct quote_pair {
    const char *left, *right;
};
const quote_pair custom_pairs[] = {
    {"\"", "\""}, {"<<", ">>"}, {"", ""}, {"\xe2\x80\x98", "\xe2\x80\x99"}, {"'", "\\"},
};

bool canaries_intact(const std::vector<char> &area, size_t inner)
{
    for (size_t i = 0; i < canary_size; i++)
        if (area[i] != canary || area[canary_size + inner + i] != canary)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    quoting_style style = static_cast<quoting_style>(data[0] % 9);
    int flags = data[1] & 7;
    bool nul_terminated = data[1] & 8;
    bool utf8 = data[1] & 16;
    unsigned char extra = data[2];
    size_t small = data[3];
    std::string arg(reinterpret_cast<const char *>(data + 4), size - 4);
    if (nul_terminated)
        arg = arg.c_str();
    size_t argsize = nul_terminated ? SIZE_MAX : arg.size();

    setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C");
    quoting_options options = quoting_options_from_style(literal_quoting_style);
    set_quoting_style(&options, style);
    if (style == custom_quoting_style) {
        const quote_pair &pair = custom_pairs[extra % (sizeof custom_pairs / sizeof *custom_pairs)];
        set_custom_quoting(&options, pair.left, pair.right);
    }
    set_quoting_flags(&options, flags);
    if (extra & 1)
        set_char_quoting(&options, static_cast<char>(extra), 1);

    size_t len = quotearg_buffer(nullptr, 0, arg.c_str(), argsize, &options);

    std::vector<char> large(len + 1 + canary_size, canary);
    FUZZ_CHECK(quotearg_buffer(large.data(), len + 1, arg.c_str(), argsize, &options) == len);
    FUZZ_CHECK(large[len] == '\0');
    for (size_t i = len + 1; i < large.size(); i++)
        FUZZ_CHECK(large[i] == canary);

    small %= len + 2;
    std::vector<char> area(small + 2 * canary_size, canary);
    char *buf = area.data() + canary_size;
    FUZZ_CHECK(quotearg_buffer(buf, small, arg.c_str(), argsize, &options) == len);
    FUZZ_CHECK(canaries_intact(area, small));
    size_t shown = small < len ? small : len;
    FUZZ_CHECK(std::memcmp(buf, large.data(), shown) == 0);
    if (small > len)
        FUZZ_CHECK(buf[len] == '\0');

    size_t alloc_len = 0;
    char *copy = quotearg_alloc_mem(arg.c_str(), argsize, &alloc_len, &options);
    FUZZ_CHECK(alloc_len == len && std::memcmp(copy, large.data(), len + 1) == 0);
    free(copy);
    // Slots hold C strings, so they always drop NULs.
    quoting_options dropping = options;
    set_quoting_flags(&dropping, flags | QF_DROP_NULS);
    std::vector<char> dropped(
        quotearg_buffer(nullptr, 0, arg.c_str(), argsize, &dropping) + 1);
    quotearg_buffer(dropped.data(), dropped.size(), arg.c_str(), argsize, &dropping);
    char *slot = quotearg_n_options(3, arg.c_str(), argsize, &options);
    FUZZ_CHECK(std::memcmp(slot, dropped.data(), dropped.size()) == 0);
    // Quoting never disturbs the error number callers are about to print.
    errno = 1234;
    quote_n_mem(1, arg.c_str(), arg.size());
    FUZZ_CHECK(errno == 1234);
    return 0;
}
