// Run by priv_setpriv_test under setpriv, with dac_override and chown taken
// out of its bounding set: the privilege answers must follow.  Not a test of
// its own; it reports each answer that differs and exits 1, or exits 0.
#include "priv-set.h"

#include <cstdio>

int main()
{
    int failures = 0;
    auto expect = [&](bool held, const char *what) {
        if (!held) {
            std::fprintf(stderr, "expected %s\n", what);
            ++failures;
        }
    };
    expect(!fieldkit::can_write_any_file(), "can_write_any_file() to be false");
    expect(fieldkit::priv_set_ismember("file_dac_write") == 0, "no file_dac_write");
    expect(fieldkit::priv_set_ismember("file_chown") == 0, "no file_chown");
    expect(fieldkit::priv_set_ismember("file_owner") == 1, "file_owner");
    return failures == 0 ? 0 : 1;
}
