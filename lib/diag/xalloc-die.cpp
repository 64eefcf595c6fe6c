#include "error.h"
#include "xalloc.h"

#include <cstdlib>

namespace fieldkit {

void xalloc_die()
{
    error(exit_failure, 0, "%s", "memory exhausted");
    // error with a nonzero status never returns; if it ever did, stop here.
    std::abort();
}

}  // namespace fieldkit
