// Splitting and joining file names: the pieces always lie inside the name,
// agree with each other, and a joined name ends with the base it was given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dirname.h"
#include "filenamecat.h"
#include "fuzz_check.h"

using namespace fieldkit;

static void check_split(const std::string &name)
{
    const char *s = name.c_str();
    size_t len = std::strlen(s);
    const char *last = last_component(s);
    FUZZ_CHECK(last >= s && last <= s + len);
    FUZZ_CHECK(last_component(s) == last);
    FUZZ_CHECK(*last != '/');
    if (last > s)
        FUZZ_CHECK(last[-1] == '/');
    // Past the last component's own bytes come only slashes.
    size_t own = std::strcspn(last, "/");
    FUZZ_CHECK(std::strspn(last + own, "/") == std::strlen(last + own));
    // A slash-free name is its own last component.
    if (!std::strchr(s, '/'))
        FUZZ_CHECK(last == s);

    size_t blen = base_len(last);
    FUZZ_CHECK(blen <= std::strlen(last));
    FUZZ_CHECK(*last == '\0' || blen >= 1);
    size_t whole = base_len(s);
    FUZZ_CHECK(whole <= len);
    FUZZ_CHECK(len == 0 ? whole == 0 : whole >= 1);
    FUZZ_CHECK(std::strspn(s + whole, "/") == len - whole);

    size_t dlen = dir_len(s);
    FUZZ_CHECK(dlen <= len);
    FUZZ_CHECK(dlen <= static_cast<size_t>(last - s) || (dlen == 1 && s[0] == '/'));
    if (s[0] == '/')
        FUZZ_CHECK(dlen >= 1);
    char *dir = mdir_name(s);
    FUZZ_CHECK(dir != nullptr);
    if (dlen == 0)
        FUZZ_CHECK(std::strcmp(dir, ".") == 0);
    else
        FUZZ_CHECK(std::strlen(dir) == dlen && std::memcmp(dir, s, dlen) == 0);
    free(dir);

    const char *relative = longest_relative_suffix(s);
    FUZZ_CHECK(relative == s + std::strspn(s, "/"));
}

static void check_concat(const std::string &dir, const std::string &base)
{
    char *base_in_result = nullptr;
    char *joined = file_name_concat(dir.c_str(), base.c_str(), &base_in_result);
    FUZZ_CHECK(joined != nullptr);
    size_t jlen = std::strlen(joined);
    const char *relative = longest_relative_suffix(base.c_str());
    size_t rlen = std::strlen(relative);
    FUZZ_CHECK(jlen >= rlen);
    FUZZ_CHECK(std::strcmp(joined + jlen - rlen, relative) == 0);
    // The pointer stays inside the result: an absolute base after an empty
    // directory has no separator to point at, and gets the base part.
    FUZZ_CHECK(base_in_result >= joined && base_in_result <= joined + jlen);
    if (base[0] == '/' && jlen > rlen)
        FUZZ_CHECK(*base_in_result == '/' && std::strcmp(base_in_result + 1, relative) == 0);
    else
        FUZZ_CHECK(std::strcmp(base_in_result, relative) == 0);
    // The directory's own bytes come first, with at most one slash added
    // and only slashes after its last component dropped.
    size_t kept = jlen - rlen;
    FUZZ_CHECK(kept <= dir.size() + 1);
    size_t common = kept < dir.size() ? kept : dir.size();
    FUZZ_CHECK(std::memcmp(joined, dir.c_str(), common) == 0);
    FUZZ_CHECK(dir.find_first_not_of('/', common) == std::string::npos);
    if (!dir.empty() && rlen > 0)
        FUZZ_CHECK(kept > 0 && joined[kept - 1] == '/');
    char *again = mfile_name_concat(dir.c_str(), base.c_str(), nullptr);
    FUZZ_CHECK(again && std::strcmp(again, joined) == 0);
    free(again);
    free(joined);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t nul = input.find('\0');
    std::string dir = input.substr(0, nul);
    std::string base = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    base = base.c_str();
    check_split(dir);
    check_split(base);
    check_concat(dir, base);
    return 0;
}
