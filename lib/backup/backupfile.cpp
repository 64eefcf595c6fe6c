#include "backupfile.h"

#include "argmatch.h"
#include "dirname.h"
#include "open-safer.h"
#include "xalloc.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <unistd.h>

namespace fieldkit {

// Dot, tilde, five digits, tilde and NUL: the room a numbered suffix usually needs.
static constexpr size_t numbered_suffix_size_guess = 9;

// The longest last component that is never shortened, whatever the file
// system claims.
static constexpr size_t default_name_max = 255;

// Makes NAME, whose last component starts at BASE, name that component's
// directory followed by "." for as long as the caller works with it, and
// puts the two bytes back when it goes out of scope.
struct dot_in_place {
    char *base;
    char saved[2];
    explicit dot_in_place(char *b) : base(b)
    {
        memcpy(saved, base, 2);
        base[0] = '.';
        base[1] = '\0';
    }
    ~dot_in_place() { memcpy(base, saved, 2); }
    dot_in_place(const dot_in_place &) = delete;
    dot_in_place &operator=(const dot_in_place &) = delete;
};

void check_extension(char *name, size_t filelen, char e)
{
    char *base = last_component(name);
    size_t baselen = base_len(base);
    size_t limit = default_name_max;

    if (baselen > default_name_max) {
        long name_max;
        {
            dot_in_place dir(base);
            errno = 0;
            name_max = pathconf(name, _PC_NAME_MAX);
        }
        if (name_max >= 0)
            limit = static_cast<size_t>(name_max);
        else if (errno == 0)
            limit = SIZE_MAX;
    }

    if (baselen <= limit)
        return;
    baselen = filelen - static_cast<size_t>(base - name);
    if (baselen >= limit)
        baselen = limit - 1;
    base[baselen] = e;
    base[baselen + 1] = '\0';
}

// Length of the digits NAME starts with, or 0 unless they form a backup
// number ("1" to "9" first) ending the name with a single '~'.
static size_t backup_number_width(const char *name, bool *all_nines)
{
    if (!('1' <= name[0] && name[0] <= '9'))
        return 0;
    size_t width = 0;
    *all_nines = true;
    for (; '0' <= name[width] && name[width] <= '9'; ++width)
        *all_nines &= name[width] == '9';
    if (name[width] != '~' || name[width + 1] != '\0')
        return 0;
    return width;
}

// Width of the number of NAME when NAME is FILE's numbered backup name
// (FILE being FILELEN bytes long), else 0.
static size_t numbered_name_width(const char *file, size_t filelen, const char *name,
                                  bool *all_nines)
{
    if (strncmp(name, file, filelen) != 0 || name[filelen] != '.' || name[filelen + 1] != '~')
        return 0;
    return backup_number_width(name + filelen + 2, all_nines);
}

bool is_numbered_backup_name(const char *file, const char *name)
{
    bool all_nines = false;
    return numbered_name_width(file, strlen(file), name, &all_nines) != 0;
}

char *next_numbered_backup_name(const char *file, const char *name)
{
    size_t filelen = strlen(file);
    bool all_nines = false;
    size_t width = numbered_name_width(file, filelen, name, &all_nines);
    if (width == 0)
        return nullptr;

    // Room for one digit more, the '~' and the NUL.
    char *s = static_cast<char *>(xmalloc(filelen + 2 + width + 3));
    memcpy(s, name, filelen + 2);
    // As in numbered_backup: the leading '0' survives only for an all-nines
    // number, which the increment turns into one digit more.
    char *q = s + filelen + 2;
    *q = '0';
    q += all_nines;
    memcpy(q, name + filelen + 2, width + 2);
    q += width;
    while (*--q == '9')
        *q = '0';
    ++*q;

    check_extension(s, filelen, '~');
    return s;
}

int numbered_backup(char **buffer, size_t size, size_t filelen)
{
    int result = BACKUP_NUMBER_NONE;
    size_t versionlenmax = 1;
    char *buf = *buffer;
    char *base = last_component(buf);
    size_t base_offset = static_cast<size_t>(base - buf);
    size_t baselen = base_len(base);

    DIR *dirp;
    {
        dot_in_place dir(base);
        dirp = opendir_safer(buf);
    }
    memcpy(base + baselen, ".~1~", 5);
    if (!dirp)
        return result;

    while (const dirent *dp = readdir(dirp)) {
        if (dp->d_ino == 0)
            continue;
        if (strlen(dp->d_name) < baselen + 4)
            continue;
        if (memcmp(buf + base_offset, dp->d_name, baselen + 2) != 0)
            continue;

        const char *digits = dp->d_name + baselen + 2;
        bool all_nines = false;
        size_t versionlen = backup_number_width(digits, &all_nines);
        if (versionlen == 0)
            continue;
        // The candidate is always the highest number seen plus one, so
        // this keeps exactly the entries above the highest seen.
        if (!(versionlenmax < versionlen
              || (versionlenmax == versionlen
                  && memcmp(buf + filelen + 2, digits, versionlen) <= 0)))
            continue;

        versionlenmax = versionlen + all_nines;
        result = all_nines ? BACKUP_NUMBER_WIDER : BACKUP_NUMBER_SAME_WIDTH;
        size_t new_buffer_size = filelen + 2 + versionlenmax + 1;
        if (size <= new_buffer_size) {
            buf = static_cast<char *>(xnrealloc(buf, 2, new_buffer_size));
            size = 2 * new_buffer_size;
        }

        char *q = buf + filelen;
        *q++ = '.';
        *q++ = '~';
        // The leading '0' survives only for an all-nines number, which
        // the increment below turns into one digit more.
        *q = '0';
        q += all_nines;
        memcpy(q, digits, versionlen + 2);

        q += versionlen;
        while (*--q == '9')
            *q = '0';
        ++*q;
    }

    closedir(dirp);
    *buffer = buf;
    return result;
}

// The room for FILE (FILELEN bytes) followed by the longer of a simple
// suffix of SIMPLE_SUFFIX_SIZE bytes (its NUL included) and a numbered one
// of usual width.
static size_t backup_name_size(size_t filelen, size_t simple_suffix_size)
{
    size_t suffix_size_guess = simple_suffix_size > numbered_suffix_size_guess
                                   ? simple_suffix_size
                                   : numbered_suffix_size_guess;
    return filelen + suffix_size_guess + 1;
}

// Turns S, which holds the FILELEN bytes of the file's name followed by the
// numbered candidate that the directory's RESULT (a BACKUP_NUMBER_* value)
// goes with, into the backup name under TYPE and SUFFIX.  S has room for
// the file's name and SUFFIX.
static char *finish_backup_name(char *s, size_t filelen, int result, backup_type type,
                                const char *suffix)
{
    bool simple = true;
    switch (result) {
    case BACKUP_NUMBER_SAME_WIDTH:
        return s;
    case BACKUP_NUMBER_WIDER:
        simple = false;
        break;
    case BACKUP_NUMBER_NONE:
        simple = type != BACKUP_NUMBERED;
        break;
    }
    if (simple)
        memcpy(s + filelen, suffix, strlen(suffix) + 1);
    check_extension(s, filelen, '~');
    return s;
}

char *find_backup_file_name(const char *file, backup_type type, const char *suffix)
{
    size_t filelen = strlen(file);
    size_t size = backup_name_size(filelen, strlen(suffix) + 1);
    char *s = static_cast<char *>(xmalloc(size));
    memcpy(s, file, filelen + 1);

    int result = BACKUP_NUMBER_NONE;
    if (type != BACKUP_SIMPLE)
        result = numbered_backup(&s, size, filelen);
    return finish_backup_name(s, filelen, result, type, suffix);
}

char *backup_file_name_after(const char *file, uint64_t highest, backup_type type,
                             const char *suffix)
{
    size_t filelen = strlen(file);
    std::string number = std::to_string(highest + 1);
    size_t numbered_size = filelen + 2 + number.size() + 2;
    size_t size = std::max(backup_name_size(filelen, strlen(suffix) + 1), numbered_size);
    char *s = static_cast<char *>(xmalloc(size));
    memcpy(s, file, filelen);
    memcpy(s + filelen, ".~", 2);
    memcpy(s + filelen + 2, number.c_str(), number.size());
    memcpy(s + filelen + 2 + number.size(), "~", 2);

    // The number after the highest is one digit wider only when the highest
    // is all nines (a power of ten follows).
    int result = highest == 0 ? BACKUP_NUMBER_NONE
                 : number.size() > std::to_string(highest).size() ? BACKUP_NUMBER_WIDER
                                                                   : BACKUP_NUMBER_SAME_WIDTH;
    if (type == BACKUP_SIMPLE)
        result = BACKUP_NUMBER_NONE;
    return finish_backup_name(s, filelen, result, type, suffix);
}

const char *const backup_args[] = {
    "none", "off",
    "simple", "never",
    "existing", "nil",
    "numbered", "t",
    nullptr,
};

const backup_type backup_types[] = {
    BACKUP_NONE, BACKUP_NONE,
    BACKUP_SIMPLE, BACKUP_SIMPLE,
    BACKUP_EXISTING, BACKUP_EXISTING,
    BACKUP_NUMBERED, BACKUP_NUMBERED,
};

static_assert(sizeof(backup_type) == 4, "backup_types entries are matched as 4 bytes");
static_assert(sizeof backup_args / sizeof backup_args[0]
                  == sizeof backup_types / sizeof backup_types[0] + 1,
              "one value per method name");

backup_type get_version(const char *context, const char *text)
{
    if (!text || !*text)
        return BACKUP_EXISTING;
    ptrdiff_t i = xargmatch(context, text, backup_args, backup_types,
                            sizeof backup_types[0], argmatch_die);
    return backup_types[i];
}

backup_type xget_version(const char *context, const char *text)
{
    if (text && *text)
        return get_version(context, text);
    return get_version("$VERSION_CONTROL", getenv("VERSION_CONTROL"));
}

bool backup_replaces(const char *file, const char *backup, backup_type type, const char *suffix)
{
    if (type == BACKUP_SIMPLE)
        return true;
    if (type == BACKUP_EXISTING && std::string(file) + suffix == backup)
        return true;
    return !is_numbered_backup_name(file, backup);
}

}  // namespace fieldkit
