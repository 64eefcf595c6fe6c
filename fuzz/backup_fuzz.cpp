// The numbered-backup scan over generated directory entries: the input
// names the file and the entries of its directory; the name chosen must be
// the file's name, ".~", one more than the highest well-formed backup number
// present, and "~".  A line "=DIGITS" stands for the entry "FILE.~DIGITS~".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "backupfile.h"
#include "fuzz_check.h"

using namespace fieldkit;

namespace {

std::string scratch;

void empty_scratch()
{
    DIR *dir = opendir(scratch.c_str());
    FUZZ_CHECK(dir != nullptr);
    std::vector<std::string> names;
    while (struct dirent *d = readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    closedir(dir);
    for (const auto &n : names)
        unlink((scratch + "/" + n).c_str());
}

// A usable single component made from LINE: no slashes, no NULs, not . or ..
std::string component(std::string line)
{
    for (char &c : line)
        if (c == '/' || c == '\0')
            c = '_';
    if (line.size() > 255)
        line.resize(255);
    if (line == "." || line == "..")
        line.clear();
    return line;
}

// The number of ENTRY when it is a numbered backup of BASE, else empty.
std::string backup_number(const std::string &entry, const std::string &base)
{
    if (entry.size() < base.size() + 4 || entry.compare(0, base.size(), base) != 0)
        return {};
    if (entry.compare(base.size(), 2, ".~") != 0 || entry.back() != '~')
        return {};
    std::string digits = entry.substr(base.size() + 2, entry.size() - base.size() - 3);
    if (digits.empty() || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return digits;
}

bool numerically_less(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string plus_one(std::string digits)
{
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9')
        digits[--i] = '0';
    if (i == 0)
        return "1" + digits;
    digits[i - 1]++;
    return digits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(tmp) + "/backup-fuzz.XXXXXX";
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    scratch = templ;
    atexit([] {
        empty_scratch();
        rmdir(scratch.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= input.size();) {
        size_t nl = input.find('\n', start);
        if (nl == std::string::npos)
            nl = input.size();
        lines.push_back(input.substr(start, nl - start));
        start = nl + 1;
    }
    std::string base = component(lines[0]);
    if (base.empty() || base.size() > 240)
        base = "f";

    empty_scratch();
    std::string highest;
    for (size_t i = 1; i < lines.size() && i < 200; i++) {
        std::string name = lines[i];
        if (!name.empty() && name[0] == '=')
            name = base + ".~" + name.substr(1) + "~";
        name = component(name);
        if (name.empty())
            continue;
        int fd = open((scratch + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        close(fd);
        std::string n = backup_number(name, base);
        if (!n.empty() && (highest.empty() || numerically_less(highest, n)))
            highest = n;
    }

    std::string want = base + ".~" + (highest.empty() ? "1" : plus_one(highest)) + "~";
    if (want.size() > 255)
        want = base + "~";
    std::string file = scratch + "/" + base;
    char *got = find_backup_file_name(file.c_str(), BACKUP_NUMBERED, "~");
    FUZZ_CHECK(got && scratch + "/" + want == got);
    free(got);
    // With a numbered backup present the existing method numbers too.
    if (!highest.empty()) {
        got = find_backup_file_name(file.c_str(), BACKUP_EXISTING, "~");
        FUZZ_CHECK(got && scratch + "/" + want == got);
        free(got);
    }
    return 0;
}
