/*
 * Wraps the C allocators so that failure ends in xalloc_die; xnmalloc and xnrealloc check the
 * product first, then hand it to xmalloc and xrealloc.
 */
#include "xalloc.h"

#include <cstring>
#include <new>

namespace fieldkit {

static bool product_overflows(size_t n, size_t s)
{
    size_t product;
    return __builtin_mul_overflow(n, s, &product);
}

void *xmalloc(size_t n)
{
    // Zero becomes one byte because malloc(0) may return null, which the test below would take for
    // exhaustion.
    void *p = std::malloc(n ? n : 1);
    if (!p)
        xalloc_die();
    return p;
}

void *xzalloc(size_t n)
{
    return xcalloc(n, 1);
}

void *xcalloc(size_t n, size_t s)
{
    if (product_overflows(n, s))
        xalloc_die();
    void *p = std::calloc(n ? n : 1, s ? s : 1);
    if (!p)
        xalloc_die();
    return p;
}

void *xrealloc(void *p, size_t n)
{
    // A size of zero could make realloc free the block and return null, so one byte is requested
    // instead.
    void *q = std::realloc(p, n ? n : 1);
    if (!q)
        xalloc_die();
    return q;
}

void *xnmalloc(size_t n, size_t s)
{
    if (product_overflows(n, s))
        xalloc_die();
    return xmalloc(n * s);
}

void *xnrealloc(void *p, size_t n, size_t s)
{
    if (product_overflows(n, s))
        xalloc_die();
    return xrealloc(p, n * s);
}

char *xcharalloc(size_t n)
{
    return static_cast<char *>(xmalloc(n));
}

void *xmemdup(const void *p, size_t s)
{
    return std::memcpy(xmalloc(s), p, s);
}

char *xstrdup(const char *s)
{
    return static_cast<char *>(xmemdup(s, std::strlen(s) + 1));
}

static void new_handler_dies()
{
    xalloc_die();
}

void install_xalloc_new_handler()
{
    std::set_new_handler(new_handler_dies);
}

}  // namespace fieldkit
