/*
 * Checks how the text of a mode change is parsed into an array and how that array is then applied
 * to a mode. A text goes through compile, which keeps the resulting array in an owning pointer;
 * mode_adjust then takes the array with an old mode, a directory flag and a umask, and gives the
 * new mode and, on request, the mask of bits that were named. Two tests look into the array
 * itself, up to its MC_END entry. The last test gets its array from a file's mode instead of a
 * text.
 */
#include "modechange.h"

#include "test_support.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace fieldkit {
namespace {

// The array is released with free rather than delete, so unique_ptr needs a deleter of its own.
struct free_changes {
    void operator()(mode_change *p) const { std::free(p); }
};
using changes_ptr = std::unique_ptr<mode_change, free_changes>;

changes_ptr compile(const char *text)
{
    return changes_ptr(mode_compile(text));
}

TEST(mode_compile, front_end_results_for_files_and_directories)
{
    // Both results start from mode 0 with a umask of 0, so they show just the bits that the text
    // gives.
    struct row { const char *expr; mode_t file, dir, mask; };
    // Octal texts of up to four digits name a set-ID bit only if they set it: "755" gives mask
    // 01777, "4755" adds 04000 for 05777, but the five digits of "00755" give 07777. X depends on
    // the target: "a+X" leaves a file at 0 and gives a directory 0111.
    const row rows[] = {
        {"755",         0755,  0755,  01777},
        {"4755",        04755, 04755, 05777},
        {"2755",        02755, 02755, 03777},
        {"6755",        06755, 06755, 07777},
        {"00755",       0755,  0755,  07777},
        {"0",           0,     0,     01777},
        {"u=rwx,go=rx", 0755,  0755,  01777},
        {"a=rwx,o-w",   0775,  0775,  01777},
        {"ug=rwX,o=",   0660,  0770,  01777},
        {"a+X",         0,     0111,  0111},
        {"+x",          0111,  0111,  0111},
        {"u+s",         04000, 04000, 04000},
        {"g+s",         02000, 02000, 02000},
        {"o+t",         01000, 01000, 01000},
        {"u=rw,g=u",    0660,  0660,  0770},
        {"=",           0,     0,     01777},
        {"go-w",        0,     0,     022},
        {"u+",          0,     0,     0},
        {"=755",        0755,  0755,  07777},
        {"+755",        0755,  0755,  0755},
    };
    for (const row &r : rows) {
        changes_ptr changes = compile(r.expr);
        ASSERT_TRUE(changes) << r.expr;
        EXPECT_EQ(mode_adjust(0, false, 0, changes.get(), nullptr), r.file) << r.expr;
        // No row expects 0123, so "u+", whose mask is 0, passes only if mode_adjust really stores
        // a mask.
        mode_t mask = 0123;
        EXPECT_EQ(mode_adjust(0, true, 0, changes.get(), &mask), r.dir) << r.expr;
        EXPECT_EQ(mask, r.mask) << r.expr;
    }
}

TEST(mode_compile, refuses_invalid_texts)
{
    // Some of these are close to valid texts: "=755" is accepted but "u=755" is not, "g=u" is but
    // "g=ur" mixes a copied class with a permission letter, and "10000" is one more than the
    // largest mode, 07777.
    const char *const texts[] = {
        "", "8", "0758", "10000", "7a", "u", "u+x,", ",u+x", "u+x,,g+x", "a,", "u=755",
        "u+z", "g=ur", "77777", "u+x g+x",
    };
    for (const char *text : texts)
        EXPECT_FALSE(compile(text)) << '"' << text << '"';
}

TEST(mode_compile, octal_form_is_one_assignment_of_all_bits)
{
    changes_ptr changes = compile("0644");
    ASSERT_TRUE(changes);
    const mode_change &c = changes.get()[0];
    EXPECT_EQ(c.op, '=');
    EXPECT_EQ(c.kind, MC_ORDINARY);
    EXPECT_EQ(c.who_mask, 07777u);
    EXPECT_EQ(c.perm_bits, 0644u);
    // The set-ID bits are in who_mask but not among the named bits, which lets a directory keep
    // them.
    EXPECT_EQ(c.named_bits, 01777u);
    EXPECT_EQ(changes.get()[1].kind, MC_END);
}

TEST(mode_compile, symbolic_clauses_give_one_change_per_action)
{
    changes_ptr changes = compile("u+rX-w,g=o");
    ASSERT_TRUE(changes);
    const mode_change *c = changes.get();
    EXPECT_EQ(c[0].op, '+');
    EXPECT_EQ(c[0].kind, MC_CONDITIONAL_X);
    // The letter u covers the set-user-ID bit as well as 0700. perm_bits holds r for all three
    // classes, and who_mask narrows it: 0444 & 04700 gives the named 0400.
    EXPECT_EQ(c[0].who_mask, 04700u);
    EXPECT_EQ(c[0].perm_bits, 0444u);
    EXPECT_EQ(c[0].named_bits, 0400u);
    EXPECT_EQ(c[1].op, '-');
    EXPECT_EQ(c[1].who_mask, 04700u);
    EXPECT_EQ(c[1].perm_bits, 0222u);
    EXPECT_EQ(c[2].op, '=');
    EXPECT_EQ(c[2].kind, MC_COPY_PERMS);
    EXPECT_EQ(c[2].who_mask, 02070u);
    // For a copy, perm_bits tells the class to read from, here others, while who_mask tells the
    // class to write to.
    EXPECT_EQ(c[2].perm_bits, 07u);
    EXPECT_EQ(c[3].kind, MC_END);
}

TEST(mode_adjust, applies_changes_to_an_existing_mode)
{
    struct row { const char *expr; mode_t old_mode; bool is_dir; mode_t umask_value, result; };
    const row rows[] = {
        // Octal digits name all twelve bits only when written with five digits or
        // after an operator; otherwise a directory keeps its set-ID bits.
        {"755",    02700, true,  0,    02755},
        {"=755",   02700, true,  0,    0755},
        {"00755",  06700, true,  0,    0755},
        {"755",    02700, false, 0,    0755},
        // Without who letters the umask limits what is given.
        {"+rw",    0,     false, 022,  0644},
        {"=rwx",   0777,  false, 077,  0700},
        {"a+w",    0,     false, 022,  0222},
        // X adds execute when some execute bit is already set.
        {"a+X",    0100,  false, 0,    0111},
        // Copying takes the mode as earlier changes left it.
        {"u=rwx,o=u", 0,  false, 0,    0707},
        {"g=u",    0640,  false, 0,    0660},
        {"o-g",    0757,  false, 0,    0752},
        // Type bits of the old mode are dropped.
        {"u+x",    S_IFREG | 0644, false, 0, 0744},
    };
    for (const row &r : rows) {
        changes_ptr changes = compile(r.expr);
        ASSERT_TRUE(changes) << r.expr;
        EXPECT_EQ(mode_adjust(r.old_mode, r.is_dir, r.umask_value, changes.get(), nullptr),
                  r.result)
            << r.expr << " on " << std::oct << r.old_mode;
    }
}

TEST(mode_create_from_ref, sets_all_bits_to_the_files_mode)
{
    testing_support::scratch_dir dir;
    testing_support::write_file(dir / "ref", "", 0640);
    ASSERT_EQ(chmod((dir / "ref").c_str(), 02640), 0);
    changes_ptr changes(mode_create_from_ref((dir / "ref").c_str()));
    ASSERT_TRUE(changes);
    mode_t mask;
    // Even on a directory the set-user-ID and sticky bits of 07777 are cleared, unlike with a
    // plain "640", because the mask names all twelve bits.
    EXPECT_EQ(mode_adjust(07777, true, 0, changes.get(), &mask), 02640u);
    EXPECT_EQ(mask, 07777u);

    errno = 0;
    EXPECT_FALSE(mode_create_from_ref((dir / "missing").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace fieldkit
