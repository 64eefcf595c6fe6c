// Allocation that never returns null: on exhaustion, or when N * S would
// overflow, every function here calls xalloc_die, which prints
// "memory exhausted" and exits with status 1.  Blocks are released with free.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace fieldkit {

[[noreturn]] void xalloc_die();

[[nodiscard]] void *xmalloc(size_t n);
[[nodiscard]] void *xzalloc(size_t n);
[[nodiscard]] void *xcalloc(size_t n, size_t s);
[[nodiscard]] void *xrealloc(void *p, size_t n);
[[nodiscard]] void *xnmalloc(size_t n, size_t s);
[[nodiscard]] void *xnrealloc(void *p, size_t n, size_t s);
[[nodiscard]] char *xcharalloc(size_t n);
[[nodiscard]] void *xmemdup(const void *p, size_t s);
[[nodiscard]] char *xstrdup(const char *s);

// Makes a failed operator new end in xalloc_die as well.
void install_xalloc_new_handler();

// Owner of a heap string from one of the functions above, or from any helper
// whose contract says the caller frees the result.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using unique_cstr = std::unique_ptr<char, free_deleter>;

}  // namespace fieldkit
