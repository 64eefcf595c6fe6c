#include "extent-scan.h"

#include "xalloc.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Extents delivered per read; a file with more of them takes several reads.
constexpr uint32_t extents_per_read = 64;

}  // namespace

bool extent_need_sync()
{
    // Asking for data regions makes the kernel account for delayed
    // allocations itself, so no flush is needed, but the request stands.
    return true;
}

void extent_scan_init(int src_fd, extent_scan *scan)
{
    scan->fd = src_fd;
    scan->next_offset = 0;
    scan->scan_flags = extent_need_sync() ? 1 : 0;
    scan->extent_count = 0;
    scan->first_scan_failed = false;
    scan->reached_last_extent = false;
    scan->extents = nullptr;
}

namespace {

// Fills SCAN's batch from next_offset on.  Moves the file offset.
bool read_batch(extent_scan *scan, bool first_read)
{
    struct stat st;
    if (fstat(scan->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (first_read) {
            scan->first_scan_failed = true;
            errno = ENOTSUP;
        }
        return false;
    }

    scan->extents = static_cast<extent_entry *>(xnmalloc(extents_per_read, sizeof *scan->extents));
    while (scan->extent_count < extents_per_read) {
        off_t data = lseek(scan->fd, scan->next_offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                // No data from here on: the rest of the file is one hole.
                scan->reached_last_extent = true;
                return true;
            }
            if (first_read && scan->extent_count == 0) {
                scan->first_scan_failed = true;
                errno = ENOTSUP;
            }
            return scan->extent_count != 0;
        }
        off_t hole = lseek(scan->fd, data, SEEK_HOLE);
        if (hole < 0) {
            if (first_read && scan->extent_count == 0) {
                scan->first_scan_failed = true;
                errno = ENOTSUP;
            }
            return scan->extent_count != 0;
        }
        if (hole <= data) {
            // The file shrank under the scan.
            scan->reached_last_extent = true;
            return true;
        }

        extent_entry &e = scan->extents[scan->extent_count++];
        e.logical_start = data;
        e.length = static_cast<uint64_t>(hole - data);
        e.flags = 0;
        scan->next_offset = hole;
        if (hole >= st.st_size) {
            scan->reached_last_extent = true;
            return true;
        }
    }
    return true;
}

}  // namespace

bool extent_scan_read(extent_scan *scan)
{
    bool first_read = scan->next_offset == 0;
    extent_scan_free(scan);

    // The copier reads through the same descriptor, so the probing must
    // leave its offset where it was.
    off_t position = lseek(scan->fd, 0, SEEK_CUR);
    if (position < 0) {
        if (first_read) {
            scan->first_scan_failed = true;
            errno = ENOTSUP;
        }
        return false;
    }
    bool ok = read_batch(scan, first_read);
    int saved_errno = errno;
    if (lseek(scan->fd, position, SEEK_SET) < 0) {
        // The offset is lost: the batch cannot be copied from it, nor the
        // whole file read from it as a plain copy, and the end of the data
        // that the batch may have found was not delivered.
        extent_scan_free(scan);
        scan->reached_last_extent = false;
        scan->first_scan_failed = false;
        return false;
    }
    errno = saved_errno;
    return ok;
}

void extent_scan_free(extent_scan *scan)
{
    free(scan->extents);
    scan->extents = nullptr;
    scan->extent_count = 0;
}

}  // namespace fieldkit
