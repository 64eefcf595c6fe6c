/*
 * Prints prefix, name and newline, turning a negative printf result into -1.
 */
#include <stdio.h>

#include "greet.h"
#include "greetlib/sub/detail.h"

int greet(const char *name)
{
    return printf("%s%s\n", GREET_PREFIX, name) < 0 ? -1 : 0;
}
