// Quoting of names and words for messages.
//
// The formatter is a single pass that counts every byte it would write, so a
// caller learns the needed size from a run into a buffer that is too small.
// When a style that adds outer quotes only on demand meets a byte that needs
// them, the run is abandoned and redone with the quotes (see force_outer).
#include "quotearg.h"

#include "env-locale.h"

#include "xalloc.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>

namespace fieldkit {

// Runs parallel to quoting_style_vals: a name stands for the value at the same index there, so a
// style must be added to both at the same place. The null ends the list.
const char *const quoting_style_args[] = {
    "literal", "shell", "shell-always", "c", "c-maybe", "escape", "locale", "clocale", nullptr,
};

const quoting_style quoting_style_vals[] = {
    literal_quoting_style, shell_quoting_style,  shell_always_quoting_style,
    c_quoting_style,       c_maybe_quoting_style, escape_quoting_style,
    locale_quoting_style,  clocale_quoting_style,
};

// Serves every call that is given no record; nothing in the program changes
// it, so the plain quotearg functions pass names through unchanged.
static quoting_options default_quoting_options;

// The marks stay null here because the locale style takes them from gettext_quote on each run.
static quoting_options quote_quoting_options = {locale_quoting_style, 0, {}, nullptr, nullptr};

// Changes ASCII letters only, whatever the locale, so that charset names compare the same
// everywhere.
static int ascii_tolower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

static bool ascii_equal_nocase(const char *a, const char *b)
{
    for (; *a && *b; a++, b++)
        if (ascii_tolower(*a) != ascii_tolower(*b))
            return false;
    // At least one string has ended here; they are equal only if both have, so a mere prefix does
    // not match.
    return *a == *b;
}

// The quote marks of styles 6 and 7, looked up afresh on every run so that
// a change of locale takes effect at once.
static const char *gettext_quote(bool closing, quoting_style style)
{
    const char *charset = nl_langinfo(CODESET);
    if (!charset || !*charset)
        charset = "ASCII";
    if (ascii_equal_nocase(charset, "UTF-8"))
        return closing ? "\xe2\x80\x99" : "\xe2\x80\x98";
    if (ascii_equal_nocase(charset, "GB18030"))
        return closing ? "\xa1\xaf" : "\xa1\xae";
    // Other encodings may lack curly marks and get ASCII ones, the same mark on both sides.
    return style == clocale_quoting_style ? "\"" : "'";
}

namespace {

// One run of the formatter.
struct quote_run {
    // May be null when bufsize is 0, as store then writes nothing.
    char *buf;
    size_t bufsize;
    // Bytes the whole result needs so far, not bytes stored: it goes on growing past bufsize.
    size_t len;
    const char *arg;
    size_t argsize;  // SIZE_MAX until a NUL-terminated input is measured
    quoting_style style;
    int flags;
    // A bit set over the 256 byte values (see in_set), or null for no extra bytes.
    const uint32_t *quoted_chars;
    bool backslash_escapes;
    // No outer quotes have been written, and the first byte that needs them ends the run.
    bool omit_outer;
    // The mark that ends the quoted text; null in the literal and escape styles, where closing_len
    // stays 0.
    const char *closing;
    size_t closing_len;
    bool unibyte;
};

}  // namespace

static void store(quote_run &r, char c)
{
    if (r.len < r.bufsize)
        r.buf[r.len] = c;
    r.len++;
}

static void store_string(quote_run &r, const char *s)
{
    for (; *s; s++)
        store(r, *s);
}

// Needed before a read of several bytes at once, which could otherwise pass the terminating NUL.
// From then on at_end compares indexes instead of looking for the NUL.
static void measure(quote_run &r)
{
    if (r.argsize == SIZE_MAX)
        r.argsize = std::strlen(r.arg);
}

// Must be asked anew for each byte, because measure can fill in argsize in the middle of a run.
// With a known length a NUL is data and does not end the input.
static bool at_end(const quote_run &r, size_t i)
{
    return r.argsize == SIZE_MAX ? r.arg[i] == '\0' : i >= r.argsize;
}

// One bit for each byte value, 32 to a word: ':' is 58, so it is bit 26 of word 1.
static bool in_set(const uint32_t *set, unsigned char c)
{
    return (set[c / 32] >> (c % 32)) & 1;
}

// The shell style is run as shell-always with omit_outer set, so this holds while shell text may
// still go out bare. A byte special to the shell then has to force the quotes.
static bool shell_omitting(const quote_run &r)
{
    return r.style == shell_always_quoting_style && r.omit_outer;
}

// The functions below return false when the outer quotes must be forced.

static bool store_common(quote_run &r, unsigned char c, bool escaped, bool closing_here)
{
    // The set counts only where a backslash can be written or the quotes are still omitted.
    // Literal text and shell text already in quotes ignore it.
    if ((r.backslash_escapes || r.omit_outer) && r.quoted_chars && in_set(r.quoted_chars, c))
        escaped = true;
    if (closing_here)
        escaped = true;
    if (escaped) {
        // Bare text cannot carry an escape, so the run gives up here and is redone inside quotes.
        if (r.omit_outer)
            return false;
        store(r, '\\');
    }
    store(r, static_cast<char>(c));
    return true;
}

// With backslash escapes a newline becomes a backslash and 'n'. In the other styles the byte
// itself is written and LETTER is unused.
static bool store_escape_letter(quote_run &r, unsigned char c, char letter, bool closing_here)
{
    if (r.backslash_escapes)
        return store_common(r, letter, true, closing_here);
    return store_common(r, c, false, closing_here);
}

static bool is_trigraph_end(char c)
{
    switch (c) {
    case '!': case '\'': case '(': case ')': case '-': case '/': case '<': case '=': case '>':
        return true;
    default:
        return false;
    }
}

static bool is_shell_special_trail(char c)
{
    return c == '[' || c == '\\' || c == '^' || c == '`' || c == '|';
}

// A byte outside the plain ASCII cases: one character of the locale, which
// may span several bytes, written as it is or as octal escapes.
static bool store_character(quote_run &r, size_t &i, bool closing_here)
{
    unsigned char c = r.arg[i];
    size_t m;
    bool printable;
    if (r.unibyte) {
        m = 1;
        printable = std::isprint(c) != 0;
    } else {
        // mbrtowc takes a byte limit, so the length must be known from here on.
        measure(r);
        std::mbstate_t state;
        std::memset(&state, 0, sizeof state);
        m = 0;
        printable = true;
        // One pass is enough in encodings without shift states. In the others the loop goes on
        // until the state is initial again, so that a shifted sequence is kept or escaped as a
        // whole.
        do {
            wchar_t w;
            size_t bytes = std::mbrtowc(&w, r.arg + i + m, r.argsize - (i + m), &state);
            if (bytes == 0)
                break;
            // An invalid sequence: m does not grow, so the bytes taken before it, or just the
            // first byte if there were none, are handled as unprintable, and the scan resumes
            // right after them.
            if (bytes == static_cast<size_t>(-1)) {
                printable = false;
                break;
            }
            // The input ends inside a character. All that is left, up to a NUL or the end, is
            // taken as one unprintable unit.
            if (bytes == static_cast<size_t>(-2)) {
                printable = false;
                while (i + m < r.argsize && r.arg[i + m])
                    m++;
                break;
            }
            // In some encodings a trailing byte looks like a shell metacharacter.
            if (shell_omitting(r))
                for (size_t j = 1; j < bytes; j++)
                    if (is_shell_special_trail(r.arg[i + m + j]))
                        return false;
            if (!std::iswprint(static_cast<wint_t>(w)))
                printable = false;
            m += bytes;
        } while (!std::mbsinit(&state));
    }

    // A single byte that needs no octal form goes through store_common, where the caller's set
    // applies. Longer characters below are not looked up in the set.
    if (m <= 1 && !(r.backslash_escapes && !printable))
        return store_common(r, c, false, closing_here);

    // An invalid first byte leaves m at 0, but one byte must still be used up or the scan would
    // not advance.
    size_t end = i + (m ? m : 1);
    for (size_t k = i; k < end; k++) {
        unsigned char b = r.arg[k];
        if (r.backslash_escapes && !printable) {
            if (r.omit_outer)
                return false;
            store(r, '\\');
            // Three octal digits, from the top bits down: 0xe2 is 226, which gives 3, 4 and 2, so
            // it is written as \342.
            store(r, static_cast<char>('0' + (b >> 6)));
            store(r, static_cast<char>('0' + ((b >> 3) & 7)));
            store(r, static_cast<char>('0' + (b & 7)));
            continue;
        }
        // One backslash protects the whole mark, so it goes before the first byte only: a
        // three-byte closing mark in the text comes out as a backslash and those three bytes.
        if (closing_here) {
            store(r, '\\');
            closing_here = false;
        }
        store(r, static_cast<char>(b));
    }
    // The caller's loop adds one, so i is left on the last byte used.
    i = end - 1;
    return true;
}

// Writes the quoted form of what stands at i and leaves i on the last byte it used. After false
// the output so far is worthless: the caller starts again from the first byte with outer quotes.
static bool quote_byte(quote_run &r, size_t &i)
{
    unsigned char c = r.arg[i];
    bool closing_here = false;

    // Text that looks like the closing mark would seem to end the quotes, so it is escaped, or
    // forces the quotes if they were omitted.
    if (r.backslash_escapes && r.closing_len > 0) {
        // One byte is known to be there, since at_end was false for i. A longer mark could make
        // memcmp read past the NUL, so the length is measured first.
        if (r.closing_len > 1)
            measure(r);
        bool fits = r.argsize == SIZE_MAX || i + r.closing_len <= r.argsize;
        if (fits && std::memcmp(r.arg + i, r.closing, r.closing_len) == 0) {
            if (r.omit_outer)
                return false;
            closing_here = true;
        }
    }

    switch (c) {
    case '\0':
        if (r.backslash_escapes) {
            if (r.omit_outer)
                return false;
            store(r, '\\');
            // Keep a following digit from being read as part of the escape.
            if (i + 1 < r.argsize && r.arg[i + 1] >= '0' && r.arg[i + 1] <= '9') {
                // A NUL before '7' gives \000 and then 7; the short form would read as the single
                // escape \07.
                store(r, '0');
                store(r, '0');
            }
            return store_common(r, '0', false, closing_here);
        }
        // Callers that get back a bare C string set this flag, as a NUL kept in the result would
        // end it early.
        if (r.flags & QF_DROP_NULS)
            return true;
        return store_common(r, c, false, closing_here);

    case '?':
        if (shell_omitting(r))
            return false;
        // The two tests on the following bytes run in order, so in a NUL-terminated input the
        // second byte ahead is read only when the first is '?', not the NUL.
        if (r.style == c_quoting_style && (r.flags & QF_BREAK_TRIGRAPHS)
            && (r.argsize == SIZE_MAX || i + 2 < r.argsize) && r.arg[i + 1] == '?'
            && is_trigraph_end(r.arg[i + 2])) {
            if (r.omit_outer)
                return false;
            store_string(r, "?\"\"?");
            c = r.arg[i + 2];
            i += 2;
        }
        return store_common(r, c, false, closing_here);

    case '\a': return store_escape_letter(r, c, 'a', closing_here);
    case '\b': return store_escape_letter(r, c, 'b', closing_here);
    case '\f': return store_escape_letter(r, c, 'f', closing_here);
    case '\v': return store_escape_letter(r, c, 'v', closing_here);

    case '\n':
    case '\r':
    case '\t':
        if (shell_omitting(r))
            return false;
        return store_escape_letter(r, c, c == '\n' ? 'n' : c == '\r' ? 'r' : 't', closing_here);

    case '\\':
        // While quotes are omitted a backslash alone does not call for them: under c-maybe a\b
        // stays as it is. If a later byte forces the quotes, the new run doubles the backslash.
        if (r.backslash_escapes && r.omit_outer && r.closing_len > 0) {
            store(r, '\\');
            return true;
        }
        if (shell_omitting(r))
            return false;
        return store_escape_letter(r, c, '\\', closing_here);

    case '{':
    case '}': {
        // A brace is a reserved word of the shell only when it is the whole word; inside a longer
        // one it passes.
        bool alone = r.argsize == SIZE_MAX ? r.arg[1] == '\0' : r.argsize == 1;
        if (alone && shell_omitting(r))
            return false;
        return store_common(r, c, false, closing_here);
    }

    case '#':
    case '~':
        // These start a comment or a home directory only at the beginning of a word, so a~b needs
        // no quotes.
        if (i == 0 && shell_omitting(r))
            return false;
        return store_common(r, c, false, closing_here);

    case ' ': case '!': case '"': case '$': case '&': case '(': case ')': case '*':
    case ';': case '<': case '=': case '>': case '[': case '^': case '`': case '|':
        if (shell_omitting(r))
            return false;
        return store_common(r, c, false, closing_here);

    case '\'':
        if (r.style == shell_always_quoting_style) {
            if (r.omit_outer)
                return false;
            // Nothing can be escaped inside single quotes, so they are closed, an escaped quote is
            // written and they are opened again: it's becomes 'it'\''s'. The last of those quotes
            // is the byte itself, stored below.
            store_string(r, "'\\'");
        }
        return store_common(r, c, false, closing_here);

    case '%': case '+': case ',': case '-': case '.': case '/': case ':': case ']': case '_':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
    case '9':
        return store_common(r, c, false, closing_here);

    default:
        // ASCII letters need no look at the locale; control bytes and bytes above 127 do.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return store_common(r, c, false, closing_here);
        return store_character(r, i, closing_here);
    }
}

// Returns the full length of the quoted text without its NUL, whatever fitted: a result of bufsize
// or more means that the buffer holds only the beginning. May change errno, which the callers save
// and put back.
static size_t quotearg_buffer_restyled(char *buf, size_t bufsize, const char *arg, size_t argsize,
                                       quoting_style style, int flags,
                                       const uint32_t *quoted_chars, const char *left_quote,
                                       const char *right_quote)
{
    // The marks, the encoding and what is printable are the locale's.
    use_environment_locale();
    quote_run r{};
    r.buf = buf;
    r.bufsize = bufsize;
    r.arg = arg;
    r.argsize = argsize;
    r.flags = flags;
    r.quoted_chars = quoted_chars;
    r.omit_outer = (flags & QF_OMIT_OUTER_QUOTES) != 0;
    // Must come after the locale is set, since MB_CUR_MAX follows it.
    r.unibyte = MB_CUR_MAX == 1;

    switch (style) {
    case c_maybe_quoting_style:
        // Rewriting the local style matters for the redo below, which passes it on: c-maybe itself
        // would set omit_outer again and give up at the same byte without end.
        style = c_quoting_style;
        r.omit_outer = true;
        [[fallthrough]];
    case c_quoting_style:
        if (!r.omit_outer)
            store(r, '"');
        r.backslash_escapes = true;
        r.closing = "\"";
        break;
    case shell_quoting_style:
        style = shell_always_quoting_style;
        r.omit_outer = true;
        [[fallthrough]];
    case shell_always_quoting_style:
        if (!r.omit_outer)
            store(r, '\'');
        r.closing = "'";
        break;
    // This style has no outer quotes to fall back on, so a request to omit them is cleared;
    // otherwise the first escape would force a pointless second run. The literal style clears it
    // for the same reason.
    case escape_quoting_style:
        r.backslash_escapes = true;
        r.omit_outer = false;
        break;
    case locale_quoting_style:
    case clocale_quoting_style:
        left_quote = gettext_quote(false, style);
        right_quote = gettext_quote(true, style);
        [[fallthrough]];
    case custom_quoting_style:
        if (!left_quote)
            left_quote = "";
        if (!right_quote)
            right_quote = "";
        if (!r.omit_outer)
            store_string(r, left_quote);
        r.backslash_escapes = true;
        r.closing = right_quote;
        break;
    case literal_quoting_style:
        r.omit_outer = false;
        break;
    default:
        std::abort();
    }
    // Set only now, so that the helpers see the rewritten style and need not know c-maybe or
    // shell.
    r.style = style;
    if (r.closing)
        r.closing_len = std::strlen(r.closing);

    bool forced = false;
    for (size_t i = 0; !at_end(r, i); i++)
        if (!quote_byte(r, i)) {
            forced = true;
            break;
        }
    // Empty text written bare would vanish from a shell command line, so it becomes ''.
    if (!forced && r.len == 0 && shell_omitting(r))
        forced = true;
    // This happens at most once: the new run has omit_outer false, and each path that gives up
    // needs it true. It writes the buffer again from its start.
    if (forced)
        // The outer quotes protect every byte of the set, so it is dropped.
        return quotearg_buffer_restyled(buf, bufsize, arg, argsize, style,
                                        flags & ~QF_OMIT_OUTER_QUOTES, nullptr, left_quote,
                                        right_quote);

    if (!r.omit_outer && r.closing)
        store_string(r, r.closing);
    // The terminator is written only if there is room, and is not counted: text of exactly bufsize
    // bytes fills the buffer and has no NUL.
    if (r.len < r.bufsize)
        r.buf[r.len] = '\0';
    return r.len;
}

// ARGSIZE may be SIZE_MAX for a NUL-terminated ARG, and a null O means the shared defaults. Keeps
// errno, so it can be called between a failure and its report.
size_t quotearg_buffer(char *buf, size_t bufsize, const char *arg, size_t argsize,
                       const quoting_options *o)
{
    const quoting_options *p = o ? o : &default_quoting_options;
    int saved_errno = errno;
    size_t r = quotearg_buffer_restyled(buf, bufsize, arg, argsize, p->style, p->flags,
                                        p->quoted_chars, p->opening_quote, p->closing_quote);
    errno = saved_errno;
    return r;
}

char *quotearg_alloc(const char *arg, size_t argsize, const quoting_options *o)
{
    return quotearg_alloc_mem(arg, argsize, nullptr, o);
}

// Runs the formatter twice, first into no buffer to learn the size, then into one that fits, so
// both runs need the same flags and an unchanged ARG. The caller owns the result.
char *quotearg_alloc_mem(const char *arg, size_t argsize, size_t *size, const quoting_options *o)
{
    const quoting_options *p = o ? o : &default_quoting_options;
    int saved_errno = errno;
    // Without a length to hand back, a NUL in the text would cut it short.
    int flags = p->flags | (size ? 0 : QF_DROP_NULS);
    size_t bufsize = quotearg_buffer_restyled(nullptr, 0, arg, argsize, p->style, flags,
                                              p->quoted_chars, p->opening_quote,
                                              p->closing_quote)
                     + 1;
    char *buf = xcharalloc(bufsize);
    quotearg_buffer_restyled(buf, bufsize, arg, argsize, p->style, flags, p->quoted_chars,
                             p->opening_quote, p->closing_quote);
    errno = saved_errno;
    // The reported size leaves out the NUL, though the buffer has one.
    if (size)
        *size = bufsize - 1;
    return buf;
}

// A flat copy: custom quote marks are shared with the source as pointers, and their text must
// outlive both records.
quoting_options *clone_quoting_options(const quoting_options *o)
{
    int saved_errno = errno;
    // sizeof looks only at the type, so a null o is not dereferenced here.
    void *p = xmemdup(o ? o : &default_quoting_options, sizeof *o);
    errno = saved_errno;
    return static_cast<quoting_options *>(p);
}

quoting_style get_quoting_style(const quoting_options *o)
{
    return (o ? o : &default_quoting_options)->style;
}

// A null record means the defaults, which are the process's and not the thread's: a change there
// reaches every later call that uses them.
void set_quoting_style(quoting_options *o, quoting_style s)
{
    (o ? o : &default_quoting_options)->style = s;
}

// Returns whether C was in the set before, so that a caller can put it back. Only the lowest bit
// of ON counts.
int set_char_quoting(quoting_options *o, char c, int on)
{
    // Unsigned, so that bytes above 127 index the set from 128 up and not below its start.
    unsigned char uc = c;
    uint32_t *word = &(o ? o : &default_quoting_options)->quoted_chars[uc / 32];
    int shift = uc % 32;
    int previous = (*word >> shift) & 1;
    *word ^= static_cast<uint32_t>((on & 1) ^ previous) << shift;
    return previous;
}

// Replaces the whole set of flags and returns the old one; to add a flag, the caller has to
// combine it with those.
int set_quoting_flags(quoting_options *o, int flags)
{
    quoting_options *p = o ? o : &default_quoting_options;
    int previous = p->flags;
    p->flags = flags;
    return previous;
}

// Keeps the two pointers, not copies, so the marks must live as long as the record is used. The
// null check comes before any change.
void set_custom_quoting(quoting_options *o, const char *left_quote, const char *right_quote)
{
    quoting_options *p = o ? o : &default_quoting_options;
    if (!left_quote || !right_quote)
        std::abort();
    p->style = custom_quoting_style;
    p->opening_quote = left_quote;
    p->closing_quote = right_quote;
}

quoting_options quoting_options_from_style(quoting_style style)
{
    // The custom style needs marks, which a style alone cannot give; set_custom_quoting is the way
    // to it.
    if (style == custom_quoting_style)
        std::abort();
    quoting_options o{};
    o.style = style;
    return o;
}

namespace {

// Size 0 with a null buffer is a slot not used yet; its first text allocates the buffer.
struct quoting_slot {
    size_t size;
    char *buffer;
};

// The slots of one thread.  Slot 0 starts in the thread's own storage, so
// that quoting a short name for a message allocates nothing.
struct quoting_slots {
    char slot0[256];
    // Points into the struct itself, as slotvec does, so a quoting_slots must not be copied or
    // moved.
    quoting_slot slotvec0[1] = {{sizeof slot0, slot0}};
    quoting_slot *slotvec = slotvec0;
    unsigned int nslots = 1;

