#include "env-locale.h"

#include <cerrno>
#include <clocale>

namespace fieldkit {

namespace {

enum class locale_state { program_s_own, wanted, set };
locale_state state = locale_state::program_s_own;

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

}  // namespace fieldkit
