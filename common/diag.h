// Diagnostic lines on standard error.
#pragma once

#include <cstdarg>
#include <cstddef>

// Longest diagnostic line, its '\n' included; a longer one is cut, keeping
// the '\n'. Room for a 499-byte address and any of the fixed texts.
constexpr std::size_t diag_line_max = 1024;

// How a byte from a name or address appears in a log line: a control byte
// would split one event into two lines or drive the terminal of whoever
// reads the log, so it shows as '?'.
inline char shown_byte(char c)
{
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f ? '?' : c;
}

// One diagnostic line on descriptor 2, written with one write(2):
// "quelmar:[<parent pid>]: " followed by the formatted text, which ends in
// "\n". Control bytes inside the line are shown as '?', so that one event
// stays one log line whatever a file name or address holds. The caller
// decides the debug level; errno is preserved.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void diag_v(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// As diag, without the "quelmar:[<pid>]: " prefix, for lines that carry
// their own.
void diag_bare(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
