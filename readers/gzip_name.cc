/*
 * Yields the file name stored in each gzip member header. The header at offset 0 must match the
 * magic, the deflate method and clear reserved flags. A member's length is never read, so the next
 * member is found by scanning forward for a header that gzip_named_header accepts. read_name then
 * collects the name after the fixed header and any extra field, up to its NUL.
 */
#include "readers/gzip_name.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t header_fixed = 10;
constexpr unsigned char flag_extra = 4;
constexpr unsigned char flag_name = 8;
constexpr unsigned char flags_reserved = 0xe0;
constexpr unsigned char os_unknown = 255;
constexpr unsigned char os_last_known = 13;

bool is_header(const unsigned char* p)
{
  // Magic 1f 8b, method 8, and none of the three high flag bits set.
  return p[0] == 0x1f && p[1] == 0x8b && p[2] == 8 && (p[3] & flags_reserved) == 0;
}

// The name after the header at at, up to its NUL; 1 when it ended inside the
// file, 0 when the file ended first (then not yielded).
int read_name(dir_window* w, std::uint64_t at, long_name* name)
{
  const unsigned char* p = nullptr;
  int got = dir_window_get(w, at, header_fixed, &p);
  if (got != 1) return got;
  const unsigned char flags = p[3];
  std::uint64_t name_at = at + header_fixed;
  if ((flags & flag_extra) != 0) {
    got = dir_window_get(w, name_at, 2, &p);
    if (got != 1) return got;
    // The name follows the extra field, whose 16-bit little-endian length comes right after the
    // fixed header; with an extra length of 6, the name starts at at+18.
    name_at += 2 + dir_le16(p);
  }
  long_name_clear(name);
  // The name is taken a window at a time, so it may be longer than one window; if the file ends
  // before a NUL, the result is 0 and the name is dropped.
  while (name_at < w->file.size) {
    const std::uint64_t left = w->file.size - name_at;
    const std::size_t piece = left < dir_window_bytes ? static_cast<std::size_t>(left) : dir_window_bytes;
    got = dir_window_get(w, name_at, piece, &p);
    if (got != 1) return got;
    const void* nul = std::memchr(p, 0, piece);
    const std::size_t used =
        nul == nullptr ? piece : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
    long_name_add(name, std::string_view(reinterpret_cast<const char*>(p), used));
    if (nul != nullptr) return 1;
    name_at += piece;
  }
  return 0;
}

} // namespace

bool gzip_named_header(const unsigned char* p)
{
  return is_header(p) && (p[3] & flag_name) != 0 && (p[8] == 0 || p[8] == 2 || p[8] == 4) &&
         (p[9] <= os_last_known || p[9] == os_unknown);
}

int gzip_name_read(const dir_file& file, const member_sink& sink)
{
  dir_window w;
  dir_window_start(&w, file);
  long_name name;
  const unsigned char* p = nullptr;
  int got = dir_window_get(&w, 0, header_fixed, &p);
  if (got != 1) return got;
  if (!is_header(p)) return 0;
  std::size_t members = 0;
  std::uint64_t at = 0;
  bool first = true;
  // Only yielded members count toward this bound.
  while (members < gzip_members_max) {
    got = dir_window_get(&w, at, header_fixed, &p);
    if (got != 1) return got;
    // The first header is already known to be gzip, so it needs only the name flag; later hits
    // must match the stricter header test.
    if (first ? (p[3] & flag_name) != 0 : gzip_named_header(p)) {
      got = read_name(&w, at, &name);
      if (got == -1) return -1;
      if (got == 1) {
        ++members;
        const int stop = sink.yield(sink.context, {member_view::gzip_name, false, 0, 0, false, false}, name);
        if (stop != 0) return stop;
      }
    }
    first = false;
    // The next member's signature, a page at a time.
    std::uint64_t from = at + 1;
    bool found = false;
    while (!found && file.size - from >= header_fixed) {
      const std::uint64_t left = file.size - from;
      const std::size_t piece = left < dir_window_bytes ? static_cast<std::size_t>(left) : dir_window_bytes;
      got = dir_window_get(&w, from, piece, &p);
      if (got != 1) return got;
      for (std::size_t i = 0; i + header_fixed <= piece; ++i) {
        const void* hit = std::memchr(p + i, 0x1f, piece - header_fixed + 1 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
        if (gzip_named_header(p + i)) {
          at = from + i;
          found = true;
          break;
        }
      }
      // Each piece tests starts up to piece-10, and the next piece starts 9 bytes before this one
      // ends, so a header that straddles two pieces is still seen whole.
      if (!found) from += piece - header_fixed + 1;
    }
    if (!found) return 0;
  }
  return 0;
}
