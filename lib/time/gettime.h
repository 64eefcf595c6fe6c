#pragma once

#include <time.h>

namespace fieldkit {

// The current real time, from clock_gettime or else gettimeofday.
void gettime(struct timespec *ts);

}  // namespace fieldkit
