/*
 * Checks the quoting of names in several styles and locales, and the buffers that hold the
 * results. Table tests set a locale through locale_guard, quote an argument and compare the text
 * byte by byte. The buffer and allocation tests look at returned lengths, terminators and
 * truncation. The slot tests depend on call order: a result stays valid until its slot is used
 * again, and slots belong to the calling thread. The last tests cover the option setters and the
 * misuse that ends the process.
 */
#include "quotearg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace fieldkit {
namespace {

// Switches the whole locale for one test and always returns to "C".
struct locale_guard {
    // False if the locale is not available. setlocale then leaves the old locale in force, so a
    // test has to check this before it trusts its rows.
    bool ok;
    explicit locale_guard(const char *name) : ok(std::setlocale(LC_ALL, name) != nullptr) {}
    // Runs on an early return from a failed ASSERT too, so the next test does not inherit the
    // locale.
    ~locale_guard() { std::setlocale(LC_ALL, "C"); }
};

// One argument with its expected quoting in the two locales.
struct quote_row {
    const char *name;
    const char *c_locale;
    const char *utf8;
};

// The UTF-8 bytes of the curved quotation marks. As macros they join with neighbouring literals,
// and since a hex escape ends with its literal, a following "b" is not taken as another hex digit.
#define LQ "\xe2\x80\x98"
#define RQ "\xe2\x80\x99"

// What counts as printable depends on the locale: the two bytes C3 A9 are one letter in UTF-8 but
// two octal escapes in "C". An incomplete sequence, as in the row with "x", is escaped byte by
// byte in both. A closing mark inside the name gets a backslash, so an apostrophe needs one only
// in "C".
const quote_row quote_rows[] = {
    {"foo", "'foo'", LQ "foo" RQ},
    {"a b", "'a b'", LQ "a b" RQ},
    {"", "''", LQ RQ},
    {"it's", "'it\\'s'", LQ "it's" RQ},
    {"a" RQ "b", "'a\\342\\200\\231b'", LQ "a\\" RQ "b" RQ},
    {"a\"b", "'a\"b'", LQ "a\"b" RQ},
    {"a\nb", "'a\\nb'", LQ "a\\nb" RQ},
    {"a\tb", "'a\\tb'", LQ "a\\tb" RQ},
    {"a\\b", "'a\\\\b'", LQ "a\\\\b" RQ},
    {"\x01", "'\\001'", LQ "\\001" RQ},
    {"\x1b", "'\\033'", LQ "\\033" RQ},
    {"\x7f", "'\\177'", LQ "\\177" RQ},
    {"\xc3\xa9", "'\\303\\251'", LQ "\xc3\xa9" RQ},
    {"\xff", "'\\377'", LQ "\\377" RQ},
    {"x\xe2\x82", "'x\\342\\202'", LQ "x\\342\\202" RQ},
    {"?*[]$", "'?*[]$'", LQ "?*[]$" RQ},
};

TEST(quote, c_locale_uses_apostrophes_and_escapes)
{
    locale_guard loc("C");
    ASSERT_TRUE(loc.ok);
    for (const quote_row &r : quote_rows)
        EXPECT_STREQ(quote(r.name), r.c_locale) << r.name;
}

TEST(quote, utf8_locale_uses_curved_marks)
{
    SKIP_UNLESS(testing_support::prerequisite::utf8_locale);
    locale_guard loc("C.UTF-8");
    ASSERT_TRUE(loc.ok);
    for (const quote_row &r : quote_rows)
        EXPECT_STREQ(quote(r.name), r.utf8) << r.name;
}

TEST(quote, gb18030_locale_uses_its_own_marks)
{
    SKIP_UNLESS(testing_support::prerequisite::gb18030_locale);
    locale_guard loc("zh_CN.GB18030");
    ASSERT_TRUE(loc.ok);
    // The literals are split because the f of "foo" is a hex digit and would otherwise extend the
    // escape before it.
    EXPECT_STREQ(quote("foo"), "\xa1\xae" "foo" "\xa1\xaf");
}

TEST(quote, nul_bytes_with_explicit_length)
{
    locale_guard loc("C");
    struct row { const char *arg; size_t size; const char *want; };
    // A NUL is written as \0 unless a digit follows: before "1" it becomes \000, as \01 would read
    // as a different byte. The source literal is split for the same reason.
    const row rows[] = {
        {"a\0b", 3, "'a\\0b'"},
        {"a\0" "1", 3, "'a\\0001'"},
        {"\0", 1, "'\\0'"},
    };
    for (const row &r : rows)
        EXPECT_STREQ(quote_mem(r.arg, r.size), r.want) << r.want;
}

struct style_row {
    quoting_style style;
    const char *arg;
    const char *want;
};

TEST(quotearg_style, other_styles)
{
    locale_guard loc("C");
    // In the shell style ~ and # matter only at the start of a word, and "{" is quoted while "{}"
    // is not. An apostrophe closes the quotes, stands escaped outside them and opens them again.
    // The c-maybe style adds quotes only when something needs an escape, so "a b" stays bare.
    // Writing ?\? keeps the source itself from containing a trigraph.
    const style_row rows[] = {
        {shell_quoting_style, "abc", "abc"},
        {shell_quoting_style, "a b", "'a b'"},
        {shell_quoting_style, "", "''"},
        {shell_quoting_style, "it's", "'it'\\''s'"},
        {shell_quoting_style, "~x", "'~x'"},
        {shell_quoting_style, "x~", "x~"},
        {shell_quoting_style, "#x", "'#x'"},
        {shell_quoting_style, "{", "'{'"},
        {shell_quoting_style, "{}", "{}"},
        {shell_quoting_style, "a?", "'a?'"},
        {shell_quoting_style, "a\\b", "'a\\b'"},
        {shell_quoting_style, "a\nb", "'a\nb'"},
        {shell_quoting_style, "a@b:c", "a@b:c"},
        {shell_always_quoting_style, "abc", "'abc'"},
        {shell_always_quoting_style, "", "''"},
        {c_quoting_style, "abc", "\"abc\""},
        {c_quoting_style, "a\"b", "\"a\\\"b\""},
        {c_quoting_style, "a\a\b\f\v\rb", "\"a\\a\\b\\f\\v\\rb\""},
        {c_quoting_style, "?\?=", "\"?\?=\""},
        {c_maybe_quoting_style, "abc", "abc"},
        {c_maybe_quoting_style, "a b", "a b"},
        {c_maybe_quoting_style, "a\nb", "\"a\\nb\""},
        {c_maybe_quoting_style, "a\"b", "\"a\\\"b\""},
        {escape_quoting_style, "a\nb", "a\\nb"},
        {escape_quoting_style, "a\"b", "a\"b"},
        {escape_quoting_style, "a\\b", "a\\\\b"},
        {escape_quoting_style, "\x80", "\\200"},
        {literal_quoting_style, "a\n'\"\\b\x80", "a\n'\"\\b\x80"},
        {clocale_quoting_style, "a'b", "\"a'b\""},
        {clocale_quoting_style, "a\"b", "\"a\\\"b\""},
        {locale_quoting_style, "x", "'x'"},
    };
    for (const style_row &r : rows)
        EXPECT_STREQ(quotearg_style(r.style, r.arg), r.want)
            << quoting_style_args[r.style] << ": " << r.arg;
}

TEST(quotearg_style, style_names_match_values)
{
    // The names and values are parallel arrays and the names end with a null pointer, so a style
    // can serve as an index to its name, as the failure message above does.
    for (int i = 0; quoting_style_args[i]; i++)
        EXPECT_EQ(quoting_style_vals[i], i) << quoting_style_args[i];
    EXPECT_STREQ(quoting_style_args[4], "c-maybe");
    EXPECT_EQ(quoting_style_args[8], nullptr);
}

TEST(quotearg_buffer, flags_and_quoted_chars)
{
    locale_guard loc("C");
    struct row { quoting_style style; int flags; char quoted; const char *arg; const char *want; };
    const row rows[] = {
        {c_quoting_style, QF_BREAK_TRIGRAPHS, 0, "?\?=x?\?", "\"?\"\"?=x?\?\""},
        {c_quoting_style, QF_BREAK_TRIGRAPHS, 0, "??a", "\"??a\""},
        {escape_quoting_style, 0, ':', "a:b", "a\\:b"},
        {shell_quoting_style, 0, ':', "a:b", "'a:b'"},
        {shell_always_quoting_style, 0, ':', "a:b", "'a:b'"},
        {literal_quoting_style, 0, ':', "a:b", "a:b"},
        {locale_quoting_style, QF_OMIT_OUTER_QUOTES, 0, "abc", "abc"},
        {locale_quoting_style, QF_OMIT_OUTER_QUOTES, 0, "a\nb", "'a\\nb'"},
        {locale_quoting_style, QF_OMIT_OUTER_QUOTES, 0, "a'b", "'a\\'b'"},
        {c_quoting_style, QF_OMIT_OUTER_QUOTES, ':', "a:b", "\"a:b\""},
    };
    for (const row &r : rows) {
        quoting_options o = quoting_options_from_style(r.style);
        set_quoting_flags(&o, r.flags);
        if (r.quoted)
            set_char_quoting(&o, r.quoted, 1);
        char buf[64];
        // SIZE_MAX as the argument size means that the argument ends at its NUL. The returned
        // length leaves out the terminator.
        size_t n = quotearg_buffer(buf, sizeof buf, r.arg, SIZE_MAX, &o);
        EXPECT_STREQ(buf, r.want) << r.arg;
        EXPECT_EQ(n, std::strlen(r.want)) << r.arg;
    }
}

TEST(quotearg_buffer, drop_nuls_only_without_escapes)
{
    quoting_options o = quoting_options_from_style(literal_quoting_style);
    char buf[16];
    EXPECT_EQ(quotearg_buffer(buf, sizeof buf, "a\0b", 3, &o), 3u);
    // Four bytes are compared so that the terminator after the embedded NUL is checked too.
    EXPECT_EQ(std::memcmp(buf, "a\0b", 4), 0);
    set_quoting_flags(&o, QF_DROP_NULS);
    EXPECT_EQ(quotearg_buffer(buf, sizeof buf, "a\0b", 3, &o), 2u);
    EXPECT_STREQ(buf, "ab");
    // The flag is still set, but a style with escapes can show the NUL as \0, so nothing is
    // dropped and the length is 4.
    set_quoting_style(&o, escape_quoting_style);
    EXPECT_EQ(quotearg_buffer(buf, sizeof buf, "a\0b", 3, &o), 4u);
    EXPECT_STREQ(buf, "a\\0b");
}

TEST(quotearg_buffer, size_zero_measures_and_small_buffer_is_never_overrun)
{
    locale_guard loc("C");
    quoting_options o = quoting_options_from_style(locale_quoting_style);
    const char *name = "hello\nworld";
    const std::string want = "'hello\\nworld'";
    EXPECT_EQ(quotearg_buffer(nullptr, 0, name, SIZE_MAX, &o), want.size());

    // The full text has 14 characters: two quotes, ten letters and the two of \n. Sizes 1 and 5
    // cut it, 14 holds the text without a terminator, and 15 holds both. The return value is 14
    // each time, so a caller sees truncation when it is not below the size.
    for (size_t size : {size_t(1), size_t(5), want.size(), want.size() + 1}) {
        char buf[64];
        // The filler makes a write past the given size visible in the loop below.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(quotearg_buffer(buf, size, name, SIZE_MAX, &o), want.size());
        EXPECT_EQ(std::memcmp(buf, want.data(), std::min(size, want.size())), 0) << size;
        size_t written = size;
        if (size > want.size()) {
            EXPECT_EQ(buf[want.size()], '\0');
            written = want.size() + 1;
        }
        for (size_t i = written; i < sizeof buf; i++)
            ASSERT_EQ(buf[i], '#') << "size " << size << " byte " << i;
    }
}

TEST(quotearg_alloc, drops_nuls_unless_size_is_asked)
{
    // Without a size pointer the caller could not tell an embedded NUL from the end, so NULs are
    // dropped; the variant below reports the length and keeps them.
    char *p = quotearg_alloc("a\0b", 3, nullptr);
    EXPECT_STREQ(p, "ab");
    std::free(p);
    size_t size = 0;
    p = quotearg_alloc_mem("a\0b", 3, &size, nullptr);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(p, "a\0b", 4), 0);
    std::free(p);
}

