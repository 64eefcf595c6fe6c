// The copied-file registry: source identity (inode, device) to the name of
// the destination made from it.
//
// Run state, not a setting: one table for the process, made by hash_init
// before the first copy and read and written by every copy after; a
// placement running beside another would share it.
#pragma once

#include <sys/types.h>

namespace fieldkit {

// Creates the registry; exhaustion ends in xalloc_die.
void hash_init();
void forget_all();
// Null when this is the first record for the file; else the name recorded
// earlier (the new record is discarded).  The registry owns its names.
char *remember_copied(const char *name, ino_t ino, dev_t dev);
char *src_to_dest_lookup(ino_t ino, dev_t dev);
void forget_created(ino_t ino, dev_t dev);

}  // namespace fieldkit
