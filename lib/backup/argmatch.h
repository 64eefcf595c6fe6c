// Matching a word against a table of names, accepting unambiguous prefixes.
#pragma once

#include <cstddef>

namespace fieldkit {

using argmatch_exit_fn = void (*)();

// Called after a failed match; it must not return.  Run state: the
// program's front end sets it once, at start-up, to its own usage exit;
// until then it is argmatch_exit_failure.
extern argmatch_exit_fn argmatch_die;
// Ends the process with status 1.
[[noreturn]] void argmatch_exit_failure();

// Index of ARG in ARGLIST (null-terminated): an exact match, or the one
// abbreviation (several abbreviations with equal values in VALLIST count as
// one).  -1 no match, -2 ambiguous.
[[nodiscard]] ptrdiff_t argmatch(const char *arg, const char *const *arglist,
                   const void *vallist, size_t valsize);
// "invalid argument %s for %s" (PROBLEM -1) or "ambiguous argument %s for %s".
void argmatch_invalid(const char *context, const char *value, ptrdiff_t problem);
// "Valid arguments are:" and one line per group of equal values, on stderr.
void argmatch_valid(const char *const *arglist, const void *vallist, size_t valsize);
// argmatch, reporting a failure and calling EXIT_FN; -1 if EXIT_FN returns.
[[nodiscard]] ptrdiff_t xargmatch(const char *context, const char *arg,
                                const char *const *arglist, const void *vallist,
                                size_t valsize, argmatch_exit_fn exit_fn);

}  // namespace fieldkit
