// The base check guards a programming error and stays in every build.
#undef NDEBUG
#include <cassert>

#include "xstrtol.h"

#include "env-locale.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fieldkit {

// Multiplies *X by BASE raised to POWER, saturating on overflow.
static strtol_error scale(unsigned long *x, unsigned long base, int power)
{
    for (int i = 0; i < power; ++i) {
        if (__builtin_mul_overflow(*x, base, x)) {
            *x = static_cast<unsigned long>(-1);
            return LONGINT_OVERFLOW;
        }
    }
    return LONGINT_OK;
}

// Binary multiplier of a size suffix letter, as a power of 1024 (or 512
// bytes for b); -1 for a letter that is none.
static int suffix_power(char c, unsigned long *base)
{
    *base = 1024;
    switch (c) {
    case 'b': *base = 512; return 1;
    case 'k': case 'K': return 1;
    case 'M': return 2;
    case 'G': return 3;
    case 'T': return 4;
    case 'P': return 5;
    case 'E': return 6;
    default: return -1;
    }
}

static strtol_error apply_suffix(char **end, unsigned long *value, const char *valid_suffixes)
{
    char c = **end;
    unsigned long base;
    int power = suffix_power(c, &base);
    if (!strchr(valid_suffixes, c) || power < 0)
        return LONGINT_INVALID_SUFFIX_CHAR;
    strtol_error err = scale(value, base, power);
    ++*end;
    if (**end)
        return static_cast<strtol_error>(err | LONGINT_INVALID_SUFFIX_CHAR);
    return err;
}

strtol_error xstrtoul(const char *s, char **ptr, int strtol_base, unsigned long *val,
                      const char *valid_suffixes)
{
    // White space is what the locale classifies so.
    use_environment_locale();
    assert(0 <= strtol_base && strtol_base <= 36);

    char *end;
    char **p = ptr ? ptr : &end;

    // strtoul would quietly negate a minus sign; an unsigned value refuses it.
    const char *q = s;
    while (isspace(static_cast<unsigned char>(*q)))
        ++q;
    if (*q == '-')
        return LONGINT_INVALID;

    errno = 0;
    unsigned long value = strtoul(s, p, strtol_base);
    strtol_error err = LONGINT_OK;

    if (*p == s)
        return LONGINT_INVALID;
    if (errno != 0) {
        if (errno != ERANGE)
            return LONGINT_INVALID;
        err = LONGINT_OVERFLOW;
    }

    if (valid_suffixes && **p) {
        strtol_error suffix_err = apply_suffix(p, &value, valid_suffixes);
        err = static_cast<strtol_error>(err | suffix_err);
    }

    *val = value;
    return err;
}

}  // namespace fieldkit
