/*
 * Compares the text rendered from file modes with the letters that ls shows, first from a bare
 * mode and then from a stat record.
 */
#include "filemode.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace fieldkit {
namespace {

TEST(strmode, renders_type_and_permission_letters)
{
    struct row { mode_t mode; const char *text; };
    // A special bit shares the execute position: 04755 gives a small s because owner execute is
    // set, 04644 a capital S because it is not. A mode without type bits gives a question mark.
    const row rows[] = {
        {S_IFDIR | 01777, "drwxrwxrwt "},
        {S_IFREG | 04644, "-rwSr--r-- "},
        {S_IFREG | 04755, "-rwsr-xr-x "},
        {S_IFREG | 02750, "-rwxr-s--- "},
        {S_IFREG | 02640, "-rw-r-S--- "},
        {S_IFDIR | 01770, "drwxrwx--T "},
        {S_IFREG | 0,     "---------- "},
        {S_IFLNK | 0777,  "lrwxrwxrwx "},
        {S_IFBLK | 0660,  "brw-rw---- "},
        {S_IFCHR | 0620,  "crw--w---- "},
        {S_IFIFO | 0644,  "prw-r--r-- "},
        {S_IFSOCK | 0755, "srwxr-xr-x "},
        {0644,            "?rw-r--r-- "},
    };
    for (const row &r : rows) {
        char buffer[12];
        // The filler proves that strmode itself writes the terminator at index 11.
        std::memset(buffer, 'Z', sizeof buffer);
        strmode(r.mode, buffer);
        EXPECT_EQ(buffer[11], '\0');
        EXPECT_EQ(std::string(buffer), r.text) << std::oct << r.mode;
    }
}

TEST(filemodestring, renders_the_stat_records_mode)
{
    struct stat st = {};
    st.st_mode = S_IFREG | 0600;
    char buffer[12];
    filemodestring(&st, buffer);
    EXPECT_STREQ(buffer, "-rw------- ");
    EXPECT_EQ(ftypelet(S_IFDIR), 'd');
}

}  // namespace
}  // namespace fieldkit
