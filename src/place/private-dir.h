// A directory of this run's own beside a destination, where a copy can be
// worked on (stripped, checked) without any other user being able to swap
// its name or its content.  It passes no ACL on to the files made in it.
//
// It is made fresh with mode 0700, and then proven to be the directory made
// before anything is done in it: what the name opens must be a directory of
// the effective user, open to nobody else, empty, with no subdirectory.
// Someone who renames another directory over the fresh one in between is
// found out, and that directory is left alone.  From then on the directory
// is reached through its descriptor only, so everything in it was put
// there by this run (or a child of it), and may go; the directory itself
// goes only while its name still names it.  Nothing here reports; each
// call returns 0, or -1 with errno.
#pragma once

#include <string>

namespace fieldkit {

struct private_dir {
    int parent_fd = -1;  // the directory it was made in, as the caller gave it
    std::string name;    // its name there
    int fd = -1;         // the directory, open for reading
    int undo_note = -1;  // the depth of its note for a fatal signal, or -1
};

// Makes the directory in PARENT_FD and opens it.  EEXIST: the name no longer
// led to the directory made (nothing was touched).  On failure D holds
// nothing.
[[nodiscard]] int make_private_dir(int parent_fd, private_dir *d);

// How a program run on a file inside a private directory beside a
// destination is given the file's name.  REAL: where no one but root and
// the effective user may change the directories on the way (the
// destination's directory as written, and every one on the way there;
// sticky ones count), its real name, which no one else can swap.  PROC:
// elsewhere, through the child's own descriptor of the private directory,
// where /proc is the kernel's.  NONE: neither will do.
enum class program_naming { real, proc, none };

// The naming for a file of the destination DST_NAME (as the user wrote it,
// relative to the working directory), whose directory the run holds as
// DIR_FD.  Decided before the private directory is made.
program_naming naming_for_programs(int dir_fd, const char *dst_name);

struct program_operand {
    std::string name;
    bool through_proc = false;  // the program needs the descriptor of the directory
};

// The name, under NAMING (not NONE), of NAME inside D, a private directory
// beside DST_NAME: the destination's directory as written, D's name, NAME
// (with "./" in front of what would begin with "-"); or /proc/self/fd/N/NAME.
program_operand operand_for_program(const private_dir &d, program_naming naming,
                                    const char *dst_name, const char *name);

// Removes everything inside the directory (through its descriptor, never
// following a symbolic link), then the directory itself while its name in
// the parent still names it, and closes it.  ENOENT: the name no longer
// names it (it is left, empty, wherever it is).  D holds nothing
// afterwards, whatever the result.
[[nodiscard]] int remove_private_dir(private_dir *d);

}  // namespace fieldkit
