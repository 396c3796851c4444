#include "readers/zip_dir.h"

#include <cstring>

namespace {

constexpr std::uint32_t local_magic = 0x04034b50;   // "PK\3\4"
constexpr std::uint32_t central_magic = 0x02014b50; // "PK\1\2"
constexpr std::uint32_t end_magic = 0x06054b50;     // "PK\5\6"
constexpr std::uint32_t end64_locator_magic = 0x07064b50;
constexpr std::uint32_t end64_magic = 0x06064b50;
constexpr std::size_t local_fixed = 30;
constexpr std::size_t central_fixed = 46;
constexpr std::size_t end_fixed = 22;
constexpr std::size_t end64_locator_fixed = 20;
constexpr std::size_t end64_fixed = 56;
constexpr std::uint32_t zip64_extra = 0x0001;
constexpr std::uint32_t unicode_path_extra = 0x7075;
constexpr std::size_t unicode_path_fixed = 5;        // version, CRC of the header's name
constexpr std::uint32_t size_unknown_flag = 1u << 3; // sizes in a descriptor after the data
// Traditional (or AES) and strong encryption: the data is ciphertext, the
// name in the header is not.
constexpr std::uint32_t encrypted_flags = 1u << 0 | 1u << 6;
constexpr std::uint32_t in_zip64 = 0xffffffff;

// What the extra field of a header says: the Unicode Path's place, and the
// zip64 values that replace the header's saturated ones.
struct extra_info {
  std::uint64_t unicode_at;
  std::uint64_t unicode_len;
  bool has_unicode;
  std::uint64_t size;     // compressed size
  std::uint64_t local_at; // central directory only
};

// Reads the extra field [at, at + len). want_* say which header fields were
// saturated, in the order zip64 stores their values. A field that runs past
// the extra's end ends the reading; what was found stands.
int read_extra(dir_window* w, std::uint64_t at, std::uint64_t len, bool want_usize, bool want_csize, bool want_offset,
               extra_info* info)
{
  info->has_unicode = false;
  const std::uint64_t end = at + len;
  while (end - at >= 4) {
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, at, 4, &p);
    if (got != 1) return got == -1 ? -1 : 0;
    const std::uint32_t id = dir_le16(p);
    const std::uint32_t size = dir_le16(p + 2);
    const std::uint64_t data = at + 4;
    if (size > end - data) return 0;
    if (id == unicode_path_extra && size >= unicode_path_fixed) {
      info->has_unicode = true;
      info->unicode_at = data + unicode_path_fixed;
      info->unicode_len = size - unicode_path_fixed;
    } else if (id == zip64_extra) {
      std::uint64_t field = data;
      const std::uint64_t field_end = data + size;
      const bool wanted[] = {want_usize, want_csize, want_offset};
      std::uint64_t* targets[] = {nullptr, &info->size, &info->local_at};
      for (int k = 0; k < 3; ++k) {
        if (!wanted[k]) continue;
        if (field_end - field < 8) break;
        const unsigned char* v = nullptr;
        const int g = dir_window_get(w, field, 8, &v);
        if (g != 1) return g == -1 ? -1 : 0;
        if (targets[k] != nullptr) *targets[k] = dir_le64(v);
        field += 8;
      }
    }
    at = data + size;
  }
  return 0;
}

// Yields one name: 1 read whole (the sink said go on), 0 cut by the file's
// end (nothing yielded), -1, or the sink's stop value in *stop.
int yield_range(dir_window* w, const member_sink& sink, const dir_member& m, std::uint64_t at, std::uint64_t len,
                int* stop)
{
  stored_name name;
  stored_name_clear(&name);
  const int got = dir_name_add(w, at, len, &name);
  if (got != 1) return got;
  *stop = stored_name_yield(sink, m, name);
  return 1;
}

// An entry's name, then its Unicode Path when it has one: as yield_range,
// for the name.
int yield_names(dir_window* w, const member_sink& sink, const dir_member& m, std::uint64_t name_at,
                std::uint64_t name_len, const extra_info& info, int* stop)
{
  const int got = yield_range(w, sink, m, name_at, name_len, stop);
  if (got != 1 || *stop != 0 || !info.has_unicode) return got;
  const dir_member u{member_view::zip_unicode_path, m.stored, m.data_at, m.data_size, m.encrypted, false};
  return yield_range(w, sink, u, info.unicode_at, info.unicode_len, stop) == -1 ? -1 : 1;
}

