/*
 * Collects the variadic author names into a fixed array, then writes the version line, the notice,
 * the licence text and the joined names to the same stream.
 */
#include "version-etc.h"

#include <cstdarg>
#include <cstdlib>

// The year of the rights notice; the build defines it in one place, with the
// date of the manual page and of the info manual.
#ifndef DEPLOY_COPYRIGHT_YEAR
#error "DEPLOY_COPYRIGHT_YEAR must be defined by the build"
#endif

namespace fieldkit {

static void print_authors(FILE *stream, const char *const *authors, size_t n_authors)
{
    fputs("Written by ", stream);
    for (size_t i = 0; i < n_authors; i++) {
        // The separator depends on position and count: two names give "A and B", three give "A, B,
        // and C".
        if (i > 0)
            fputs(i + 1 == n_authors ? (n_authors > 2 ? ", and " : " and ") : ", ", stream);
        fputs(authors[i], stream);
    }
    fputs(".\n", stream);
}

void version_etc(FILE *stream, const char *command_name, const char *package,
                 const char *version, ...)
{
    const char *authors[10];
    size_t n_authors = 0;
    va_list args;
    va_start(args, version);
    // The count is tested before va_arg, so after a tenth name nothing more is read; a terminating
    // null is read but not stored.
    for (const char *author; n_authors < 10 && (author = va_arg(args, const char *)); )
        authors[n_authors++] = author;
    va_end(args);
    if (n_authors == 0)
        abort();

    fprintf(stream, "%s (%s) %s\n", command_name, package, version);
    fprintf(stream, "Copyright (C) %s the %s developers.\n", DEPLOY_COPYRIGHT_YEAR, package);
    fputs("\n"
          "This program is free to use, to change and to pass on, in source or\n"
          "binary form, under the terms of the MIT licence (the file LICENSE).\n"
          "It is provided as is, without warranty of any kind.\n"
          "\n",
          stream);
    print_authors(stream, authors, n_authors);
}

}  // namespace fieldkit
