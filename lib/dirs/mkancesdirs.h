// Creating the missing ancestors of a file name by walking down it.
#pragma once

#include "savewd.h"

#include <cstddef>

namespace fieldkit {

// MAKE_DIR(name, component, options): 0 made and readable, 1 made, -1 with
// errno (EEXIST when it exists).  NAME ends after the ancestor at that moment.
using mkancesdirs_make_dir = int (*)(const char *name, const char *component, void *options);

// Returns the offset of the last component relative to the directory now
// current, -1 with errno on failure, or -2 when a child process continues.
// NAME is written to while the walk works on it and is whole again on return.
// Below an ancestor that MAKE_DIR made, a symbolic link is never entered.
[[nodiscard]] ptrdiff_t mkancesdirs(char *name, savewd *wd, mkancesdirs_make_dir make_dir, void *options);

// True when mkancesdirs would make nothing: every ancestor of NAME's last
// component is a directory that can be entered (symbolic links followed, as
// the walk follows those it did not make).  One stat, no change of
// directory; false when unsure, the walk then deciding.  NAME is written to
// while this looks and is whole again on return.
[[nodiscard]] bool mkancesdirs_exist(char *name);

}  // namespace fieldkit
