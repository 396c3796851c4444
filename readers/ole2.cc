#include "readers/ole2.h"

#include "common/lowercase.h"

#include <cerrno>
#include <cstring>
#include <string_view>

using namespace std::string_view_literals;

namespace {

constexpr std::string_view magic = "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv;
constexpr std::uint32_t no_sector = 0xffffffffu;
constexpr std::uint32_t header_difat_entries = 109;
constexpr std::uint32_t mini_shift = 6;
constexpr std::uint32_t mini_size = 1u << mini_shift;
constexpr std::uint32_t mini_cutoff = 4096;
constexpr std::size_t entry_bytes = 128;
constexpr int entry_stream = 2, entry_root = 5;
constexpr std::uint32_t end_of_chain = 0xfffffffeu;

// Results of the steps below: ok, or the two ways a reading ends early.
constexpr int ok = 0;
constexpr int failed = -1;
constexpr int damaged = -2;

// What a stream of interest holds.
enum class stream_kind { none, package, wide_name, narrow_name };

struct stream_name {
  std::string_view name;
  stream_kind kind;
};

// Outlook keeps a property in a stream named after its tag: 3707 is an
// attachment's long file name, 3704 its short one; 001F is UTF-16, 001E
// the sender's 8-bit code page.
constexpr stream_name wanted[] = {
    {"\x01Ole10Native"sv, stream_kind::package},          {"__substg1.0_3707001F"sv, stream_kind::wide_name},
    {"__substg1.0_3704001F"sv, stream_kind::wide_name},   {"__substg1.0_3707001E"sv, stream_kind::narrow_name},
    {"__substg1.0_3704001E"sv, stream_kind::narrow_name},
};

bool spend(ole2_reader* r)
{
  if (r->steps_left == 0) return false;
  --r->steps_left;
  return true;
}

// Reads sector n into s unless it is there already; a sector cut short by
// the file's end reads as zeros past it.
int load(ole2_reader* r, ole2_sector* s, std::uint32_t n)
{
  if (s->number == n) return ok;
  if (n >= r->sectors || !spend(r)) return damaged;
  const std::uint64_t at = (static_cast<std::uint64_t>(n) + 1) << r->shift;
  std::size_t got = 0;
  while (got < r->sector_size) {
    const ssize_t k = r->in.read_at(r->in.ctx, s->bytes.data() + got, r->sector_size - got, at + got);
    if (k == -1) {
      s->number = no_sector;
      return failed;
    }
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  std::memset(s->bytes.data() + got, 0, r->sector_size - got);
  s->number = n;
  return ok;
}

std::uint32_t per_sector(const ole2_reader* r) { return r->sector_size / 4; }

// The sector that holds the k-th sector of the FAT, from the header's list
// or the DIFAT chain after it.
int fat_sector(ole2_reader* r, std::uint32_t k, std::uint32_t* out)
{
  if (k < header_difat_entries) {
    *out = le32(r->header.data() + 0x4c + std::size_t{4} * k);
    return *out < r->sectors ? ok : damaged;
  }
  const std::uint32_t per = per_sector(r) - 1; // the last entry links on
  const std::uint32_t index = (k - header_difat_entries) / per;
  if (r->difat.number == no_sector || r->difat_index > index) {
    r->difat_index = 0;
    const int got = load(r, &r->difat, le32(r->header.data() + 0x44));
    if (got != ok) return got;
  }
  while (r->difat_index < index) {
    const int got = load(r, &r->difat, le32(r->difat.bytes.data() + std::size_t{4} * per));
    if (got != ok) return got;
    ++r->difat_index;
  }
  *out = le32(r->difat.bytes.data() + std::size_t{4} * ((k - header_difat_entries) % per));
  return *out < r->sectors ? ok : damaged;
}

// The FAT's entry for sector n: the next sector of its chain or a mark.
int fat_entry(ole2_reader* r, std::uint32_t n, std::uint32_t* value)
{
  if (n >= r->sectors || !spend(r)) return damaged;
  std::uint32_t holder = 0;
  int got = fat_sector(r, n / per_sector(r), &holder);
  if (got == ok) got = load(r, &r->fat, holder);
  if (got != ok) return got;
  *value = le32(r->fat.bytes.data() + std::size_t{4} * (n % per_sector(r)));
  return ok;
}

// The sector after n in its chain, which must lie in the file.
int fat_next(ole2_reader* r, std::uint32_t n, std::uint32_t* next)
{
  const int got = fat_entry(r, n, next);
  if (got != ok) return got;
  return *next < r->sectors ? ok : damaged;
}

void cursor_start(ole2_cursor* c, std::uint32_t start)
{
  c->start = start;
  c->index = 0;
  c->sector = start;
}

// Moves c to link index of its chain, from where it is or from the start.
int cursor_seek(ole2_reader* r, ole2_cursor* c, std::uint32_t index)
{
  if (index < c->index) cursor_start(c, c->start);
  if (c->sector >= r->sectors) return damaged;
  while (c->index < index) {
    const int got = fat_next(r, c->sector, &c->sector);
    if (got != ok) return got;
    ++c->index;
  }
  return ok;
}

// The mini stream sector after m, from the mini FAT.
int minifat_next(ole2_reader* r, std::uint32_t m, std::uint32_t* next)
{
  if (!spend(r)) return damaged;
  int got = cursor_seek(r, &r->minifat_at, m / per_sector(r));
  if (got == ok) got = load(r, &r->minifat, r->minifat_at.sector);
  if (got != ok) return got;
  *next = le32(r->minifat.bytes.data() + std::size_t{4} * (m % per_sector(r)));
  return ok;
}

// Follows a mini stream chain forward to link index.
int mini_seek(ole2_reader* r, std::uint32_t index, std::uint32_t* at, std::uint32_t* at_index)
{
  while (*at_index < index) {
    const int got = minifat_next(r, *at, at);
    if (got != ok) return got;
    ++*at_index;
  }
  return ok;
}

// Where the bytes of mini sector m are, read from the root's chain.
int mini_sector(ole2_reader* r, std::uint32_t m, const char** bytes)
{
  const std::uint64_t at = static_cast<std::uint64_t>(m) << mini_shift;
  if (at + mini_size > r->root_size) return damaged;
  int got = cursor_seek(r, &r->root_at, static_cast<std::uint32_t>(at >> r->shift));
  if (got == ok) got = load(r, &r->mini_stream, r->root_at.sector);
  if (got != ok) return got;
  *bytes = r->mini_stream.bytes.data() + (at & (r->sector_size - 1));
  return ok;
}

// Feeds a piece of a stream of interest to its reader; true when the
// sink ended the reading.
bool consume(ole2_reader* r, stream_kind kind, const char* bytes, std::size_t len, const name_sink& sink, bool* ended)
{
  if (kind == stream_kind::package) {
    package_feed(&r->package, bytes, len, sink);
    return r->package.stopped;
  }
  for (std::size_t i = 0; i < len && !*ended; ++i) {
    if (kind == stream_kind::wide_name) *ended = utf16_byte(&r->wide, &r->name, bytes[i]);
    else if (bytes[i] == '\0') *ended = true;
    else long_name_add(&r->name, bytes[i]);
  }
  return false;
}

// Reads a stream of interest of size bytes from start, in the mini stream
// when it is small. 1 when the sink ended the reading.
int read_stream(ole2_reader* r, stream_kind kind, std::uint32_t start, std::uint64_t size, const name_sink& sink)
{
  const bool mini = size < mini_cutoff;
  const std::uint32_t unit = mini ? mini_size : r->sector_size;
  if (size > (static_cast<std::uint64_t>(mini ? r->root_size / mini_size : r->sectors) * unit)) return damaged;
  if (kind == stream_kind::package) package_start(&r->package, true);
  utf16_start(&r->wide);
  long_name_clear(&r->name);
  bool ended = false;
  std::uint32_t mini_at = start, mini_index = 0;
  cursor_start(&r->stream_at, start);
  std::uint64_t pos = 0;
  while (pos < size && !ended) {
    const std::uint32_t index = static_cast<std::uint32_t>(pos / unit);
    const std::size_t from = static_cast<std::size_t>(pos % unit);
    const char* bytes = nullptr;
    int got = ok;
    if (mini) {
      got = mini_seek(r, index, &mini_at, &mini_index);
      if (got == ok) got = mini_sector(r, mini_at, &bytes);
    } else {
      got = cursor_seek(r, &r->stream_at, index);
      if (got == ok) got = load(r, &r->data, r->stream_at.sector);
      bytes = r->data.bytes.data();
    }
    if (got != ok) return got;
    const std::uint64_t left = size - pos;
    const std::size_t len = left < unit - from ? static_cast<std::size_t>(left) : unit - from;
    if (consume(r, kind, bytes + from, len, sink, &ended)) return 1;
    pos += len;
    if (kind == stream_kind::package) {
      // The embedded file's content is passed over, not read.
      const std::uint64_t skip = package_skippable(&r->package);
      const std::uint64_t room = size - pos;
      const std::uint64_t n = skip < room ? skip : room;
      package_skip(&r->package, static_cast<std::uint32_t>(n));
      pos += n;
    }
  }
  // A chain must end where its stream does: one that goes on loops, or
  // belongs to something else.
  if (!ended && size > 0) {
    const std::uint32_t last = static_cast<std::uint32_t>((size - 1) / unit);
    std::uint32_t after = 0;
    int got = mini ? mini_seek(r, last, &mini_at, &mini_index) : cursor_seek(r, &r->stream_at, last);
    if (got == ok) got = mini ? minifat_next(r, mini_at, &after) : fat_entry(r, r->stream_at.sector, &after);
    if (got != ok) return got;
    if (after != end_of_chain) return damaged;
  }
  if (kind == stream_kind::package) return package_finish(&r->package, sink);
  utf16_finish(&r->wide, &r->name);
  if (r->name.length > 0 && sink.name(sink.ctx, r->name) == 1) return 1;
  return ok;
}

// Which stream of interest a directory entry's UTF-16 name is, if any.
stream_kind kind_of(const char* entry)
{
  const std::uint16_t bytes = le16(entry + 64);
  if (bytes < 2 || bytes > 64 || bytes % 2 != 0) return stream_kind::none;
  const std::size_t units = bytes / 2 - 1;
  for (const stream_name& w : wanted) {
    if (w.name.size() != units) continue;
    std::size_t i = 0;
    for (; i < units; ++i) {
      const std::uint16_t u = le16(entry + 2 * i);
      if (u >= 0x80 || lowercase_byte(static_cast<char>(u)) != lowercase_byte(w.name[i])) break;
    }
    if (i == units) return w.kind;
  }
  return stream_kind::none;
}

int read_header(ole2_reader* r)
{
  std::size_t got = 0;
  while (got < r->header.size()) {
    const ssize_t k = r->in.read_at(r->in.ctx, r->header.data() + got, r->header.size() - got, got);
    if (k == -1) return failed;
    if (k == 0) return damaged;
    got += static_cast<std::size_t>(k);
  }
  const char* h = r->header.data();
  if (std::string_view(h, magic.size()) != magic || le16(h + 0x1c) != 0xfffe) return damaged;
  r->shift = le16(h + 0x1e);
  if ((r->shift != 9 && r->shift != 12) || le16(h + 0x20) != mini_shift) return damaged;
  r->sector_size = 1u << r->shift;
  r->major = le16(h + 0x1a);
  const std::uint64_t after = r->in.size > r->sector_size ? r->in.size - r->sector_size : 0;
  const std::uint64_t sectors = (after + r->sector_size - 1) >> r->shift;
  if (sectors >= 0xfffffff0u) return damaged;
  r->sectors = static_cast<std::uint32_t>(sectors);
  r->steps_left = ole2_steps_base + ole2_steps_per_sector * sectors;
  return ok;
}

std::uint64_t entry_size(const ole2_reader* r, const char* entry)
{
  const std::uint64_t low = le32(entry + 120);
  // Version 3 files may leave garbage in the high half.
  return r->major == 3 ? low : low | static_cast<std::uint64_t>(le32(entry + 124)) << 32;
}

int read_directory(ole2_reader* r, const name_sink& sink)
{
  std::uint32_t sector = le32(r->header.data() + 0x30);
  std::uint32_t entries = 0, streams = 0, chain = 0;
  const std::uint32_t per = r->sector_size / entry_bytes;
  for (;;) {
    if (++chain > r->sectors) return damaged; // the chain loops
    int got = load(r, &r->dir, sector);
    if (got != ok) return got;
    for (std::uint32_t i = 0; i < per; ++i, ++entries) {
      if (entries >= ole2_entries_max) return damaged;
      // Streams read below may reuse nothing of dir: it holds this sector.
      const char* entry = r->dir.bytes.data() + i * entry_bytes;
      const int type = static_cast<unsigned char>(entry[66]);
      if (entries == 0) {
        if (type != entry_root) return damaged;
        r->root_size = entry_size(r, entry);
        cursor_start(&r->root_at, le32(entry + 116));
        continue;
      }
      if (type != entry_stream) continue;
      const stream_kind kind = kind_of(entry);
      if (kind == stream_kind::none) continue;
      if (++streams > ole2_streams_max) return damaged;
      got = read_stream(r, kind, le32(entry + 116), entry_size(r, entry), sink);
      if (got != ok) return got;
      if (r->dir.number != sector) {
        got = load(r, &r->dir, sector);
        if (got != ok) return got;
      }
    }
    std::uint32_t next = 0;
    got = fat_entry(r, sector, &next);
    if (got != ok) return got;
    if (next == end_of_chain) return ok;
    if (next >= r->sectors) return damaged;
    sector = next;
  }
}

} // namespace

bool ole2_recognised(const char* head, std::size_t len)
{
  return len >= magic.size() && std::string_view(head, magic.size()) == magic;
}

doc_status ole2_names(ole2_reader* r, const doc_input& in, const name_sink& sink)
{
  r->in = in;
  for (ole2_sector* s : {&r->difat, &r->fat, &r->minifat, &r->mini_stream, &r->data, &r->dir}) s->number = no_sector;
  r->difat_index = 0;
  r->root_size = 0;
  int got = read_header(r);
  if (got == ok) {
    cursor_start(&r->minifat_at, le32(r->header.data() + 0x3c));
    got = read_directory(r, sink);
  }
  if (got == 1) return doc_status::stopped;
  if (got == failed) return doc_status::failed;
  return got == damaged ? doc_status::damaged : doc_status::done;
}
