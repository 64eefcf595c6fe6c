// File sets of (name, inode, device) triples on a hash table.  A null set
// switches the feature off: record_file does nothing, seen_file answers false.
#pragma once

#include "hash.h"

#include <sys/stat.h>

namespace fieldkit {

// Adds (a copy of FILE, STATS' inode and device); exhaustion ends in xalloc_die.
void record_file(hash_table *set, const char *file, const struct stat *stats);
bool seen_file(const hash_table *set, const char *file, const struct stat *stats);

}  // namespace fieldkit
