/*
 * Parses a mode expression into an array of change records and applies that array to a mode.
 * mode_compile sends a leading octal digit to compile_octal and everything else to
 * compile_symbolic, while mode_create_from_ref builds the same kind of array from an existing
 * file. mode_adjust then runs the records in order, each on the result of the one before, up to
 * the MC_END record. The umask and the directory rule enter only there, so one compiled array can
 * serve many files.
 */
#include "modechange.h"

#include "xalloc.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace fieldkit {

namespace {

constexpr mode_t all_mode_bits = 07777;
constexpr mode_t set_id_bits = S_ISUID | S_ISGID;
// Octal digits in an expression are mode bits as they stand on this platform.
constexpr mode_t octal_to_mode(mode_t octal) { return octal; }

constexpr bool is_octal_digit(char c) { return '0' <= c && c <= '7'; }
constexpr bool is_operator(char c) { return c == '=' || c == '+' || c == '-'; }

// Reads octal digits at *P into *VALUE; false once the value leaves 07777.
bool parse_octal(const char **p, mode_t *value)
{
    mode_t octal = 0;
    const char *s = *p;
    do {
        // The first digit is taken unchecked, so callers test it beforehand.
        octal = 8 * octal + (*s++ - '0');
        // Checked after each digit, so octal stays far below overflow however long the text is;
        // 10000 reaches 4096 and fails, while leading zeros do no harm.
        if (octal > all_mode_bits)
            return false;
    } while (is_octal_digit(*s));
    *p = s;
    *value = octal_to_mode(octal);
    return true;
}

mode_change *make_node_op_equals(mode_t new_mode, mode_t named_bits)
{
    auto *p = static_cast<mode_change *>(xnmalloc(2, sizeof(mode_change)));
    p[0] = {'=', MC_ORDINARY, all_mode_bits, new_mode, named_bits};
    p[1] = {};
    p[1].kind = MC_END;
    return p;
}

mode_t who_bits(char c)
{
    switch (c) {
    case 'u': return S_ISUID | S_IRWXU;
    case 'g': return S_ISGID | S_IRWXG;
    case 'o': return S_ISVTX | S_IRWXO;
    case 'a': return all_mode_bits;
    default: return 0;
    }
}

// Bits of one permission letter; false for a letter that is none.
bool perm_letter(char c, mode_t *bits, char *kind)
{
    switch (c) {
    case 'r': *bits |= S_IRUSR | S_IRGRP | S_IROTH; return true;
    case 'w': *bits |= S_IWUSR | S_IWGRP | S_IWOTH; return true;
    case 'x': *bits |= S_IXUSR | S_IXGRP | S_IXOTH; return true;
    case 's': *bits |= set_id_bits; return true;
    case 't': *bits |= S_ISVTX; return true;
    case 'X': *kind = MC_CONDITIONAL_X; return true;
    default: return false;
    }
}

mode_change *compile_octal(const char *text)
{
    const char *p = text;
    mode_t value;
    // The number must be the whole text: 644,u+x fails here.
    if (!parse_octal(&p, &value) || *p)
        return nullptr;
    // Fewer than five digits leave the set-ID bits of a directory alone
    // unless the number sets them.
    mode_t named = p - text < 5 ? (value & set_id_bits) | (all_mode_bits & ~set_id_bits)
                                : all_mode_bits;
    // For 755 named is 01777, so a directory at 02755 keeps its set-group-ID bit; for 00755 it is
    // 07777 and the bit goes.
    return make_node_op_equals(value, named);
}

// Parses the action at *P (just past its operator) into *CHANGE for a
// clause whose who letters select WHO.  False when the action is invalid.
bool parse_action(const char **p, mode_t who, mode_change *change)
{
    const char *s = *p;
    mode_t value = 0;
    char kind = MC_ORDINARY;

    if (is_octal_digit(*s)) {
        // An octal action takes no who letters and must end its clause: =644,u+x passes, u=644 and
        // +644+1 do not.
        if (!parse_octal(&s, &value) || who || (*s && *s != ','))
            return false;
        change->kind = MC_ORDINARY;
        change->who_mask = all_mode_bits;
        change->perm_bits = value;
        change->named_bits = all_mode_bits;
        *p = s;
        return true;
    }

    switch (*s) {
    case 'u': value = S_IRWXU; kind = MC_COPY_PERMS; ++s; break;
    case 'g': value = S_IRWXG; kind = MC_COPY_PERMS; ++s; break;
    case 'o': value = S_IRWXO; kind = MC_COPY_PERMS; ++s; break;
    default:
        // May read no letter at all: u= is valid and clears the owner's bits.
        while (perm_letter(*s, &value, &kind))
            ++s;
        break;
    }
    change->kind = kind;
    change->who_mask = who;
    change->perm_bits = value;
    change->named_bits = who ? who & value : value;
    *p = s;
    return true;
}

mode_change *compile_symbolic(const char *text)
{
    // Every action begins with an operator, so this bounds the array.
    size_t operators = 0;
    for (const char *s = text; *s; ++s)
        operators += is_operator(*s);
    auto *changes = static_cast<mode_change *>(xnmalloc(operators + 1, sizeof(mode_change)));
    size_t used = 0;

    const char *p = text;
    for (;;) {
        mode_t who = 0;
        for (mode_t bits; (bits = who_bits(*p)); ++p)
            who |= bits;

        do {
            char op = *p;
            // Text that is empty, or ends in a comma, fails here on the NUL.
            if (!is_operator(op))
                goto invalid;
            ++p;
            mode_change *change = &changes[used++];
            change->op = op;
            if (!parse_action(&p, who, change))
                goto invalid;
        } while (is_operator(*p));

        if (*p != ',')
            break;
        ++p;
    }

    if (*p == '\0') {
        changes[used] = {};
        changes[used].kind = MC_END;
        return changes;
    }

invalid:
    free(changes);
    return nullptr;
}

}  // namespace

