#include "readers/tar_dir.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t name_field = 100;
constexpr std::size_t size_at = 124;
constexpr std::size_t size_field = 12;
constexpr std::size_t checksum_at = 148;
constexpr std::size_t checksum_field = 8;
constexpr std::size_t type_at = 156;
constexpr std::size_t magic_at = 257;
constexpr std::size_t prefix_at = 345;
constexpr std::size_t prefix_field = 155;
constexpr std::string_view posix_magic("ustar\0", 6); // GNU writes "ustar  \0": no prefix field

// An octal field: leading blanks, digits, then a NUL or blank or its end.
// -1 when it holds anything else.
long long octal_field(const unsigned char* p, std::size_t len)
{
  std::size_t i = 0;
  while (i < len && p[i] == ' ') ++i;
  long long v = 0;
  std::size_t digits = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i, ++digits) v = v * 8 + (p[i] - '0');
  if (digits == 0 || (i < len && p[i] != '\0' && p[i] != ' ')) return -1;
  return v;
}

// The size field, octal or GNU's base-256 (top bit set) for large members;
// UINT64_MAX when it cannot be read, which no file reaches.
std::uint64_t member_size(const unsigned char* h)
{
  if ((h[size_at] & 0x80) != 0) {
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < size_field; ++i) {
      if (v >> 56 != 0) return UINT64_MAX;
      v = v << 8 | h[size_at + i];
    }
    return v;
  }
  const long long v = octal_field(h + size_at, size_field);
  return v < 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

std::size_t field_length(const unsigned char* p, std::size_t len)
{
  const void* nul = std::memchr(p, 0, len);
  return nul == nullptr ? len : static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
}

void add_field(long_name* name, const unsigned char* p, std::size_t len)
{
  long_name_add(name, std::string_view(reinterpret_cast<const char*>(p), field_length(p, len)));
}

// A GNU long name: the data up to its first NUL.
int read_long_name(dir_window* w, std::uint64_t at, std::uint64_t len, long_name* name)
{
  long_name_clear(name);
  while (len > 0) {
    const std::size_t piece = len < dir_window_bytes ? static_cast<std::size_t>(len) : dir_window_bytes;
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, at, piece, &p);
    if (got != 1) return got;
    const std::size_t used = field_length(p, piece);
    long_name_add(name, std::string_view(reinterpret_cast<const char*>(p), used));
    if (used < piece) break;
    at += piece;
    len -= piece;
  }
  return 1;
}

// pax records, "<length> <key>=<value>\n", read a byte at a time: the
// value of the last "path" record is kept, and that of the last
// "GNU.sparse.name", which GNU tar's sparse formats give the member's real
// name in and bsdtar and Python's tarfile show. A record that breaks the
// form ends the reading with what was found.
struct pax_names {
  bool has_path;
  bool has_sparse;
  stored_name path;
  stored_name sparse;
};

constexpr std::string_view path_key("path");
constexpr std::string_view sparse_name_key("GNU.sparse.name");

struct pax_reader {
  enum { length, key, value, broken } state;
  std::uint64_t left;   // bytes of the record still to come, its line feed included
  std::uint64_t digits; // bytes of its length field so far
  std::size_t key_used;
  std::array<char, sparse_name_key.size() + 1> key_bytes;
  stored_name* value_to; // the name the value being read goes to, or none
  pax_names found;
};

// The name a key's value goes to, marked found and emptied; none for a key
// that names nothing.
stored_name* key_target(pax_reader* r)
{
  const std::string_view key(r->key_bytes.data(), r->key_used);
  stored_name* to = nullptr;
  if (key == path_key) {
    r->found.has_path = true;
    to = &r->found.path;
  } else if (key == sparse_name_key) {
    r->found.has_sparse = true;
    to = &r->found.sparse;
  }
  if (to != nullptr) stored_name_clear(to);
  return to;
}

void pax_byte(pax_reader* r, char c)
{
  switch (r->state) {
  case pax_reader::length:
    ++r->digits;
    if (c >= '0' && c <= '9' && r->left < (UINT64_MAX - 9) / 10) {
      r->left = r->left * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (c == ' ' && r->digits > 1 && r->left > r->digits) {
      r->left -= r->digits;
      r->state = pax_reader::key;
      r->key_used = 0;
    } else {
      r->state = pax_reader::broken;
    }
    return;
  case pax_reader::key:
    if (--r->left == 0) {
      r->state = pax_reader::broken;
    } else if (c == '=') {
      r->value_to = key_target(r);
      r->state = pax_reader::value;
    } else if (r->key_used < r->key_bytes.size()) {
      r->key_bytes[r->key_used++] = c; // a longer key is none of ours and stays at the cap
    }
    return;
  case pax_reader::value:
    if (--r->left == 0) {
      r->state = c == '\n' ? pax_reader::length : pax_reader::broken;
      r->digits = 0;
      r->value_to = nullptr;
      return;
    }
    if (r->value_to != nullptr) stored_name_add(r->value_to, c);
    return;
  case pax_reader::broken: return;
  }
}

int read_pax(dir_window* w, std::uint64_t at, std::uint64_t len, pax_reader* r)
{
  r->state = pax_reader::length;
  r->left = 0;
  r->digits = 0;
  r->value_to = nullptr;
  r->found.has_path = false;
  r->found.has_sparse = false;
  while (len > 0 && r->state != pax_reader::broken) {
    const std::size_t piece = len < dir_window_bytes ? static_cast<std::size_t>(len) : dir_window_bytes;
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, at, piece, &p);
    if (got != 1) return got;
    for (std::size_t i = 0; i < piece; ++i) pax_byte(r, static_cast<char>(p[i]));
    at += piece;
    len -= piece;
  }
  return 1;
}

