// Temporary first cut: enough for the other modules to link.  The full
// formatter replaces it.
#include "quotearg.h"

#include <cerrno>
#include <string>
#include <vector>

namespace fieldkit {

static std::vector<std::string> slots(16);

static const char *store(int n, std::string text)
{
    int saved = errno;
    if (static_cast<size_t>(n) >= slots.size())
        slots.resize(n + 1);
    slots[n] = std::move(text);
    errno = saved;
    return slots[n].c_str();
}

const char *quote_n(int n, const char *arg)
{
    return store(n, std::string("'") + arg + "'");
}

const char *quote(const char *arg)
{
    return quote_n(0, arg);
}

char *quotearg_n_style(int n, quoting_style, const char *arg)
{
    return const_cast<char *>(quote_n(n, arg));
}

char *quotearg_colon(const char *arg)
{
    return const_cast<char *>(store(0, arg));
}

}  // namespace fieldkit
