// Removing files where the file system frees a removed file slowly.
//
// On some file systems (ext4 mounted with discard, say) removing the last
// name of a written-back file waits until its blocks are freed, one file
// after another.  unlink_deferring times the removals it makes; once they
// are seen to be slow, it holds each file open by a path descriptor (no
// I/O, and a symbolic link is held as the link) across the removal, so that
// the removal only takes the name, and hands the descriptor to a few worker
// threads whose close then frees the file while the caller goes on.
//
// The workers are invisible from outside: the name is gone when
// unlink_deferring returns, exactly as after unlinkat, they print nothing,
// and every descriptor handed over is closed before the process exits
// (deferred_close_drain is registered with atexit when the first one is
// handed over, so error() exits wait as well).  Closing a path descriptor
// cannot lose data; its result is not reported, as for any path descriptor.
//
// Run state: the workers, and what the removals so far say of their speed,
// are the process's.
#pragma once

namespace fieldkit {

// As unlinkat(DIR_FD, NAME, 0): the same result, errno and effect on NAME.
[[nodiscard]] int unlink_deferring(int dir_fd, const char *name);

// As renameat(DIR_FD, FROM, DIR_FD, TO): the same result, errno and effect;
// a file that the rename replaces at TO is freed as unlink_deferring frees
// a removed one.
[[nodiscard]] int rename_over_deferring(int dir_fd, const char *from, const char *to);

// Blocks until every descriptor handed to the workers has been closed.  A
// forked child returns at once (the workers are its parent's), and removes
// files as unlinkat does.
void deferred_close_drain();

}  // namespace fieldkit
