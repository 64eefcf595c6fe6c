// Where the program's reports and messages go: straight to standard output
// and standard error, or, in a thread that places one operand while others
// place theirs, into a record of that operand kept in the order printed.
// The run writes each record when the operand's turn comes, so both streams
// get, byte for byte and piece for piece, what one operand after another
// would have given them.
#pragma once

#include <string>

namespace fieldkit {

// While it lives, what the calling thread prints through out_printf and
// error() is appended to *RECORD instead of being written.
struct collect_output {
    explicit collect_output(std::string *record);
    ~collect_output();
    collect_output(const collect_output &) = delete;
    collect_output &operator=(const collect_output &) = delete;

private:
    std::string *previous_;
};

// Whether the calling thread collects what it prints.
bool collecting_output();

// printf to standard output, or into the calling thread's record.
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes TEXT, a whole message line, to standard error after flushing
// standard output (as error() does), or into the calling thread's record.
void out_message(const std::string &text);

// Appends N bytes of DATA to the calling thread's record, as printed on
// STREAM (1 standard output, 2 standard error); only while it collects.
void out_collect(int stream, const char *data, size_t n);

// Writes RECORD to the streams, each piece to its own in the order it was
// printed, standard output flushed before each message on standard error.
void write_record(const std::string &record);

}  // namespace fieldkit
