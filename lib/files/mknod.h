#pragma once

#include <sys/types.h>

namespace fieldkit {

// mknod; a FIFO request with DEV 0 is made with mkfifo.
[[nodiscard]] int rpl_mknod(const char *name, mode_t mode, dev_t dev);

}  // namespace fieldkit
