#include "utimecmp.h"

#include <cstddef>
#include <vector>

namespace fieldkit {

// A file system's timestamp resolution is guessed from the nanoseconds it
// hands out: the largest power of ten, from 1 ns up to 1 s, that divides the
// nanoseconds of every access, modification and status-change time seen on
// that device.  The status-change time is stamped by the kernel itself, so
// on a nanosecond file system (ext4, tmpfs, xfs, btrfs) one look usually
// settles it; a coincidentally round value can only make the guess coarser,
// and every later look at the same device can refine it.  The guess never
// touches the file, which keeps the comparison free of side effects.
struct device_resolution {
    dev_t dev;
    long resolution;
};
static std::vector<device_resolution> known_devices;

static long largest_power_of_ten_dividing(long ns, long limit)
{
    long res = limit;
    while (res > 1 && ns % res != 0)
        res /= 10;
    return res;
}

static long guess_resolution(const struct stat *st)
{
    const long second = 1000000000L;
    long res = second;
    res = largest_power_of_ten_dividing(st->st_atim.tv_nsec, res);
    res = largest_power_of_ten_dividing(st->st_mtim.tv_nsec, res);
    res = largest_power_of_ten_dividing(st->st_ctim.tv_nsec, res);
    return res;
}

static long dst_resolution(const struct stat *dst_stat)
{
    long res = guess_resolution(dst_stat);
    for (device_resolution &d : known_devices) {
        if (d.dev != dst_stat->st_dev)
            continue;
        if (res < d.resolution)
            d.resolution = res;
        return d.resolution;
    }
    known_devices.push_back({dst_stat->st_dev, res});
    return res;
}

int utimecmp(const char *dst_name, const struct stat *dst_stat, const struct stat *src_stat,
             int options)
{
    (void)dst_name;
    time_t dst_s = dst_stat->st_mtim.tv_sec;
    long dst_ns = dst_stat->st_mtim.tv_nsec;
    time_t src_s = src_stat->st_mtim.tv_sec;
    long src_ns = src_stat->st_mtim.tv_nsec;

    if (options & UTIMECMP_TRUNCATE_SOURCE) {
        long res = dst_resolution(dst_stat);
        src_ns -= src_ns % res;
    }
    if (dst_s != src_s)
        return dst_s < src_s ? -1 : 1;
    if (dst_ns != src_ns)
        return dst_ns < src_ns ? -1 : 1;
    return 0;
}

}  // namespace fieldkit