TEST(slots, two_names_stay_intact_and_slot_zero_is_overwritten)
{
    locale_guard loc("C");
    const char *a = quote_n(0, "first");
    const char *b = quote_n(1, "second");
    EXPECT_STREQ(a, "'first'");
    EXPECT_STREQ(b, "'second'");
    // quote uses slot 0, so it writes over the text that a points to, while slot 1 is left alone.
    const char *c = quote("third");
    EXPECT_EQ(c, a);
    EXPECT_STREQ(a, "'third'");
    EXPECT_STREQ(b, "'second'");
}

TEST(slots, long_name_moves_slot_zero_to_heap_and_keeps_it)
{
    locale_guard loc("C");
    // Puts slot 0 back to its initial buffer, whatever earlier tests did, so that its address can
    // be compared after the last quotearg_free.
    quotearg_free();
    const char *small = quote("x");
    std::string longname(300, 'n');
    const char *big = quote(longname.c_str());
    EXPECT_NE(big, small);
    EXPECT_EQ(std::string(big), "'" + longname + "'");
    // A short name does not move the slot back; the larger buffer is kept for reuse.
    const char *again = quote("y");
    EXPECT_EQ(again, big);
    EXPECT_STREQ(again, "'y'");
    // A later slot grows the vector; slot 0 keeps its heap buffer.
    EXPECT_STREQ(quote_n(7, "z"), "'z'");
    EXPECT_EQ(quote("w"), big);
    quotearg_free();
    EXPECT_EQ(quote("x"), small);
}

