/*
 * Fills the timespec with wall-clock time, at microsecond precision on fallback.
 */
#include "gettime.h"

#include <sys/time.h>

namespace fieldkit {

void gettime(struct timespec *ts)
{
    if (clock_gettime(CLOCK_REALTIME, ts) == 0)
        return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ts->tv_sec = tv.tv_sec;
    // Microseconds to nanoseconds: 250000 becomes 250000000.
    ts->tv_nsec = tv.tv_usec * 1000;
}

}  // namespace fieldkit
