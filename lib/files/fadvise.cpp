#include "fadvise.h"

namespace fieldkit {

void fdadvise(int fd, off_t offset, off_t len, fadvice_t advice)
{
    // Advice only: a system that ignores or refuses it copies just as well.
    (void) posix_fadvise(fd, offset, len, advice);
}

void fadvise(FILE *fp, fadvice_t advice)
{
    if (fp)
        fdadvise(fileno(fp), 0, 0, advice);
}

}  // namespace fieldkit
