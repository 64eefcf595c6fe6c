// A move-only owner of a file descriptor that closes it silently.
//
// For descriptors whose close cannot lose anything: one only read through, a
// path descriptor, a directory, or a file being abandoned after a failure
// that was already reported.  A close whose failure the system reports
// ("failed to close %s") stays an explicit call: take the descriptor out
// with release() and close it yourself.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace fieldkit {

struct unique_fd {
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    // The descriptor, or -1; the holder keeps it.
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds FD instead.  The close
    // keeps errno as it was, so a caller may reset after a failed call and
    // still report that call's error.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            int saved_errno = errno;
            (void) ::close(fd_);  // silent by contract: see the top of this file
            errno = saved_errno;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace fieldkit
