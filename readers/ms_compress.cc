#include "readers/ms_compress.h"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t szdd_header_bytes = 14;
constexpr std::size_t szdd_last_at = 9;
constexpr std::size_t kwaj_header_bytes = 14;
constexpr std::size_t kwaj_flags_at = 12;

// KWAJ's optional fields, in the order they follow the header.
constexpr unsigned kwaj_has_length = 0x01;  // 4 bytes
constexpr unsigned kwaj_has_unknown = 0x02; // 2 bytes
constexpr unsigned kwaj_has_data = 0x04;    // 2 bytes of length, then that many
constexpr unsigned kwaj_has_name = 0x08;    // up to 8 bytes and a NUL
constexpr unsigned kwaj_has_ext = 0x10;     // up to 3 bytes and a NUL

// What 7-Zip appends to a name "x.??_" whose SZDD header stores no
// character: the third letter of the extensions it knows, as it spells them.
constexpr std::string_view known_extensions[] = {"bin", "dll", "exe", "kmd", "pdf", "sys"};

// A name of the header, and room for what is built from it.
constexpr std::size_t built_max = attach_name_max + 1 + kwaj_stem_max + 1 + kwaj_ext_max;

struct names_out {
  const member_sink& sink;
  std::array<std::array<char, built_max + 1>, 3> given;
  std::array<std::size_t, 3> given_len;
  std::size_t count;
};

int yield(names_out* out, std::string_view name)
{
  if (name.empty()) return 0;
  for (std::size_t k = 0; k < out->count; ++k)
    if (std::string_view(out->given[k].data(), out->given_len[k]) == name) return 0;
  if (out->count < out->given.size()) {
    std::memcpy(out->given[out->count].data(), name.data(), name.size());
    out->given_len[out->count++] = name.size();
  }
  long_name n;
  long_name_clear(&n);
  long_name_add(&n, name);
  return out->sink.yield(out->sink.context, {member_view::ms_compress_name, false, 0, 0, false, false}, n);
}

// 7-Zip's name for the SZDD file named name that stores last (0: none).
std::size_t sevenzip_name(std::string_view name, unsigned char last, char* out)
{
  if (name.empty()) return 0;
  if (name.back() != '_') {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    std::memcpy(out, name.data(), dot);
    return dot;
  }
  std::size_t len = name.size() - 1;
  std::memcpy(out, name.data(), len);
  if (last >= 0x20 && last < 0x80) {
    out[len++] = static_cast<char>(last);
  } else if (last == 0 && len >= 3 && out[len - 3] == '.') {
    for (std::string_view ext : known_extensions) {
      if (out[len - 2] == ext[0] && out[len - 1] == ext[1]) {
        out[len++] = ext[2];
        break;
      }
    }
  }
  return len;
}

// A NUL-ended field of at most max bytes at at: its length, or -1 when
// it has no NUL in time (or the file ends first), -2 on a failed read.
int kwaj_field(dir_window* w, std::uint64_t at, std::size_t max, char* out)
{
  const unsigned char* p = nullptr;
  for (std::size_t i = 0; i <= max; ++i) {
    const int got = dir_window_get(w, at + i, 1, &p);
    if (got == -1) return -2;
    if (got == 0) return -1;
    if (*p == 0) return static_cast<int>(i);
    if (i == max) return -1;
    out[i] = static_cast<char>(*p);
  }
  return -1;
}

// KWAJ's stored name and extension: stem_len and ext_len -1 when absent.
// 0, or -1 with errno.
int kwaj_names(dir_window* w, unsigned flags, char* stem, int* stem_len, char* ext, int* ext_len)
{
  *stem_len = -1;
  *ext_len = -1;
  std::uint64_t at = kwaj_header_bytes;
  if ((flags & kwaj_has_length) != 0) at += 4;
  if ((flags & kwaj_has_unknown) != 0) at += 2;
  if ((flags & kwaj_has_data) != 0) {
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, at, 2, &p);
    if (got != 1) return got == -1 ? -1 : 0;
    at += 2 + dir_le16(p);
  }
  if ((flags & kwaj_has_name) != 0) {
    const int len = kwaj_field(w, at, kwaj_stem_max, stem);
    if (len == -2) return -1;
    if (len < 0) return 0;
    *stem_len = len;
    at += static_cast<std::uint64_t>(len) + 1;
  }
  if ((flags & kwaj_has_ext) != 0) {
    const int len = kwaj_field(w, at, kwaj_ext_max, ext);
    if (len == -2) return -1;
    if (len >= 0) *ext_len = len;
  }
  return 0;
}

} // namespace

bool ms_compress_starts(const unsigned char* bytes, std::size_t len)
{
  if (len < ms_compress_magic_bytes) return false;
  const std::string_view start(reinterpret_cast<const char*>(bytes), ms_compress_magic_bytes);
  return start == szdd_magic || start == kwaj_magic;
}

int ms_compress_read(const dir_file& file, std::string_view name, const member_sink& sink)
{
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() > attach_name_max) name = name.substr(name.size() - attach_name_max);
  dir_window w;
  dir_window_start(&w, file);
  const unsigned char* p = nullptr;
  const int got = dir_window_get(&w, 0, szdd_header_bytes, &p);
  if (got != 1) return got;
  if (!ms_compress_starts(p, szdd_header_bytes)) return 0;
  const bool szdd = std::string_view(reinterpret_cast<const char*>(p), ms_compress_magic_bytes) == szdd_magic;
  const unsigned char last = szdd ? p[szdd_last_at] : 0;
  const unsigned flags = szdd ? 0 : dir_le16(p + kwaj_flags_at);
  names_out out{sink, {}, {}, 0};
  std::array<char, built_max + 1> built;
  if (!szdd) {
    std::array<char, kwaj_stem_max> stem;
    std::array<char, kwaj_ext_max> ext;
    int stem_len = -1;
    int ext_len = -1;
    if (kwaj_names(&w, flags, stem.data(), &stem_len, ext.data(), &ext_len) == -1) return -1;
    std::size_t len = 0;
    if (stem_len >= 0) {
      std::memcpy(built.data(), stem.data(), static_cast<std::size_t>(stem_len));
      len = static_cast<std::size_t>(stem_len);
    } else if (ext_len > 0) {
      const std::size_t dot = name.rfind('.');
      len = dot == std::string_view::npos ? name.size() : dot;
      std::memcpy(built.data(), name.data(), len);
    }
    if (ext_len > 0) {
      built[len++] = '.';
      std::memcpy(built.data() + len, ext.data(), static_cast<std::size_t>(ext_len));
      len += static_cast<std::size_t>(ext_len);
    }
    const int r = yield(&out, std::string_view(built.data(), len));
    if (r != 0) return r;
  }
  return yield(&out, std::string_view(built.data(), sevenzip_name(name, last, built.data())));
}
