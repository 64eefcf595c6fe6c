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
#include <vector>

namespace fieldkit {

struct directory_flushes {
    struct held_directory {
        dev_t dev;
        ino_t ino;
        unique_fd fd;                    // opened for reading, to be flushed
        std::vector<std::string> names;  // the destinations placed in it, as messages say
    };
    std::mutex lock;
    std::vector<held_directory> held;
};

constexpr size_t max_held_directories = 64;

// Takes DIR_FD, the directory (opened for reading, with status SB) that the
// destination messages call NAME was placed in, to be flushed by
// flush_held_directories.  False, leaving DIR_FD with the caller, when no
// more directories can be held.
[[nodiscard]] bool hold_directory_flush(directory_flushes *flushes, unique_fd &dir_fd,
                                        const struct stat &sb, const char *name);

// Flushes each held directory and lets it go.  For one that cannot be
// flushed, reports "cannot synchronize %s" for each destination placed in
// it, in the order they were placed.  False when any failed.
[[nodiscard]] bool flush_held_directories(directory_flushes *flushes);

}  // namespace fieldkit
