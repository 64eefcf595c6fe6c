/*
 * Sends reports and messages straight to the standard streams or, while a collect_output lives in
 * the calling thread, into that thread's record. The printing functions consult one thread-local
 * pointer, which collect_output sets and puts back, so collecting in one thread leaves the others
 * writing directly. Recorded text is framed with its stream and length, and write_record later
 * walks the frames, replaying messages through the same flush-then-write path that direct ones
 * take.
 */
#include "output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fieldkit {

namespace {

// Null while the thread writes directly. The record is not owned and must outlive the
// collect_output that set it.
thread_local std::string *record_of_thread = nullptr;

// A record is a run of pieces: a tag saying the stream ('1' standard output,
// '2' standard error), the length in bytes as decimal digits and a colon,
// then the bytes.
void append_piece(std::string *record, char stream, const char *text, size_t n)
{
    record->push_back(stream);
    record->append(std::to_string(n));
    record->push_back(':');
    record->append(text, n);
}

void flush_stdout()
{
    // Descriptor 1 may be closed; then there is nothing to flush into.
    if (fcntl(STDOUT_FILENO, F_GETFL) >= 0)
        fflush(stdout);
}

void write_message(const char *text, size_t n)
{
    flush_stdout();
    fwrite(text, 1, n, stderr);
    fflush(stderr);
}

}  // namespace

collect_output::collect_output(std::string *record) : previous_(record_of_thread)
{
    record_of_thread = record;
}

collect_output::~collect_output()
{
    // Putting the previous record back lets collectors nest; they must end in reverse order, in
    // the thread that made them.
    record_of_thread = previous_;
}

bool collecting_output()
{
    return record_of_thread != nullptr;
}

void out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (!record_of_thread) {
        vprintf(format, args);
        va_end(args);
        return;
    }
    char small[256];
    // The first vsnprintf uses up args, so the second pass, for texts of 256 bytes or more, needs
    // its own copy.
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        append_piece(record_of_thread, '1', small, static_cast<size_t>(n));
    } else if (n >= 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), format, again);
        append_piece(record_of_thread, '1', text.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

void out_collect(int stream, const char *data, size_t n)
{
    if (record_of_thread && n > 0)
        append_piece(record_of_thread, stream == 2 ? '2' : '1', data, n);
}

void out_message(const std::string &text)
{
    if (record_of_thread)
        append_piece(record_of_thread, '2', text.data(), text.size());
    else
        write_message(text.data(), text.size());
}

void write_record(const std::string &record)
{
    size_t i = 0;
    while (i < record.size()) {
        // The tag comes off before the length is parsed, as both are digits: "15:hello" is stream
        // 1 and 5 bytes, and i ends at 8.
        char stream = record[i++];
        char *colon_at = nullptr;
        size_t n = std::strtoul(record.data() + i, &colon_at, 10);
        size_t colon = static_cast<size_t>(colon_at - record.data());
        const char *text = record.data() + colon + 1;
        if (stream == '1')
            fwrite(text, 1, n, stdout);
        else
            write_message(text, n);
        i = colon + 1 + n;
    }
}

}  // namespace fieldkit
