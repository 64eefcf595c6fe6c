/*
 * Both functions end the process, so neither returns to its caller.
 */
#include "deploy.h"

#include <cstdlib>

namespace fieldkit {

void deploy_main(int, char **)
{
    exit(EXIT_FAILURE);
}

void usage(int status)
{
    exit(status);
}

}  // namespace fieldkit