mode_change *mode_compile(const char *text)
{
    if (is_octal_digit(*text))
        return compile_octal(text);
    return compile_symbolic(text);
}

mode_change *mode_create_from_ref(const char *file)
{
    struct stat st;
    if (stat(file, &st) != 0)
        return nullptr;
    // st_mode still holds the file type; mode_adjust drops it by masking with who_mask. Naming all
    // bits makes the set-ID bits apply to directories too.
    return make_node_op_equals(st.st_mode, all_mode_bits);
}

mode_t mode_adjust(mode_t old_mode, bool is_dir, mode_t umask_value,
                   const mode_change *changes, mode_t *mode_bits)
{
    mode_t new_mode = old_mode & all_mode_bits;
    mode_t decided = 0;

    for (; changes->kind != MC_END; ++changes) {
        const mode_t who = changes->who_mask;
        // On directories the set-ID bits that the expression does not name
        // are neither set nor cleared.
        const mode_t omit = is_dir ? set_id_bits & ~changes->named_bits : 0;
        mode_t value = changes->perm_bits;

        switch (changes->kind) {
        case MC_COPY_PERMS:
            // Reads the mode as changed so far, then spreads each permission found to all three
            // classes for the who mask to narrow. For g=u on 0640, 0600 becomes 0666, then 0060,
            // and the result is 0660.
            value &= new_mode;
            value = ((value & (S_IRUSR | S_IRGRP | S_IROTH)) ? S_IRUSR | S_IRGRP | S_IROTH : 0)
                    | ((value & (S_IWUSR | S_IWGRP | S_IWOTH)) ? S_IWUSR | S_IWGRP | S_IWOTH : 0)
                    | ((value & (S_IXUSR | S_IXGRP | S_IXOTH)) ? S_IXUSR | S_IXGRP | S_IXOTH : 0);
            break;
        case MC_CONDITIONAL_X:
            // Earlier changes count: a-x,a+X on a plain file at 0755 ends at 0644.
            if ((new_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) || is_dir)
                value |= S_IXUSR | S_IXGRP | S_IXOTH;
            break;
        default:
            break;
        }

        // With no who letters the umask limits the change: +w under umask 022 keeps only 0200 of
        // 0222.
        value &= (who ? who : ~umask_value) & ~omit;

        switch (changes->op) {
        case '=': {
            // Bits outside the who mask survive: u=rw on 0755 keeps 0055 and adds 0600, giving
            // 0655.
            const mode_t preserved = (who ? ~who : 0) | omit;
            decided |= all_mode_bits & ~preserved;
            new_mode = (new_mode & preserved) | value;
            break;
        }
        case '+':
            decided |= value;
            new_mode |= value;
            break;
        case '-':
            // Removed bits are decided as well, so the mask alone does not tell set from cleared.
            decided |= value;
            new_mode &= ~value;
            break;
        }
    }

    if (mode_bits)
        *mode_bits = decided;
    return new_mode;
}

}  // namespace fieldkit
