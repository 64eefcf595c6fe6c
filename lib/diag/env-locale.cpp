#include "env-locale.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

namespace fieldkit {

namespace {

enum class locale_state { program_s_own, wanted, set };
locale_state state = locale_state::program_s_own;

// Whether an entry of LOCPATH, an empty one included, is not an absolute
// name, and so names a directory relative to the working directory.
bool locale_path_depends_on_working_directory()
{
    const char *path = getenv("LOCPATH");
    if (path == nullptr)
        return false;
    for (const char *entry = path;; ++entry) {
        if (*entry != '/')
            return true;
        entry = strchrnul(entry, ':');
        if (*entry == '\0')
            return false;
    }
}

}  // namespace

void set_locale_when_needed()
{
    if (state == locale_state::program_s_own)
        state = locale_state::wanted;
}

void use_environment_locale()
{
    if (state != locale_state::wanted)
        return;
    state = locale_state::set;
    int saved_errno = errno;
    setlocale(LC_ALL, "");
    errno = saved_errno;
}

void use_environment_locale_before_chdir()
{
    if (state == locale_state::wanted && locale_path_depends_on_working_directory())
        use_environment_locale();
}

}  // namespace fieldkit
