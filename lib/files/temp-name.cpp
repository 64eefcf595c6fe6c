#include "temp-name.h"

#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace fieldkit {

namespace {

constexpr char prefix[] = ".deploy-";
constexpr size_t random_letters = 6;
constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace

std::string temporary_name()
{
    unsigned char bytes[random_letters];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet: the name need only be unlikely, its creator refuses
        // a taken one.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long v = static_cast<unsigned long>(now.tv_nsec)
                          ^ (static_cast<unsigned long>(getpid()) << 20);
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v * 6364136223846793005UL + 1442695040888963407UL;
        }
    }
    std::string name = prefix;
    for (unsigned char b : bytes)
        name += letters[b % (sizeof letters - 1)];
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
