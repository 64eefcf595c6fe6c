#include "backup-numbers.h"

#include "dirname.h"
#include "open-safer.h"
#include "unique-fd.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Numbers of up to nineteen digits are kept: the one after the highest of
// them still fits in 64 bits.
constexpr size_t kept_digits = 19;

bool is_digit(char c)
{
    return '0' <= c && c <= '9';
}

// The directory that AT is in, named relative to the descriptor AT is
// relative to.
std::string directory_of(const char *at)
{
    return leading_part(at) + ".";
}

bool identify_directory(int dir_fd, const char *at, file_id *id)
{
    struct stat st;
    if (fstatat(dir_fd, directory_of(at).c_str(), &st, 0) != 0)
        return false;
    *id = file_id_of(st);
    return true;
}

numbered_dir *find_dir(backup_numbers &numbers, const file_id &id)
{
    for (numbered_dir &d : numbers.dirs)
        if (d.id == id)
            return &d;
    return nullptr;
}

uint64_t higher(uint64_t a, uint64_t b)
{
    if (a == too_large_number || b == too_large_number)
        return too_large_number;
    return a > b ? a : b;
}

// Counts NAME (a last component) in D when it is a numbered backup name.
void count_name(numbered_dir &d, const char *name)
{
    size_t file_len;
    uint64_t number;
    if (!split_numbered_backup_name(name, &file_len, &number))
        return;
    auto [at, inserted] = d.highest.try_emplace(std::string(name, file_len), number);
    if (!inserted)
        at->second = higher(at->second, number);
}

// Reads the directory that AT is in (relative to DIR_FD), which was SEEN
// there a moment ago, into the record: a new entry, unless the directory
// actually opened turns out to be one it holds already.  One that cannot be
// read is entered as SEEN, holding none.
numbered_dir &read_directory(backup_numbers &numbers, int dir_fd, const char *at,
                             const file_id &seen)
{
    // Only read through.
    unique_fd fd(
        fd_safer(openat(dir_fd, directory_of(at).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    struct stat st;
    if (fd && fstat(fd.get(), &st) == 0) {
        if (numbered_dir *known = find_dir(numbers, file_id_of(st)))
            return *known;
        if (DIR *dirp = fdopendir(fd.get())) {
            (void) fd.release();  // the stream's from now on
            numbers.dirs.push_back({file_id_of(st), {}});
            numbered_dir &d = numbers.dirs.back();
            // As the scan of each backup: an entry without an inode is none.
            while (const dirent *dp = readdir(dirp))
                if (dp->d_ino != 0)
                    count_name(d, dp->d_name);
            closedir(dirp);
            return d;
        }
    }
    fd.reset();
    numbers.dirs.push_back({seen, {}});
    return numbers.dirs.back();
}

}  // namespace

bool split_numbered_backup_name(const char *name, size_t *file_len, uint64_t *number)
{
    size_t len = strlen(name);
    if (len == 0 || name[len - 1] != '~')
        return false;
    size_t digits = len - 1;
    while (digits > 0 && is_digit(name[digits - 1]))
        --digits;
    size_t width = len - 1 - digits;
    // At least one byte of file name, then ".~" and a number from 1 up.
    if (width == 0 || name[digits] == '0' || digits < 3 || name[digits - 1] != '~'
        || name[digits - 2] != '.')
        return false;
    *file_len = digits - 2;
    *number = 0;
    if (width > kept_digits)
        *number = too_large_number;
    else
        for (size_t i = digits; i < len - 1; ++i)
            *number = *number * 10 + static_cast<uint64_t>(name[i] - '0');
    return true;
}

char *find_backup_file_name_at(backup_numbers *numbers, int dir_fd, const char *at,
                               const char *file, backup_type type, const char *suffix,
                               file_id *dir, bool *dir_known)
{
    *dir_known = false;
    const char *base = last_component(file);
    // A name ending in a slash is no file of the directory's: left to the
    // scan, as are the methods that need none.
    file_id seen;
    if (!numbers || type == BACKUP_SIMPLE || type == BACKUP_NONE || *base == '\0'
        || base_len(base) != strlen(base) || !identify_directory(dir_fd, at, &seen))
        return find_backup_file_name(file, type, suffix);

    uint64_t highest = 0;
    {
        std::lock_guard<std::mutex> hold(numbers->lock);
        numbered_dir *d = find_dir(*numbers, seen);
        if (!d)
            d = &read_directory(*numbers, dir_fd, at, seen);
        auto found = d->highest.find(base);
        if (found != d->highest.end())
            highest = found->second;
        *dir_known = found == d->highest.end() || highest != too_large_number;
        *dir = d->id;
    }
    if (!*dir_known)
        return find_backup_file_name(file, type, suffix);
    return backup_file_name_after(file, highest, type, suffix);
}

void note_backup_name(backup_numbers *numbers, const file_id &dir, const char *name)
{
    if (!numbers)
        return;
    std::lock_guard<std::mutex> hold(numbers->lock);
    if (numbered_dir *d = find_dir(*numbers, dir))
        count_name(*d, last_component(name));
}

void note_made_file(backup_numbers *numbers, int dir_fd, const char *at)
{
    size_t file_len;
    uint64_t number;
    if (!numbers || !split_numbered_backup_name(last_component(at), &file_len, &number))
        return;
    {
        std::lock_guard<std::mutex> hold(numbers->lock);
        if (numbers->dirs.empty())
            return;
    }
    file_id dir;
    if (identify_directory(dir_fd, at, &dir))
        note_backup_name(numbers, dir, at);
}

void forget_backup_name(backup_numbers *numbers, const file_id &dir, const char *name)
{
    const char *base = last_component(name);
    size_t file_len;
    uint64_t number;
    if (!numbers || !split_numbered_backup_name(base, &file_len, &number)
        || number == too_large_number)
        return;
    std::lock_guard<std::mutex> hold(numbers->lock);
    numbered_dir *d = find_dir(*numbers, dir);
    if (!d)
        return;
    auto found = d->highest.find(std::string(base, file_len));
    if (found == d->highest.end() || found->second != number)
        return;
    if (number == 1)
        d->highest.erase(found);
    else
        found->second = number - 1;
}

}  // namespace fieldkit
