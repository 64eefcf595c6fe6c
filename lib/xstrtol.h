// Number parsing with overflow and syntax reporting.
#pragma once

namespace fieldkit {

enum strtol_error {
    LONGINT_OK = 0,
    LONGINT_OVERFLOW = 1,
    LONGINT_INVALID_SUFFIX_CHAR = 2,
    LONGINT_INVALID = 4,
};

// Parses S in BASE (0 to 36).  A leading minus sign is refused.  Stores the
// value on success and on overflow (then the largest value).
strtol_error xstrtoul(const char *s, char **ptr, int base, unsigned long *val,
                      const char *valid_suffixes);

}  // namespace fieldkit
