/*
 * Takes one answer through getchar; immediate end of input counts as no.
 */
#include "yesno.h"

#include <cstdio>

namespace fieldkit {

bool yesno()
{
    int c = getchar();
    const bool yes = c == 'y' || c == 'Y';
    while (c != '\n' && c != EOF)
        c = getchar();
    return yes;
}

}  // namespace fieldkit
