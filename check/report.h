// Output of quelmar-check: a fixed buffer on a descriptor, and the two ways
// a text from a message or a file name is written into a line, as text with
// its control bytes shown as '?' and as a JSON string.
#pragma once

#include <array>
#include <cstddef>

constexpr std::size_t report_buffer_bytes = 16384;

struct report_out {
  int fd;
  bool failed; // a write failed: nothing more is written
  std::size_t used;
  std::array<char, report_buffer_bytes> area;
};

void report_start(report_out* o, int fd);
void report_put(report_out* o, const char* bytes, std::size_t n);
void report_str(report_out* o, const char* s);

// Writes what is buffered: 0, or -1 with errno (and failed set).
int report_flush(report_out* o);

// A text as one line's part: control bytes (below 0x20, 0x7f) as '?', so
// that a name holding a line feed cannot forge a line.
void report_shown(report_out* o, const char* s, std::size_t n);

// A text as a JSON string, quotes included: '"', '\\' and control bytes
// escaped, valid UTF-8 as it is, and each byte that is not part of a valid
// UTF-8 sequence (file names are bytes) as U+FFFD, so the output is always
// valid JSON.
void report_json_string(report_out* o, const char* s, std::size_t n);

// Length of the valid UTF-8 sequence at s (at most n bytes), or 0 when the
// byte at s does not begin one: overlong forms, surrogates and code points
// above U+10FFFF are not valid.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t n);