// Names a pax header gave, kept for the member it comes before.
void pax_keep(const pax_names& found, pax_names* pending)
{
  if (found.has_path) pending->path = found.path;
  if (found.has_sparse) pending->sparse = found.sparse;
  pending->has_path = pending->has_path || found.has_path;
  pending->has_sparse = pending->has_sparse || found.has_sparse;
}

// The names of a pax header, for the member m: the sink's value.
int yield_pax(const member_sink& sink, dir_member m, const pax_names& names)
{
  int stop = 0;
  if (names.has_path) {
    m.view = member_view::tar_pax_path;
    stop = stored_name_yield(sink, m, names.path);
  }
  if (stop == 0 && names.has_sparse) {
    m.view = member_view::tar_sparse_name;
    stop = stored_name_yield(sink, m, names.sparse);
  }
  return stop;
}

} // namespace

bool tar_header_valid(const unsigned char* block)
{
  const long long stated = octal_field(block + checksum_at, checksum_field);
  if (stated < 0) return false;
  long long unsigned_sum = 0;
  long long signed_sum = 0;
  bool zero = true;
  for (std::size_t i = 0; i < tar_block; ++i) {
    const bool in_field = i >= checksum_at && i < checksum_at + checksum_field;
    const unsigned char c = in_field ? ' ' : block[i];
    if (!in_field && c != 0) zero = false;
    unsigned_sum += c;
    signed_sum += static_cast<signed char>(c);
  }
  return !zero && (stated == unsigned_sum || stated == signed_sum);
}

int tar_dir_read(const dir_file& file, const member_sink& sink)
{
  dir_window w;
  dir_window_start(&w, file);
  long_name name;
  long_name long_pending;
  bool has_long = false;
  // On the stack: a tar stored in a tar is read while this one is.
  pax_reader pax;
  pax_names pax_pending;
  pax_pending.has_path = pax_pending.has_sparse = false;
  const dir_member unstored{member_view::tar_pax_path, false, 0, 0, false, false};
  std::uint64_t at = 0;
  for (std::size_t entries = 0; entries < tar_entries_max; ++entries) {
    const unsigned char* h = nullptr;
    int got = dir_window_get(&w, at, tar_block, &h);
    if (got == -1) return -1;
    if (got == 0 || !tar_header_valid(h)) break;
    const std::uint64_t size = member_size(h);
    const std::uint64_t data_at = at + tar_block;
    if (size > file.size - data_at) break;
    const std::uint64_t next = data_at + (size + tar_block - 1) / tar_block * tar_block;
    const char type = static_cast<char>(h[type_at]);
    if (type == 'L') {
      got = read_long_name(&w, data_at, size, &long_pending);
      if (got != 1) return got == -1 ? -1 : 0;
      has_long = true;
    } else if (type == 'x' || type == 'X' || type == 'g') {
      // Solaris' 'X' is read as 'x' by bsdtar and Python's tarfile alike.
      got = read_pax(&w, data_at, size, &pax);
      if (got != 1) return got == -1 ? -1 : 0;
      if (type != 'g') {
        pax_keep(pax.found, &pax_pending);
      } else {
        const int stop = yield_pax(sink, unstored, pax.found);
        if (stop != 0) return stop;
      }
    } else if (type != 'K') {
      long_name_clear(&name);
      if (std::memcmp(h + magic_at, posix_magic.data(), posix_magic.size()) == 0 && h[prefix_at] != 0) {
        add_field(&name, h + prefix_at, prefix_field);
        long_name_add(&name, '/');
      }
      add_field(&name, h, name_field);
      const bool regular = type == '0' || type == '\0' || type == '7';
      dir_member m{member_view::tar_header, regular, regular ? data_at : 0, regular ? size : 0, false, false};
      int stop = sink.yield(sink.context, m, name);
      m.view = member_view::tar_long_name;
      if (stop == 0 && has_long) stop = sink.yield(sink.context, m, long_pending);
      if (stop == 0) stop = yield_pax(sink, m, pax_pending);
      if (stop != 0) return stop;
      has_long = pax_pending.has_path = pax_pending.has_sparse = false;
    }
    at = next;
  }
  // Names announced for a header that never came are shown by no reader,
  // yet say what the sender meant.
  int stop = 0;
  if (has_long) {
    dir_member m = unstored;
    m.view = member_view::tar_long_name;
    stop = sink.yield(sink.context, m, long_pending);
  }
  return stop == 0 ? yield_pax(sink, unstored, pax_pending) : stop;
}
