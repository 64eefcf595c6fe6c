// Mode expressions: compiling any text never misbehaves, and applying a
// compiled expression changes only bits inside 07777 that it reports as
// decided.  Pure octal texts are checked against their value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "modechange.h"

using namespace fieldkit;

// The value of TEXT when it is made of octal digits only; -1 otherwise, and
// -2 when it is octal but above 07777.
static long octal_value(const std::string &text)
{
    if (text.empty())
        return -1;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return -1;
        value = value * 8 + (c - '0');
        if (value > 07777)
            return -2;
    }
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    mode_t old_mode = (data[0] | data[1] << 8) & 07777;
    bool is_dir = data[2] & 1;
    mode_t umask_value = ((data[2] >> 1) | data[3] << 7) & 0777;
    std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    text = text.c_str();  // the option's text ends at its first NUL

    mode_change *changes = mode_compile(text.c_str());
    long octal = octal_value(text);
    if (octal == -2 || text.empty())
        FUZZ_CHECK(changes == nullptr);
    if (octal >= 0)
        FUZZ_CHECK(changes != nullptr);
    if (!changes)
        return 0;

    mode_t decided = 0;
    mode_t result = mode_adjust(old_mode, is_dir, umask_value, changes, &decided);
    FUZZ_CHECK((result & ~07777) == 0);
    FUZZ_CHECK((decided & ~07777) == 0);
    FUZZ_CHECK(((result ^ old_mode) & ~decided) == 0);
    FUZZ_CHECK(mode_adjust(old_mode, is_dir, umask_value, changes, nullptr) == result);
    if (octal >= 0 && !is_dir)
        FUZZ_CHECK(result == static_cast<mode_t>(octal));
    // What the front end computes from the expression alone.
    mode_t dir_bits = 0;
    mode_t dir_mode = mode_adjust(0, true, 0, changes, &dir_bits);
    FUZZ_CHECK((dir_mode & ~dir_bits) == 0);
    free(changes);
    return 0;
}