// Placements in several threads quote their names at once: each thread's
// results stay as it made them, and what another thread's slots grew into
// goes with that thread (the sanitized suite reports it otherwise).
TEST(slots, each_thread_quotes_into_its_own)
{
    locale_guard loc("C");
    const char *mine = quote_n(0, "main");
    const char *mine_too = quote_n(1, "second");
    std::string longname(300, 'l');
    std::string theirs;
    // The long name in slot 3 makes this thread's slots grow after first was taken, and first must
    // survive that. Its text is copied into theirs before the thread ends, because the slots end
    // with it. The join comes before theirs is read.
    std::thread other([&] {
        const char *first = quote_n(0, "other");
        EXPECT_EQ(std::string(quote_n(3, longname.c_str())), "'" + longname + "'");
        theirs = first;
    });
    other.join();
    EXPECT_STREQ(mine, "'main'");
    EXPECT_STREQ(mine_too, "'second'");
    EXPECT_EQ(theirs, "'other'");
}

TEST(slots, errno_is_preserved)
{
    locale_guard loc("C");
    // The long name and the high slot number make the slots grow, and the 4-byte buffer below
    // forces truncation, so errno is checked on those paths as well as on the simple ones.
    std::string longname(1000, 'e');
    errno = EXDEV;
    quote("a");
    quote_n(12, longname.c_str());
    quotearg_colon("a:b");
    char buf[4];
    quotearg_buffer(buf, sizeof buf, "abcdef", SIZE_MAX, nullptr);
    std::free(quotearg_alloc_mem("abc", 3, nullptr, nullptr));
    std::free(clone_quoting_options(nullptr));
    EXPECT_EQ(errno, EXDEV);
}

