/*
 * Reads a symbolic link's target into a NUL-terminated string, retrying with a larger buffer until
 * the result leaves room to spare, since readlink cuts a long target short without an error.
 * careadlinkat starts in the caller's buffer or on the stack and turns to the allocator only when
 * it must; areadlinkat is that loop with no caller's buffer and the standard allocator.
 * areadlink_with_size runs its own loop on malloc, starting from the expected length.
 */
#include "areadlink.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fieldkit {

const allocator stdlib_allocator = {malloc, realloc, free, nullptr};

namespace {

// Buffer sizes double up to this; a link that does not fit in it is refused.
constexpr size_t readlink_size_max = size_t{1} << 63;

}  // namespace

// Returns BUFFER itself when the target fits there, otherwise a block from ALLOC, so a caller that
// passes a buffer must compare the pointers before freeing.
char *careadlinkat(int fd, const char *filename, char *buffer, size_t buffer_size,
                   const allocator *alloc,
                   ssize_t (*preadlinkat)(int, const char *, char *, size_t))
{
    if (!alloc)
        alloc = &stdlib_allocator;
    char stack_buf[1024];
    bool on_stack = buffer_size == 0;
    char *first_buf = on_stack ? stack_buf : buffer;

    // HEAP is the block of our own once the first buffer (the caller's or
    // the stack's, never released) has proved too small.
    char *heap = nullptr;
    size_t buf_size = on_stack ? sizeof stack_buf : buffer_size;
    for (;;) {
        char *buf = heap ? heap : first_buf;
        ssize_t link_length = preadlinkat(fd, filename, buf, buf_size);
        if (link_length < 0 && errno != ERANGE) {
            // Releasing the block may change errno, and the caller needs the one from the read.
            int saved_errno = errno;
            alloc->free(heap);
            errno = saved_errno;
            return nullptr;
        }

        size_t link_size = link_length;
        // A full buffer may hold a shortened target, so it counts as too small: with 1024 bytes, a
        // target of 1023 is accepted with its NUL, while one of 1024 is read again into 2048.
        if (link_length >= 0 && link_size < buf_size) {
            buf[link_size++] = '\0';
            if (heap) {
                if (link_size < buf_size && alloc->reallocate) {
                    // A failed shrink keeps the larger block, which still works.
                    char *b = static_cast<char *>(alloc->reallocate(heap, link_size));
                    if (b)
                        heap = b;
                }
                return heap;
            }
            if (!on_stack)
                return buffer;
            char *b = static_cast<char *>(alloc->allocate(link_size));
            if (!b) {
                // The size that could not be had is what die receives below.
                buf_size = link_size;
                break;
            }
            return static_cast<char *>(memcpy(b, stack_buf, link_size));
        }

        // The next pass reads the whole target afresh, so the old contents need no copying.
        alloc->free(heap);
        heap = nullptr;
        if (buf_size >= readlink_size_max) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        buf_size = buf_size <= readlink_size_max / 2 ? 2 * buf_size : readlink_size_max;
        heap = static_cast<char *>(alloc->allocate(buf_size));
        if (!heap)
            break;
    }

    // Only allocation failures get here.
    if (alloc->die)
        alloc->die(buf_size);
    errno = ENOMEM;
    return nullptr;
}

char *areadlinkat(int fd, const char *filename)
{
    return careadlinkat(fd, filename, nullptr, 0, nullptr, readlinkat);
}

char *areadlink_with_size(const char *file, size_t size)
{
    // A wrong claimed size must not cause a huge first allocation.
    constexpr size_t initial_limit = 1024 + 1;
    // The extra byte lets a correct size succeed at once: 10 gives a buffer of 11, and a result of
    // 10 is below it.
    size_t buf_size = size < initial_limit ? size + 1 : initial_limit;

    for (;;) {
        char *buf = static_cast<char *>(malloc(buf_size));
        if (!buf) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t r = readlink(file, buf, buf_size);
        size_t link_length = r;
        if (r < 0 && errno != ERANGE) {
            int saved_errno = errno;
            free(buf);
            errno = saved_errno;
            return nullptr;
        }
        if (r >= 0 && link_length < buf_size) {
            buf[link_length] = '\0';
            return buf;
        }
        free(buf);
        // Doubles only while the result cannot pass PTRDIFF_MAX, then tries that limit once before
        // giving up.
        if (buf_size <= size_t{PTRDIFF_MAX} / 2) {
            buf_size *= 2;
        } else if (buf_size < size_t{PTRDIFF_MAX}) {
            buf_size = PTRDIFF_MAX;
        } else {
            errno = ENOMEM;
            return nullptr;
        }
    }
}

}  // namespace fieldkit