// The first local header signature at or after from, or size.
int find_local(dir_window* w, std::uint64_t from, std::uint64_t size, std::uint64_t* found)
{
  while (from < size && size - from >= 4) {
    const std::uint64_t left = size - from;
    const std::size_t piece = left < dir_window_bytes ? static_cast<std::size_t>(left) : dir_window_bytes;
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, from, piece, &p);
    if (got == -1) return -1;
    if (got == 0) break;
    for (std::size_t i = 0; i + 4 <= piece; ++i) {
      const void* hit = std::memchr(p + i, 'P', piece - 3 - i);
      if (hit == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
      if (dir_le32(p + i) == local_magic) {
        *found = from + i;
        return 0;
      }
    }
    from += piece - 3;
  }
  *found = size;
  return 0;
}

// The local headers front to back, as a streaming extractor meets them: a
// header's sizes lead to the next one; where they are unknown (a data
// descriptor follows the data) or lead nowhere, the next signature is looked
// for, which also walks past a damaged entry. Positions only grow, so the
// file is read at most once. The central directory ends the walk: where the
// end record found it (the search never reads its names as headers), else
// where a header's sizes lead to it.
int read_local(dir_window* w, const member_sink& sink, std::uint64_t end)
{
  std::uint64_t at = 0;
  if (find_local(w, 0, end, &at) == -1) return -1;
  for (std::size_t entries = 0; entries < zip_entries_max && at < end; ++entries) {
    const unsigned char* p = nullptr;
    int got = dir_window_get(w, at, local_fixed, &p);
    if (got == -1) return -1;
    if (got == 0) return 0;
    const std::uint32_t magic = dir_le32(p);
    if (magic == central_magic || magic == end_magic) return 0;
    std::uint64_t next = at + 1;
    if (magic == local_magic) {
      const std::uint32_t flags = dir_le16(p + 6);
      const std::uint32_t method = dir_le16(p + 8);
      const std::uint32_t csize = dir_le32(p + 18);
      const std::uint32_t usize = dir_le32(p + 22);
      const std::uint64_t name_len = dir_le16(p + 26);
      const std::uint64_t extra_len = dir_le16(p + 28);
      const std::uint64_t name_at = at + local_fixed;
      const std::uint64_t extra_at = name_at + name_len;
      const std::uint64_t data_at = extra_at + extra_len;
      extra_info info{};
      info.size = csize;
      if (read_extra(w, extra_at, extra_len, usize == in_zip64, csize == in_zip64, false, &info) == -1) return -1;
      const bool known =
          (flags & size_unknown_flag) == 0 && data_at <= w->file.size && info.size <= w->file.size - data_at;
      const bool encrypted = (flags & encrypted_flags) != 0;
      const bool stored = method == 0 && known && !encrypted;
      const dir_member m{member_view::zip_local, stored,    stored ? data_at : 0,
                         stored ? info.size : 0, encrypted, false};
      int stop = 0;
      got = yield_names(w, sink, m, name_at, name_len, info, &stop);
      if (got == -1) return -1;
      if (stop != 0) return stop;
      if (got == 1) {
        // Sizes that lead to no header are damage: the data is searched.
        next = data_at;
        const unsigned char* q = nullptr;
        const int following = known ? dir_window_get(w, data_at + info.size, 4, &q) : 0;
        if (following == -1) return -1;
        if (following == 1 && (dir_le32(q) == local_magic || dir_le32(q) == central_magic)) {
          at = data_at + info.size;
          continue;
        }
      } else {
        next = at + 4;
      }
    }
    if (find_local(w, next, end, &at) == -1) return -1;
  }
  return 0;
}

// Where the central directory starts and what it is offset by: the end
// record's offsets count from the archive's start, which a prefix moves, so
// the directory is taken to end where the end record (or its zip64 twin)
// begins, as zipfile and 7-Zip take it; failing that, the offset as given.
bool central_start(dir_window* w, std::uint64_t end_at, std::uint64_t* start, std::uint64_t* shift)
{
  const unsigned char* p = nullptr;
  if (dir_window_get(w, end_at, end_fixed, &p) != 1) return false;
  std::uint64_t cd_size = dir_le32(p + 12);
  std::uint64_t cd_offset = dir_le32(p + 16);
  std::uint64_t cd_end = end_at;
  if (end_at >= end64_locator_fixed + end64_fixed &&
      dir_window_get(w, end_at - end64_locator_fixed, end64_locator_fixed, &p) == 1 &&
      dir_le32(p) == end64_locator_magic) {
    const std::uint64_t stated = dir_le64(p + 8);
    const std::uint64_t expected = end_at - end64_locator_fixed - end64_fixed;
    for (std::uint64_t at : {expected, stated}) {
      if (dir_window_get(w, at, end64_fixed, &p) == 1 && dir_le32(p) == end64_magic) {
        cd_size = dir_le64(p + 40);
        cd_offset = dir_le64(p + 48);
        cd_end = at;
        break;
      }
    }
  }
  for (int k = 0; k < 2; ++k) {
    std::uint64_t at = cd_offset;
    if (k == 0) {
      if (cd_size > cd_end) continue;
      at = cd_end - cd_size;
    }
    if (dir_window_get(w, at, 4, &p) == 1 && dir_le32(p) == central_magic) {
      *start = at;
      *shift = at >= cd_offset ? at - cd_offset : 0;
      return true;
    }
  }
  return false;
}

