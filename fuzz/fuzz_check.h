// Shared by the fuzz targets: a failed property prints where and aborts, so
// that the fuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                      \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

// The matcher's default failure hook ends the program through the front
// end's usage; no fuzzed path takes it, and defining it here keeps the whole
// front end out of the targets' link.
#ifdef FUZZ_DEFINE_USAGE
namespace fieldkit {
[[noreturn]] void usage(int) { std::abort(); }
}  // namespace fieldkit
#endif
