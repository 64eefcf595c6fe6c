#include "temp-name.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace fieldkit {

namespace {

constexpr char prefix[] = ".deploy-";
constexpr size_t random_letters = 6;
constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The run's own random start, asked of the kernel once: the names that
// follow from it need no call each.
uint64_t random_start()
{
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        // No entropy yet: the names need only be unlikely, their creators
        // refuse a taken one.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30)
               ^ (static_cast<uint64_t>(getpid()) << 20);
    }
    return seed;
}

// A well-mixed 64-bit value from X (the finaliser of splitmix64).
uint64_t mixed(uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string temporary_name()
{
    static const uint64_t start = random_start();
    // Each call, in any thread, takes the next step from the start.
    static std::atomic<uint64_t> step{0};
    uint64_t v = mixed(start + 0x9e3779b97f4a7c15ULL * (step.fetch_add(1) + 1));
    std::string name = prefix;
    for (size_t i = 0; i < random_letters; i++) {
        name += letters[v % (sizeof letters - 1)];
        v /= sizeof letters - 1;
    }
    return name;
}

bool is_temporary_name(const char *name)
{
    size_t n = sizeof prefix - 1;
    if (strncmp(name, prefix, n) != 0 || strlen(name + n) != random_letters)
        return false;
    return strspn(name + n, letters) == random_letters;
}

}  // namespace fieldkit
