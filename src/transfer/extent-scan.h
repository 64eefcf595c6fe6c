// Walking the allocated regions of a file with SEEK_DATA and SEEK_HOLE.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace fieldkit {

struct extent_entry {
    off_t logical_start;
    uint64_t length;
    uint32_t flags;
};

struct extent_scan {
    int fd;
    off_t next_offset;
    uint32_t scan_flags;
    uint32_t extent_count;
    bool first_scan_failed;
    bool reached_last_extent;
    extent_entry *extents;  // owned by the scan; freed by extent_scan_free
};

bool extent_need_sync();
void extent_scan_init(int src_fd, extent_scan *scan);
// Delivers the next batch of data regions from next_offset on, leaving the
// descriptor's offset unchanged; sets reached_last_extent with the batch that
// ends the file's data (a file without data gives one empty batch).  False
// with errno on failure; a first read that the file system or the descriptor
// cannot serve sets first_scan_failed and errno ENOTSUP, with the offset
// where it was, so the file can still be copied from there.  A failure to put
// the offset back is an error of its own: no batch, neither flag set, and
// errno from the seek.  The batch array is allocated through xalloc and
// released by the next read or extent_scan_free, also after a read that
// failed.
bool extent_scan_read(extent_scan *scan);
void extent_scan_free(extent_scan *scan);

}  // namespace fieldkit
