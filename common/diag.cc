/*
 * Formats one diagnostic line into a static buffer, with the parent's pid as an optional prefix.
 * It replaces control bytes in the body and sends the line to descriptor 2 in one write_all. errno
 * comes back as the caller had it, even when nothing is written.
 */
#include "common/diag.h"

#include "common/sys.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

void diag_emit(bool with_prefix, const char* fmt, va_list ap)
{
  const int saved = errno;
  static std::array<char, diag_line_max> line;
  std::size_t len = 0;
  if (with_prefix) {
    int n = snprintf(line.data(), line.size(), "quelmar:[%d]: ", static_cast<int>(getppid()));
    if (n > 0) len = static_cast<std::size_t>(n);
  }
  if (len < line.size()) {
    int n = vsnprintf(line.data() + len, line.size() - len, fmt, ap);
    if (n > 0) len += static_cast<std::size_t>(n);
  }
  // Cut to fit, but a cut line still ends the event.
  if (len >= line.size()) {
    len = line.size() - 1;
    // With the 1024-byte area, len becomes 1023 and byte 1022 becomes the newline; byte 1023 still
    // holds vsnprintf's NUL.
    line[len - 1] = '\n';
  }
  if (len == 0) {
    errno = saved;
    return;
  }
  // The final newline is left out of the replacement, otherwise shown_byte would turn it into '?'.
  const std::size_t body = line[len - 1] == '\n' ? len - 1 : len;
  for (std::size_t i = 0; i < body; ++i) line[i] = shown_byte(line[i]);
  (void)write_all(2, line.data(), len);
  errno = saved;
}

} // namespace

void diag(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  diag_emit(true, fmt, ap);
  va_end(ap);
}

void diag_v(const char* fmt, va_list ap) { diag_emit(true, fmt, ap); }

void diag_bare(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  diag_emit(false, fmt, ap);
  va_end(ap);
}
