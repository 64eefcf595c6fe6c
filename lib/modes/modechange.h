// Mode expressions: octal numbers or symbolic lists such as u=rwx,go=rx.
#pragma once

#include <sys/types.h>

namespace fieldkit {

enum { MC_END = 0, MC_ORDINARY = 1, MC_CONDITIONAL_X = 2, MC_COPY_PERMS = 3 };

struct mode_change {
    char op;           // '+', '-' or '='
    char kind;         // MC_*
    mode_t who_mask;   // bits the who letters select; 0 for none
    mode_t perm_bits;  // bits to add, remove or set
    mode_t named_bits; // bits named explicitly
};

// Compiled form of TEXT, ended by an MC_END record; null when TEXT is not a
// valid expression.  The caller frees the array with free.
mode_change *mode_compile(const char *text);
// A change that sets all 12 bits to FILE's; null with errno when FILE cannot
// be examined.
mode_change *mode_create_from_ref(const char *file);
// OLD_MODE changed by CHANGES; stores the mask of decided bits in MODE_BITS
// when given.
mode_t mode_adjust(mode_t old_mode, bool is_dir, mode_t umask_value,
                   const mode_change *changes, mode_t *mode_bits);

}  // namespace fieldkit