// Finds an end record that leads to a central directory: the last one in
// the tail first, as readers that search from the end find it.
int find_central(dir_window* w, std::uint64_t* start, std::uint64_t* shift)
{
  const std::uint64_t size = w->file.size;
  if (size < end_fixed) return 0;
  const std::uint64_t lowest = size > zip_end_search_bytes ? size - zip_end_search_bytes : 0;
  int candidates = 0;
  std::uint64_t end = size - end_fixed + 4; // the signature lies in [lowest, end)
  while (end - lowest >= 4 && candidates < zip_end_candidates_max) {
    const std::uint64_t from = end - lowest > dir_window_bytes ? end - dir_window_bytes : lowest;
    const std::size_t piece = static_cast<std::size_t>(end - from);
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, from, piece, &p);
    if (got != 1) return got;
    std::size_t i = piece - 4 + 1;
    while (i-- > 0) {
      if (p[i] != 'P' || dir_le32(p + i) != end_magic) continue;
      if (++candidates > zip_end_candidates_max) break;
      if (central_start(w, from + i, start, shift)) return 1;
      if (dir_window_get(w, from, piece, &p) == -1) return -1; // the window moved
    }
    if (from == lowest) break;
    end = from + 3;
  }
  return 0;
}

// The central directory's entries, as long as they carry their signature;
// *start is where it begins, or the file's size when there is none.
int read_central(dir_window* w, const member_sink& sink, std::uint64_t* start)
{
  std::uint64_t at = 0;
  std::uint64_t shift = 0;
  *start = w->file.size;
  const int found = find_central(w, &at, &shift);
  if (found != 1) return found;
  *start = at;
  for (std::size_t entries = 0; entries < zip_entries_max; ++entries) {
    const unsigned char* p = nullptr;
    int got = dir_window_get(w, at, central_fixed, &p);
    if (got != 1) return got == -1 ? -1 : 0;
    if (dir_le32(p) != central_magic) return 0;
    const bool encrypted = (dir_le16(p + 8) & encrypted_flags) != 0;
    const std::uint32_t method = dir_le16(p + 10);
    const std::uint32_t csize = dir_le32(p + 20);
    const std::uint32_t usize = dir_le32(p + 24);
    const std::uint64_t name_len = dir_le16(p + 28);
    const std::uint64_t extra_len = dir_le16(p + 30);
    const std::uint64_t comment_len = dir_le16(p + 32);
    const std::uint32_t offset = dir_le32(p + 42);
    const std::uint64_t name_at = at + central_fixed;
    const std::uint64_t extra_at = name_at + name_len;
    extra_info info{};
    info.size = csize;
    info.local_at = offset;
    if (read_extra(w, extra_at, extra_len, usize == in_zip64, csize == in_zip64, offset == in_zip64, &info) == -1)
      return -1;
    // A member stored as it is may itself be a container: its data follows
    // its local header, whose own lengths say where.
    dir_member m{member_view::zip_central, false, 0, 0, encrypted, false};
    const std::uint64_t local = info.local_at + shift;
    if (method == 0 && !encrypted && local >= info.local_at && dir_window_get(w, local, local_fixed, &p) == 1 &&
        dir_le32(p) == local_magic) {
      const std::uint64_t data_at = local + local_fixed + dir_le16(p + 26) + dir_le16(p + 28);
      if (data_at <= w->file.size && info.size <= w->file.size - data_at)
        m = {member_view::zip_central, true, data_at, info.size, false, false};
    }
    int stop = 0;
    got = yield_names(w, sink, m, name_at, name_len, info, &stop);
    if (got != 1 || stop != 0) return got == -1 ? -1 : stop;
    at = extra_at + extra_len + comment_len;
  }
  return 0;
}

} // namespace

int zip_dir_read(const dir_file& file, const member_sink& sink)
{
  dir_window w;
  dir_window_start(&w, file);
  std::uint64_t central_at = 0;
  const int central = read_central(&w, sink, &central_at);
  if (central != 0) return central;
  return read_local(&w, sink, central_at);
}
