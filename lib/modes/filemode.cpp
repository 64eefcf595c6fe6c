/*
 * Turns mode bits into the text that a long listing shows. strmode takes the type letter from
 * ftypelet, tests the read and write bits itself and leaves the three execute positions to
 * exec_letter, where the special bits share a column with x. filemodestring passes on st_mode, and
 * no state is kept between calls.
 */
#include "filemode.h"

namespace fieldkit {

char ftypelet(mode_t mode)
{
    if (S_ISREG(mode))
        return '-';
    if (S_ISDIR(mode))
        return 'd';
    if (S_ISBLK(mode))
        return 'b';
    if (S_ISCHR(mode))
        return 'c';
    if (S_ISLNK(mode))
        return 'l';
    if (S_ISFIFO(mode))
        return 'p';
    if (S_ISSOCK(mode))
        return 's';
#ifdef S_ISDOOR
    if (S_ISDOOR(mode))
        return 'D';
#endif
#ifdef S_ISPORT
    if (S_ISPORT(mode))
        return 'P';
#endif
    // Reached when no type test matches, so the column is never empty.
    return '?';
}

// The execute position of one class: its special bit turns x into the
// lower-case letter and - into the upper-case one.
static char exec_letter(mode_t mode, mode_t exec_bit, mode_t special_bit, char letter)
{
    // With letter s, 04755 gives s for the owner and 04644 gives S.
    if (mode & special_bit)
        return (mode & exec_bit) ? letter : static_cast<char>(letter - 'a' + 'A');
    return (mode & exec_bit) ? 'x' : '-';
}

void strmode(mode_t mode, char *buffer)
{
    buffer[0] = ftypelet(mode);
    buffer[1] = mode & S_IRUSR ? 'r' : '-';
    buffer[2] = mode & S_IWUSR ? 'w' : '-';
    buffer[3] = exec_letter(mode, S_IXUSR, S_ISUID, 's');
    buffer[4] = mode & S_IRGRP ? 'r' : '-';
    buffer[5] = mode & S_IWGRP ? 'w' : '-';
    buffer[6] = exec_letter(mode, S_IXGRP, S_ISGID, 's');
    buffer[7] = mode & S_IROTH ? 'r' : '-';
    buffer[8] = mode & S_IWOTH ? 'w' : '-';
    buffer[9] = exec_letter(mode, S_IXOTH, S_ISVTX, 't');
    buffer[10] = ' ';
    buffer[11] = '\0';
}

void filemodestring(const struct stat *st, char *buffer)
{
    strmode(st->st_mode, buffer);
}

}  // namespace fieldkit
