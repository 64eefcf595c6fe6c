// The identity of a file: its device and inode numbers, compared with ==.
#pragma once

#include <sys/types.h>

namespace fieldkit {

struct file_id {
    dev_t dev;
    ino_t ino;

    bool operator==(const file_id &) const = default;
};

// The identity recorded in X: a struct stat, or any record that keeps a
// file's st_dev and st_ino under those names.
template <typename T>
constexpr file_id file_id_of(const T &x)
{
    return {x.st_dev, x.st_ino};
}

}  // namespace fieldkit