TEST(slots, colon_and_locale_style_entry_points)
{
    locale_guard loc("C");
    EXPECT_STREQ(quotearg_colon("dir:file"), "dir:file");
    EXPECT_STREQ(quotearg_char("a b:c", ' '), "a b:c");
    // Copied into a string, because the next call writes into slot 0 as well.
    std::string q = quote("it's here");
    EXPECT_STREQ(quotearg_n_style(0, locale_quoting_style, "it's here"), q.c_str());
    EXPECT_STREQ(quotearg("a\nb"), "a\nb");
    // With custom marks it is the right mark inside the argument that gets the backslash.
    EXPECT_STREQ(quotearg_custom("<<", ">>", "a>>b"), "<<a\\>>b>>");
    EXPECT_STREQ(quotearg_n_custom_mem(3, "[", "]", "a]\0", 3), "[a\\]\\0]");
}

TEST(options, setters_return_previous_values)
{
    quoting_options o = quoting_options_from_style(c_quoting_style);
    EXPECT_EQ(get_quoting_style(&o), c_quoting_style);
    // As an unsigned value this character is 255, so its bit is 255 % 32 = 31 in word 255 / 32 =
    // 7. Where char is signed, using it unconverted would give a negative index.
    EXPECT_EQ(set_char_quoting(&o, '\xff', 1), 0);
    // Only the lowest bit of the value counts: 3 leaves the word as 1 did.
    EXPECT_EQ(set_char_quoting(&o, '\xff', 3), 1);
    EXPECT_EQ(o.quoted_chars[7], 1u << 31);
    EXPECT_EQ(set_char_quoting(&o, '\xff', 0), 1);
    EXPECT_EQ(o.quoted_chars[7], 0u);
    EXPECT_EQ(set_quoting_flags(&o, QF_DROP_NULS), 0);
    EXPECT_EQ(set_quoting_flags(&o, 0), QF_DROP_NULS);

    set_char_quoting(&o, 'q', 1);
    quoting_options *copy = clone_quoting_options(&o);
    EXPECT_EQ(std::memcmp(copy, &o, sizeof o), 0);
    std::free(copy);
}

TEST(options, misuse_aborts)
{
    // This style starts the test program anew for each death check instead of only forking, which
    // matters once other tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quoting_options o{};
    // The custom style cannot be built from a style alone, since it needs both marks. The empty
    // pattern accepts whatever message is printed.
    EXPECT_DEATH(quoting_options_from_style(custom_quoting_style), "");
    EXPECT_DEATH(set_custom_quoting(&o, nullptr, "x"), "");
    EXPECT_DEATH(set_custom_quoting(&o, "x", nullptr), "");
    EXPECT_DEATH(quotearg_n(-1, "x"), "");
    o.style = static_cast<quoting_style>(9);
    EXPECT_DEATH(quotearg_n_options(0, "x", SIZE_MAX, &o), "");
}

}  // namespace
}  // namespace fieldkit
