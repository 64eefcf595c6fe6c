/*
 * Joins directory and base names, checking the text and the pointer to the base inside it.
 */
#include "filenamecat.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace fieldkit {
namespace {

TEST(file_name_concat, joins_with_one_separator)
{
    struct row { const char *dir, *base, *result, *base_in_result; };
    // The base pointer can land on the separator: dir and /file give /file, while an empty dir
    // drops that slash and gives file.
    const row rows[] = {
        {"dir", "file", "dir/file", "file"},
        {"dir/", "file", "dir/file", "file"},
        {"dir//", "file", "dir/file", "file"},
        {"/", "file", "/file", "file"},
        {"dir", "/file", "dir/file", "/file"},
        {"/", "/file", "/file", "/file"},
        {"", "file", "file", "file"},
        {"", "/file", "file", "file"},
        {"///", "x", "///x", "x"},
        {"a/b", "c/d", "a/b/c/d", "c/d"},
        {"dir", "", "dir/", ""},
    };
    for (const row &r : rows) {
        char *base_in_result = nullptr;
        char *result = file_name_concat(r.dir, r.base, &base_in_result);
        EXPECT_STREQ(result, r.result) << r.dir << " + " << r.base;
        // The next check reads through this pointer, so a null must stop the test here.
        ASSERT_GE(base_in_result, result);
        EXPECT_STREQ(base_in_result, r.base_in_result) << r.dir << " + " << r.base;
        free(result);

        // The base pointer is optional, and the caller frees the result.
        result = mfile_name_concat(r.dir, r.base, nullptr);
        EXPECT_STREQ(result, r.result);
        free(result);
    }
}

}  // namespace
}  // namespace fieldkit
