/*
 * Looks a word up in a table of names and reports failures on stderr. xargmatch drives the rest:
 * argmatch yields an index or a negative code, and that code picks the message before the accepted
 * names are listed and the exit function runs. An optional parallel value array decides which
 * names are synonyms.
 */
#include "argmatch.h"

#include "error.h"
#include "quotearg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fieldkit {

void argmatch_exit_failure()
{
    exit(EXIT_FAILURE);
}

argmatch_exit_fn argmatch_die = argmatch_exit_failure;

// The value of entry I, or null when there is no value array.
static const char *value_at(const void *vallist, size_t valsize, size_t i)
{
    if (!vallist)
        return nullptr;
    return static_cast<const char *>(vallist) + valsize * i;
}

// Whether entries I and J have different values; without values every entry
// stands alone.
static bool values_differ(const void *vallist, size_t valsize, size_t i, size_t j)
{
    if (!vallist)
        return true;
    // Raw bytes are compared, so valsize must be the array's exact element size.
    return memcmp(value_at(vallist, valsize, i), value_at(vallist, valsize, j), valsize) != 0;
}

ptrdiff_t argmatch(const char *arg, const char *const *arglist,
                   const void *vallist, size_t valsize)
{
    size_t arglen = strlen(arg);
    ptrdiff_t found = -1;
    bool ambiguous = false;

    for (size_t i = 0; arglist[i]; ++i) {
        if (strncmp(arglist[i], arg, arglen) != 0)
            continue;
        // A prefix of equal length is the whole name, which wins even after an ambiguity was
        // found.
        if (strlen(arglist[i]) == arglen)
            return static_cast<ptrdiff_t>(i);
        // Later candidates are compared with the first: in backup_args "n" fits none, never and
        // nil, giving -2, while "no" fits only none, giving 0.
        if (found == -1)
            found = static_cast<ptrdiff_t>(i);
        else if (values_differ(vallist, valsize, static_cast<size_t>(found), i))
            ambiguous = true;
    }
    return ambiguous ? -2 : found;
}

void argmatch_invalid(const char *context, const char *value, ptrdiff_t problem)
{
    // Separate slots keep both quoted strings intact until they are printed.
    const char *quoted_value = quotearg_n_style(0, locale_quoting_style, value);
    const char *quoted_context = quote_n(1, context);
    if (problem == -1)
        error(0, 0, "invalid argument %s for %s", quoted_value, quoted_context);
    else
        error(0, 0, "ambiguous argument %s for %s", quoted_value, quoted_context);
}

void argmatch_valid(const char *const *arglist, const void *vallist, size_t valsize)
{
    fputs("Valid arguments are:", stderr);
    size_t group = 0;
    for (size_t i = 0; arglist[i]; ++i) {
        // Only adjacent synonyms share a line, as none and off do.
        if (i == 0 || values_differ(vallist, valsize, group, i)) {
            fprintf(stderr, "\n  - %s", quote(arglist[i]));
            group = i;
        } else {
            fprintf(stderr, ", %s", quote(arglist[i]));
        }
    }
    putc('\n', stderr);
}

ptrdiff_t xargmatch(const char *context, const char *arg,
                    const char *const *arglist, const void *vallist,
                    size_t valsize, argmatch_exit_fn exit_fn)
{
    ptrdiff_t i = argmatch(arg, arglist, vallist, valsize);
    if (i >= 0)
        return i;

    argmatch_invalid(context, arg, i);
    argmatch_valid(arglist, vallist, valsize);
    // Comes last, as it may end the process.
    exit_fn();
    return -1;
}

}  // namespace fieldkit
