// --sync: the directories a run placed files in, each flushed once when the
// run's placements are done instead of once per file placed in it.  The
// promise stays the same where it is given, at the end: a run that ends
// with status 0 has every placed file's directory entry on stable storage.
//
// A directory is held open, and known by its identity, from the first file
// placed in it until it is flushed, so a name changed meanwhile cannot send
// the flush elsewhere.  At most max_held_directories are held; a file placed
// in yet another one has its directory flushed at once, as if nothing were
// held.  Safe to use from several threads at once.
#pragma once

#include "unique-fd.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace fieldkit {

struct directory_flushes {
    struct held_directory {
        dev_t dev;
        ino_t ino;
        unique_fd fd;                    // opened for reading, to be flushed
        // The destinations placed in it, as messages say, each with the
        // position of its operand.
        std::vector<std::pair<long, std::string>> names;
    };
    std::mutex lock;
    std::vector<held_directory> held;
    // Set, with the one directory of a run of many files held before any
    // of them is written, where the files are not flushed one by one: each
    // file's writeback is only started, and the end of the run flushes the
    // whole file system once (which also reports a failed writeback of any
    // of them).  Read-only once the first file is placed.
    bool whole_file_system = false;
};

constexpr size_t max_held_directories = 64;

// Holds the directory DIR_FD (a path descriptor will do), the one
// directory a run of many files places them in, before any of them is
// written, and has the run's end flush its whole file system instead of
// each file.  False, and nothing changed, when it cannot be held (then each
// file is flushed as it is placed).
[[nodiscard]] bool flush_file_system_at_end(directory_flushes *flushes, int dir_fd);

// The position of the operand the calling thread places from now on, which
// orders the messages of a failed flush as the operands are ordered however
// the workers placed them.  Each thread starts at 0.
void set_flush_order(long position);

// Notes that the destination messages call NAME was placed in the held
// directory with status SB (asked of any descriptor of it, a path
// descriptor will do); false, noting nothing, when that one is not held.
[[nodiscard]] bool add_to_held_directory(directory_flushes *flushes, const struct stat &sb,
                                         const char *name);

// Takes DIR_FD, the directory (opened for reading, with status SB) that the
// destination messages call NAME was placed in, to be flushed by
// flush_held_directories.  False, leaving DIR_FD with the caller, when no
// more directories can be held.
[[nodiscard]] bool hold_directory_flush(directory_flushes *flushes, unique_fd &dir_fd,
                                        const struct stat &sb, const char *name);

// Flushes each held directory (and, where whole_file_system is set, its file
// system first) and lets it go.  For one that cannot be flushed, reports
// "cannot synchronize %s" for each destination placed in it, in the order
// of their operands.  False when any failed.
[[nodiscard]] bool flush_held_directories(directory_flushes *flushes);

}  // namespace fieldkit
