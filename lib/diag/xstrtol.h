// Number parsing with overflow and syntax reporting.
#pragma once

namespace fieldkit {

enum strtol_error {
    LONGINT_OK = 0,
    LONGINT_OVERFLOW = 1,
    LONGINT_INVALID_SUFFIX_CHAR = 2,
    LONGINT_INVALID = 4,
};

// Parses S with strtoul in BASE (0 to 36; any other base is an assertion
// failure).  Leading white space is skipped and a minus sign after it gives
// LONGINT_INVALID, as does text without digits or any error but ERANGE,
// which gives LONGINT_OVERFLOW with the largest value.  The value is stored
// through VAL on success and on overflow, and the end of the number through
// PTR when given.  Without VALID_SUFFIXES the characters after the number
// are not examined; with it, one trailing letter from the list may scale the
// value (b 512; k or K, M, G, T, P, E powers of 1024), and anything else
// adds LONGINT_INVALID_SUFFIX_CHAR.
[[nodiscard]] strtol_error xstrtoul(const char *s, char **ptr, int base, unsigned long *val,
                      const char *valid_suffixes);

}  // namespace fieldkit
