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
// Delivers the next batch of extents.  False at the end or on failure; a
// first read that the file system cannot serve sets first_scan_failed.
bool extent_scan_read(extent_scan *scan);
void extent_scan_free(extent_scan *scan);

}  // namespace fieldkit
