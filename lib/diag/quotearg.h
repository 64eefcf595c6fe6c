// Quoting of names and words for messages.  Results of the slot functions
// live in per-slot buffers owned by this module, each thread's own: a result
// stays valid until the calling thread's next call for the same slot, so a
// message with two names uses slots 0 and 1, whatever other threads quote
// meanwhile.  No function here changes errno.
//
// Run state: the slots of each thread, freed when it ends; and the default
// record that a null record means, the process's, which only the setters
// change (none of the program's code calls them with a null record).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fieldkit {

enum quoting_style {
    literal_quoting_style = 0,
    shell_quoting_style = 1,
    shell_always_quoting_style = 2,
    c_quoting_style = 3,
    c_maybe_quoting_style = 4,
    escape_quoting_style = 5,
    locale_quoting_style = 6,
    clocale_quoting_style = 7,
    custom_quoting_style = 8,
};

enum quoting_flags {
    QF_DROP_NULS = 1,
    QF_OMIT_OUTER_QUOTES = 2,
    QF_BREAK_TRIGRAPHS = 4,
};

// Names of styles 0 to 7 in value order, then null; and their values.
extern const char *const quoting_style_args[];
extern const quoting_style quoting_style_vals[];

struct quoting_options {
    quoting_style style;
    int flags;
    uint32_t quoted_chars[256 / 32];
    const char *opening_quote;
    const char *closing_quote;
};

// Formats ARG (ARGSIZE bytes, or up to its NUL when ARGSIZE is SIZE_MAX) into
// BUF, never writing past BUFSIZE bytes, and returns the full length of the
// quoted text without its NUL.  Null OPTIONS means the default record.
size_t quotearg_buffer(char *buf, size_t bufsize, const char *arg, size_t argsize,
                       const quoting_options *options);
// New heap strings; the caller frees them.  Without SIZE, NULs are dropped.
[[nodiscard]] char *quotearg_alloc(const char *arg, size_t argsize, const quoting_options *options);
[[nodiscard]] char *quotearg_alloc_mem(const char *arg, size_t argsize, size_t *size,
                         const quoting_options *options);
// Frees what the calling thread's slots grew into.
void quotearg_free();

quoting_options *clone_quoting_options(const quoting_options *o);
quoting_style get_quoting_style(const quoting_options *o);
void set_quoting_style(quoting_options *o, quoting_style s);
int set_char_quoting(quoting_options *o, char c, int on);
int set_quoting_flags(quoting_options *o, int flags);
// A null record in the setters means the default record.  Null strings
// here, and the custom style in quoting_options_from_style, abort.
void set_custom_quoting(quoting_options *o, const char *left_quote, const char *right_quote);
quoting_options quoting_options_from_style(quoting_style style);

// Slot 0 or N, default record (literal unless changed).  A negative N aborts;
// a slot's buffer grows to fit and never shrinks.
char *quotearg(const char *arg);
char *quotearg_mem(const char *arg, size_t argsize);
char *quotearg_n(int n, const char *arg);
char *quotearg_n_mem(int n, const char *arg, size_t argsize);
char *quotearg_n_options(int n, const char *arg, size_t argsize, const quoting_options *options);
char *quotearg_style(quoting_style s, const char *arg);
char *quotearg_style_mem(quoting_style s, const char *arg, size_t argsize);
char *quotearg_n_style(int n, quoting_style s, const char *arg);
char *quotearg_n_style_mem(int n, quoting_style s, const char *arg, size_t argsize);
char *quotearg_char(const char *arg, char ch);
char *quotearg_char_mem(const char *arg, size_t argsize, char ch);
char *quotearg_colon(const char *arg);
char *quotearg_colon_mem(const char *arg, size_t argsize);
char *quotearg_custom(const char *left_quote, const char *right_quote, const char *arg);
char *quotearg_custom_mem(const char *left_quote, const char *right_quote, const char *arg,
                          size_t argsize);
char *quotearg_n_custom(int n, const char *left_quote, const char *right_quote, const char *arg);
char *quotearg_n_custom_mem(int n, const char *left_quote, const char *right_quote,
                            const char *arg, size_t argsize);

// The locale style: 'name' (or the locale's quote marks) with escapes.
const char *quote(const char *arg);
const char *quote_mem(const char *arg, size_t argsize);
const char *quote_n(int n, const char *arg);
const char *quote_n_mem(int n, const char *arg, size_t argsize);

}  // namespace fieldkit
