// Number parsing as the owner and group resolution uses it: base 0 (decimal,
// 0 octal, 0x hexadecimal), no suffixes, so the text after the number is not
// looked at.  Checked against a digit-by-digit model.
#include <cctype>
#include <climits>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "xstrtol.h"

using namespace fieldkit;

// The outcome the model expects from one parse. The fuzz entry compares status first, and value
// and end only for LONGINT_OK and LONGINT_OVERFLOW, so the zeros returned with LONGINT_INVALID are
// never checked.
struct parsed {
    strtol_error status;
    unsigned long value;
    size_t end;
};

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    // Above every base used here, so any other character ends the digit loop.
    return 99;
}

static parsed model(const std::string &s)
{
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        i++;
    // A minus is refused even before a zero, though strtoul itself would accept and negate.
    if (i < s.size() && s[i] == '-')
        return {LONGINT_INVALID, 0, 0};
    if (i < s.size() && s[i] == '+')
        i++;
    unsigned base = 10;
    if (i < s.size() && s[i] == '0') {
        base = 8;
        // The prefix counts only with a hex digit after it: "0xg" stays octal, giving value 0 and
        // end 1, at the x.
        if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
            digit_value(s[i + 2]) < 16) {
            base = 16;
            i += 2;
        }
    }
    size_t start = i;
    unsigned long value = 0;
    bool overflow = false;
    for (; i < s.size() && digit_value(s[i]) < static_cast<int>(base); i++) {
        unsigned d = digit_value(s[i]);
        // Tested before multiplying, which could wrap. After an overflow the loop still runs, so
        // that end lands past the last digit.
        if (value > (ULONG_MAX - d) / base)
            overflow = true;
        else
            value = value * base + d;
    }
    if (i == start)
        return {LONGINT_INVALID, 0, 0};
    if (overflow)
        return {LONGINT_OVERFLOW, ULONG_MAX, i};
    return {LONGINT_OK, value, i};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    // Cuts at the first NUL, so that the model reads the same text as the C string passed below.
    text = text.c_str();

    unsigned long value = 12345;
    char *end = nullptr;
    strtol_error status = xstrtoul(text.c_str(), &end, 0, &value, nullptr);
    parsed want = model(text);
    FUZZ_CHECK(status == want.status);
    if (status == LONGINT_OK || status == LONGINT_OVERFLOW) {
        FUZZ_CHECK(value == want.value);
        FUZZ_CHECK(end == text.c_str() + want.end);
    }
    unsigned long again = 0;
    FUZZ_CHECK(xstrtoul(text.c_str(), nullptr, 0, &again, nullptr) == status);
    return 0;
}