    // Returns the slots to their starting state, so the thread can go on quoting afterwards. The
    // buffers go before the array that points to them.
    void free_all()
    {
        for (unsigned int i = 1; i < nslots; i++)
            std::free(slotvec[i].buffer);
        // Once the array has moved to the heap, slotvec0[0] can still hold an old buffer's
        // address, so it is set back to slot0 here.
        if (slotvec[0].buffer != slot0) {
            std::free(slotvec[0].buffer);
            slotvec0[0].size = sizeof slot0;
            slotvec0[0].buffer = slot0;
        }
        if (slotvec != slotvec0) {
            std::free(slotvec);
            slotvec = slotvec0;
        }
        nslots = 1;
    }
};

// Each thread quotes into its own slots: a placement running beside
// another never overwrites the names of the other's message.
thread_local quoting_slots own_slots;

// What a thread's slots grew into is freed when the thread ends.  The
// slots themselves need no destructor, and stay usable after it: the main
// thread's run it before the exit handlers, which may still quote.
struct slots_reaper {
    ~slots_reaper() { own_slots.free_all(); }
};
thread_local slots_reaper reaper;

}  // namespace

// Frees the calling thread's slots only. Texts it got from them earlier must no longer be used.
void quotearg_free()
{
    own_slots.free_all();
}

// The result belongs to slot N of the calling thread: the caller must not free it, and it lasts
// until the next call for that slot or quotearg_free. Two names in one message need different
// slots. ARG must not be the text of slot N itself, which is overwritten while ARG is read.
char *quotearg_n_options(int n, const char *arg, size_t argsize, const quoting_options *options)
{
    int saved_errno = errno;
    if (n < 0)
        std::abort();

    (void) &reaper;  // its first use in a thread has it freed when the thread ends
    quoting_slots &slots = own_slots;
    quoting_slot *&slotvec = slots.slotvec;
    quoting_slot *slotvec0 = slots.slotvec0;
    unsigned int &nslots = slots.nslots;
    char *slot0 = slots.slot0;
    size_t want = static_cast<size_t>(n) + 1;
    if (nslots < want) {
        // The first array is part of the thread's storage and cannot be reallocated, so a new one
        // is made and its single entry copied. Only the entries move, not the buffers, so texts
        // already handed out from other slots stay valid.
        bool preallocated = slotvec == slotvec0;
        auto *v = static_cast<quoting_slot *>(
            xnrealloc(preallocated ? nullptr : slotvec, want, sizeof *slotvec));
        if (preallocated)
            v[0] = slotvec0[0];
        // New entries must start out empty: going from 1 slot to 3 clears entries 1 and 2.
        std::memset(v + nslots, 0, (want - nslots) * sizeof *v);
        slotvec = v;
        nslots = static_cast<unsigned int>(want);
    }

    quoting_slot &slot = slotvec[n];
    int flags = options->flags | QF_DROP_NULS;
    // The first run doubles as the measurement: text that fits is finished here, and no second run
    // is made.
    size_t len = quotearg_buffer_restyled(slot.buffer, slot.size, arg, argsize, options->style,
                                          flags, options->quoted_chars, options->opening_quote,
                                          options->closing_quote);
    // The NUL needs a byte as well: a slot of 256 holds 255 bytes of text, and 256 bytes make it
    // grow to 257.
    if (len >= slot.size) {
        slot.size = len + 1;
        // The old text need not be kept, as the second run writes everything anew. slot0 did not
        // come from the heap and must not be freed.
        if (slot.buffer != slot0)
            std::free(slot.buffer);
        slot.buffer = xcharalloc(slot.size);
        quotearg_buffer_restyled(slot.buffer, slot.size, arg, argsize, options->style, flags,
                                 options->quoted_chars, options->opening_quote,
                                 options->closing_quote);
    }
    errno = saved_errno;
    return slot.buffer;
}

char *quotearg_n(int n, const char *arg)
{
    // SIZE_MAX marks ARG as NUL-terminated, here and in the calls below.
    return quotearg_n_options(n, arg, SIZE_MAX, &default_quoting_options);
}

char *quotearg_n_mem(int n, const char *arg, size_t argsize)
{
    return quotearg_n_options(n, arg, argsize, &default_quoting_options);
}

// Uses slot 0, as do all the functions below without a slot number: the next such call in this
// thread overwrites the result.
char *quotearg(const char *arg)
{
    return quotearg_n(0, arg);
}

char *quotearg_mem(const char *arg, size_t argsize)
{
    return quotearg_n_mem(0, arg, argsize);
}

char *quotearg_n_style(int n, quoting_style s, const char *arg)
{
    // A record on the stack is enough, since it is read only during the call.
    quoting_options o = quoting_options_from_style(s);
    return quotearg_n_options(n, arg, SIZE_MAX, &o);
}

char *quotearg_n_style_mem(int n, quoting_style s, const char *arg, size_t argsize)
{
    quoting_options o = quoting_options_from_style(s);
    return quotearg_n_options(n, arg, argsize, &o);
}

char *quotearg_style(quoting_style s, const char *arg)
{
    return quotearg_n_style(0, s, arg);
}

char *quotearg_style_mem(quoting_style s, const char *arg, size_t argsize)
{
    return quotearg_n_style_mem(0, s, arg, argsize);
}

char *quotearg_char_mem(const char *arg, size_t argsize, char ch)
{
    // Works on a copy, so that the added byte does not stay in the shared defaults.
    quoting_options o = default_quoting_options;
    set_char_quoting(&o, ch, 1);
    return quotearg_n_options(0, arg, argsize, &o);
}

char *quotearg_char(const char *arg, char ch)
{
    return quotearg_char_mem(arg, SIZE_MAX, ch);
}

char *quotearg_colon(const char *arg)
{
    return quotearg_char(arg, ':');
}

char *quotearg_colon_mem(const char *arg, size_t argsize)
{
    return quotearg_char_mem(arg, argsize, ':');
}

// The marks need to last only for the call, as the result holds their text.
char *quotearg_n_custom_mem(int n, const char *left_quote, const char *right_quote,
                            const char *arg, size_t argsize)
{
    quoting_options o = default_quoting_options;
    set_custom_quoting(&o, left_quote, right_quote);
    return quotearg_n_options(n, arg, argsize, &o);
}

char *quotearg_n_custom(int n, const char *left_quote, const char *right_quote, const char *arg)
{
    return quotearg_n_custom_mem(n, left_quote, right_quote, arg, SIZE_MAX);
}

char *quotearg_custom(const char *left_quote, const char *right_quote, const char *arg)
{
    return quotearg_n_custom(0, left_quote, right_quote, arg);
}

char *quotearg_custom_mem(const char *left_quote, const char *right_quote, const char *arg,
                          size_t argsize)
{
    return quotearg_n_custom_mem(0, left_quote, right_quote, arg, argsize);
}

// Draws on the same slots as the quotearg functions, so a message that mixes both must give each
// name its own number.
const char *quote_n_mem(int n, const char *arg, size_t argsize)
{
    return quotearg_n_options(n, arg, argsize, &quote_quoting_options);
}

const char *quote_mem(const char *arg, size_t argsize)
{
    return quote_n_mem(0, arg, argsize);
}

const char *quote_n(int n, const char *arg)
{
    return quote_n_mem(n, arg, SIZE_MAX);
}

// Two calls in one message would show the same name twice; use quote_n with 0 and 1 there.
const char *quote(const char *arg)
{
    return quote_n(0, arg);
}

}  // namespace fieldkit
