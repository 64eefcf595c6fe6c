// Rendering a mode as the ten-letter string ("-rwxr-xr-x").
#pragma once

#include <sys/stat.h>

namespace fieldkit {

// Writes 12 bytes: type letter, nine permission letters, a space and a NUL.
void strmode(mode_t mode, char *buffer);
void filemodestring(const struct stat *st, char *buffer);
char ftypelet(mode_t mode);

}  // namespace fieldkit
