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
// Below an ancestor that MAKE_DIR made, a symbolic link is never entered;
// elsewhere one is entered only where no other user could have planted it
// (safe-walk.h): one refused fails the walk with EACCES and is named, as
// NAME has it, in REPORT when given.
[[nodiscard]] ptrdiff_t mkancesdirs(char *name, savewd *wd, mkancesdirs_make_dir make_dir,
                                    void *options, walk_report *report = nullptr);

// Where mkancesdirs would make nothing, because every ancestor of NAME's
// last component is a directory that can be entered: the last of them,
// opened (a path descriptor, reached under the walk's rule for links), and
// in *BASE the offset of the last component; AT_FDCWD when NAME has no
// ancestor.  No change of directory.  -1 with errno otherwise (the walk then
// decides), a refused link named in REPORT when given.
[[nodiscard]] int mkancesdirs_open(const char *name, ptrdiff_t *base,
                                   walk_report *report = nullptr);

}  // namespace fieldkit
