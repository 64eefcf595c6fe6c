// Matching words against the backup-method table (equal values for some
// names) and the quoting-style table (all values distinct), checked against
// a direct reading of the rule: an exact name wins, otherwise the
// abbreviations must all stand for one value.
#include <cstdint>
#include <cstring>
#include <string>

#include "argmatch.h"
#include "backupfile.h"
#include "fuzz_check.h"
#include "quotearg.h"

using namespace fieldkit;

template <typename T>
static ptrdiff_t model(const std::string &arg, const char *const *names, const T *values)
{
    ptrdiff_t found = -1;
    bool ambiguous = false;
    for (ptrdiff_t i = 0; names[i]; i++) {
        if (arg == names[i])
            return i;
        if (std::strncmp(names[i], arg.c_str(), arg.size()) != 0)
            continue;
        if (found < 0)
            found = i;
        else if (values[found] != values[i])
            ambiguous = true;
    }
    return ambiguous ? -2 : found;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string arg(reinterpret_cast<const char *>(data), size);
    arg = arg.c_str();

    ptrdiff_t got = argmatch(arg.c_str(), backup_args, backup_types, sizeof backup_types[0]);
    FUZZ_CHECK(got == model(arg, backup_args, backup_types));
    if (got >= 0)
        FUZZ_CHECK(std::strncmp(backup_args[got], arg.c_str(), arg.size()) == 0);

    got = argmatch(arg.c_str(), quoting_style_args, quoting_style_vals,
                   sizeof quoting_style_vals[0]);
    FUZZ_CHECK(got == model(arg, quoting_style_args, quoting_style_vals));
    return 0;
}
