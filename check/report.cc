/*
 * Collects output for one descriptor in a fixed area and writes it out whenever the area fills or
 * report_flush is called. report_put is the only way into the area, so report_str, report_shown
 * and report_json_string all share its buffering. After the first failed write, the failed flag
 * turns every later put and flush into a no-op. The JSON writer uses utf8_sequence_length to pass
 * valid UTF-8 through unchanged and to replace each other byte.
 */
#include "check/report.h"

#include "common/sys.h"

#include <cstdio>
#include <cstring>

void report_start(report_out* o, int fd)
{
  o->fd = fd;
  o->failed = false;
  o->used = 0;
}

int report_flush(report_out* o)
{
  if (o->failed) return -1;
  // An empty area makes no write. On failure, used is left as it was, but the failed flag stops
  // any retry.
  if (o->used > 0 && write_all(o->fd, o->area.data(), o->used) == -1) {
    o->failed = true;
    return -1;
  }
  o->used = 0;
  return 0;
}

void report_put(report_out* o, const char* bytes, std::size_t n)
{
  while (n > 0 && !o->failed) {
    // The area is flushed only once it is full. For example, 40000 bytes go out as two 16384-byte
    // writes, with 7232 bytes left buffered for later.
    if (o->used == o->area.size() && report_flush(o) == -1) return;
    const std::size_t room = o->area.size() - o->used;
    const std::size_t k = n < room ? n : room;
    std::memcpy(o->area.data() + o->used, bytes, k);
    o->used += k;
    bytes += k;
    n -= k;
  }
}

void report_str(report_out* o, const char* s) { report_put(o, s, std::strlen(s)); }

void report_shown(report_out* o, const char* s, std::size_t n)
{
  for (std::size_t i = 0; i < n; ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    const char c = u < 0x20 || u == 0x7f ? '?' : s[i];
    report_put(o, &c, 1);
  }
}

std::size_t utf8_sequence_length(const unsigned char* s, std::size_t n)
{
  if (n == 0) return 0;
  const unsigned char b = s[0];
  if (b < 0x80) return 1;
  std::size_t len;
  // The second byte's range is narrowed by the lead byte: 0xe0 needs 0xa0 or more (no overlong
  // forms), 0xed allows at most 0x9f (no surrogates), and 0xf4 allows at most 0x8f (nothing above
  // U+10FFFF).
  unsigned char lo = 0x80, hi = 0xbf; // the second byte's range
  if (b >= 0xc2 && b <= 0xdf) len = 2;
  else if (b == 0xe0) len = 3, lo = 0xa0;
  else if (b == 0xed) len = 3, hi = 0x9f;
  else if (b >= 0xe1 && b <= 0xef) len = 3;
  else if (b == 0xf0) len = 4, lo = 0x90;
  else if (b >= 0xf1 && b <= 0xf3) len = 4;
  else if (b == 0xf4) len = 4, hi = 0x8f;
  else return 0;
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;
  return len;
}

void report_json_string(report_out* o, const char* s, std::size_t n)
{
  report_put(o, "\"", 1);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = u[i];
    if (b == '"' || b == '\\') {
      const char esc[2] = {'\\', static_cast<char>(b)};
      report_put(o, esc, 2);
      ++i;
    } else if (b < 0x20 || b == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      report_put(o, esc, 6);
      ++i;
    } else {
      const std::size_t len = utf8_sequence_length(u + i, n - i);
      if (len == 0) {
        // Only one byte is consumed here, so each byte of a bad or cut sequence gets its own
        // U+FFFD. A trailing "\xe2\x82" gives two.
        report_put(o, "\\ufffd", 6);
        ++i;
      } else {
        report_put(o, s + i, len);
        i += len;
      }
    }
  }
  report_put(o, "\"", 1);
}
