#include "readers/iso_dir.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t record_min = 34;
constexpr std::size_t root_record_at = 156;
constexpr std::size_t block_size_at = 128;
constexpr std::size_t joliet_escape_at = 88;
constexpr unsigned char primary_type = 1;
constexpr unsigned char supplementary_type = 2;
constexpr unsigned char terminator_type = 255;
constexpr unsigned char directory_flag = 2;
constexpr std::size_t component_max = 255;
constexpr std::size_t continuation_bytes = 2048;

enum class tree_kind { primary, joliet };

// A directory being read, and the names it has under its parent in the
// tree's two spellings (primary and Rock Ridge, or Joliet twice).
struct frame {
  std::uint64_t at; // next record
  std::uint64_t end;
  std::array<std::size_t, 2> used;
  std::array<std::array<char, component_max>, 2> component;
};

struct walk {
  dir_window w;
  const member_sink* sink;
  tree_kind kind;
  std::size_t block;
  std::size_t skip;          // Rock Ridge: bytes before the entries of each system use area
  std::uint64_t blocks_left; // directory blocks this tree may still read
  std::size_t depth;
  std::array<frame, iso_depth_max + 1> stack;
};

// The path of the directory being read, each component a part of its own:
// a reader cuts each at its NUL as it joins them. A new part follows for
// the record's own name.
void add_prefix(const walk& t, int spelling, stored_name* name)
{
  stored_name_clear(name);
  for (std::size_t d = 1; d <= t.depth; ++d) {
    const frame& f = t.stack[d];
    stored_name_add(name, std::string_view(f.component[spelling].data(), f.used[spelling]));
    stored_name_part(name);
    stored_name_add(name, '/');
    stored_name_part(name);
  }
}

void keep_component(frame* f, int spelling, const char* bytes, std::size_t len)
{
  const std::size_t room = component_max - f->used[spelling];
  const std::size_t n = len < room ? len : room;
  std::memcpy(f->component[spelling].data() + f->used[spelling], bytes, n);
  f->used[spelling] += n;
}

// A name's bytes with what Windows drops: from the first ';' on (";1"),
// then one trailing dot.
std::size_t bare_length(const unsigned char* name, std::size_t len)
{
  const void* semicolon = std::memchr(name, ';', len);
  if (semicolon != nullptr) len = static_cast<std::size_t>(static_cast<const unsigned char*>(semicolon) - name);
  if (len > 0 && name[len - 1] == '.') --len;
  return len;
}

// A Joliet name without a final ";<digits>", as Windows shows it.
std::size_t joliet_bare_length(const char* name, std::size_t len)
{
  std::size_t i = len;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  return i > 0 && name[i - 1] == ';' ? i - 1 : len;
}

// The Rock Ridge name of a record: its NM entries joined, in its system use
// area and the continuation areas that area points to. found is set when
// there is one; the name is added to rr after what it holds.
struct rock_ridge {
  bool found;
  bool sp; // the root's SP entry was met: skip holds its count
  std::size_t skip;
};

int read_system_use(walk* t, const unsigned char* area, std::size_t len, frame* dir, stored_name* rr, rock_ridge* out)
{
  std::array<unsigned char, continuation_bytes> more;
  for (int continuation = 0;; ++continuation) {
    std::uint64_t next_at = 0;
    std::size_t next_len = 0;
    std::size_t i = 0;
    while (len - i >= 4) {
      const unsigned char* e = area + i;
      const std::size_t entry_len = e[2];
      if (entry_len < 4 || entry_len > len - i) break;
      if (e[0] == 'S' && e[1] == 'T') break;
      if (e[0] == 'S' && e[1] == 'P' && entry_len >= 7 && e[4] == 0xbe && e[5] == 0xef) {
        out->sp = true;
        out->skip = e[6];
      } else if (e[0] == 'N' && e[1] == 'M' && entry_len >= 5 && (e[4] & 6) == 0) {
        out->found = true;
        const char* bytes = reinterpret_cast<const char*>(e + 5);
        stored_name_add(rr, std::string_view(bytes, entry_len - 5));
        if (dir != nullptr) keep_component(dir, 1, bytes, entry_len - 5);
      } else if (e[0] == 'C' && e[1] == 'E' && entry_len >= 28) {
        next_at = static_cast<std::uint64_t>(dir_le32(e + 4)) * t->block + dir_le32(e + 12);
        next_len = dir_le32(e + 20);
      }
      i += entry_len;
    }
    if (next_len == 0 || continuation == iso_continuations_max) return 0;
    if (next_len > more.size()) next_len = more.size();
    const unsigned char* p = nullptr;
    const int got = dir_window_get(&t->w, next_at, next_len, &p);
    if (got != 1) return got;
    std::memcpy(more.data(), p, next_len);
    area = more.data();
    len = next_len;
  }
}

int yield(walk* t, member_view view, const dir_member& m, const stored_name& name)
{
  dir_member v = m;
  v.view = view;
  return stored_name_yield(*t->sink, v, name);
}

// One record of a directory, copied out of the window: its names are
// yielded, and a directory is entered.
int read_record(walk* t, const unsigned char* rec, std::size_t len)
{
  const std::size_t name_len = rec[32];
  const unsigned char* name = rec + 33;
  const bool is_dir = (rec[25] & directory_flag) != 0;
  const std::uint64_t extent = static_cast<std::uint64_t>(dir_le32(rec + 2)) * t->block;
  const std::uint64_t size = dir_le32(rec + 10);
  const bool inside = extent <= t->w.file.size && size <= t->w.file.size - extent;
  const bool stored = !is_dir && inside;
  const dir_member m{member_view::iso_primary, stored, stored ? extent : 0, stored ? size : 0, false, false};
  const bool self = name_len == 1 && name[0] <= 1; // "." and ".."
  frame* child = nullptr;
  if (is_dir && !self && inside && t->depth < iso_depth_max) {
    child = &t->stack[t->depth + 1];
    child->at = extent;
    child->end = extent + size;
    child->used = {0, 0};
  }
  stored_name n;
  int stop = 0;
  if (t->kind == tree_kind::joliet) {
    if (self) return 0;
    std::array<char, std::size_t{3} * 128> utf8;
    const std::size_t used = dir_utf8_from_utf16(name, name_len, true, utf8.data());
    const std::size_t bare = joliet_bare_length(utf8.data(), used);
    add_prefix(*t, 0, &n);
    stored_name_add(&n, std::string_view(utf8.data(), bare));
    if (child != nullptr) keep_component(child, 0, utf8.data(), bare);
    stop = yield(t, member_view::iso_joliet, m, n);
  } else {
    const std::size_t su_at = 33 + name_len + (name_len % 2 == 0 ? 1 : 0);
    rock_ridge rr{false, false, 0};
    add_prefix(*t, 1, &n);
    if (su_at + t->skip < len) {
      const int got = read_system_use(t, rec + su_at + t->skip, len - su_at - t->skip, child, &n, &rr);
      if (got == -1) return -1;
    }
    if (self) {
      // The root's "." names the bytes Rock Ridge entries start after.
      if (rr.sp && t->depth == 0 && name[0] == 0) t->skip = rr.skip;
      return 0;
    }
    if (rr.found) stop = yield(t, member_view::iso_rock_ridge, m, n);
    const std::size_t bare = bare_length(name, name_len);
    const std::string_view raw(reinterpret_cast<const char*>(name), name_len);
    if (stop == 0) {
      add_prefix(*t, 0, &n);
      stored_name_add(&n, raw);
      stop = yield(t, member_view::iso_primary, m, n);
    }
    if (stop == 0 && bare != name_len) {
      add_prefix(*t, 0, &n);
      stored_name_add(&n, raw.substr(0, bare));
      stop = yield(t, member_view::iso_primary_bare, m, n);
    }
    if (child != nullptr) {
      keep_component(child, 0, raw.data(), bare);
      if (!rr.found) keep_component(child, 1, raw.data(), bare);
    }
  }
  if (stop != 0) return stop;
  if (child != nullptr) ++t->depth;
  return 0;
}

// Walks one tree from its root record, depth first.
int read_tree(walk* t, const unsigned char* root)
{
  const std::uint64_t extent = static_cast<std::uint64_t>(dir_le32(root + 2)) * t->block;
  const std::uint64_t size = dir_le32(root + 10);
  if (extent > t->w.file.size || size > t->w.file.size - extent) return 0;
  t->depth = 0;
  t->skip = 0;
  t->stack[0].at = extent;
  t->stack[0].end = extent + size;
  t->blocks_left = t->w.file.size / t->block + 1;
  std::uint64_t last_block = UINT64_MAX;
  for (std::size_t entries = 0; entries < iso_entries_max;) {
    frame& f = t->stack[t->depth];
    if (f.at >= f.end) {
      if (t->depth == 0) return 0;
      --t->depth;
      continue;
    }
    const std::uint64_t block_no = f.at / t->block;
    if (block_no != last_block) {
      if (t->blocks_left == 0) return 0;
      --t->blocks_left;
      last_block = block_no;
    }
    const std::uint64_t block_end = (block_no + 1) * t->block;
    const unsigned char* p = nullptr;
    int got = dir_window_get(&t->w, f.at, 1, &p);
    if (got == -1) return -1;
    const std::size_t len = got == 1 ? p[0] : 0;
    // Records never cross a block: a zero length pads to the next one, and
    // one that would cross it is damage, passed over the same way.
    if (got == 0 || len < record_min || len > block_end - f.at || len > f.end - f.at) {
      f.at = block_end;
      continue;
    }
    std::array<unsigned char, 256> rec;
    got = dir_window_get(&t->w, f.at, len, &p);
    if (got != 1) return got;
    std::memcpy(rec.data(), p, len);
    f.at += len;
    ++entries;
    if (33 + static_cast<std::size_t>(rec[32]) > len || rec[32] == 0) continue;
    const int r = read_record(t, rec.data(), len);
    if (r != 0) return r;
  }
  return 0;
}

} // namespace

int iso_dir_read(const dir_file& file, const member_sink& sink)
{
  walk t;
  dir_window_start(&t.w, file);
  t.sink = &sink;
  int trees = 0;
  for (int k = 0; k < iso_descriptors_max && trees < iso_trees_max; ++k) {
    const std::uint64_t at = iso_descriptors_at + static_cast<std::uint64_t>(k) * iso_descriptor_bytes;
    const unsigned char* p = nullptr;
    const int got = dir_window_get(&t.w, at, iso_descriptor_bytes, &p);
    if (got == -1) return -1;
    if (got == 0 || std::memcmp(p + 1, "CD001", 5) != 0 || p[0] == terminator_type) return 0;
    if (p[0] != primary_type && p[0] != supplementary_type) continue;
    std::array<unsigned char, record_min> root;
    std::memcpy(root.data(), p + root_record_at, root.size());
    const std::size_t block = dir_le16(p + block_size_at);
    t.block = block == 512 || block == 1024 || block == 2048 ? block : 2048;
    const unsigned char* esc = p + joliet_escape_at;
    const bool joliet = p[0] == supplementary_type && esc[0] == '%' && esc[1] == '/' &&
                        (esc[2] == '@' || esc[2] == 'C' || esc[2] == 'E');
    t.kind = joliet ? tree_kind::joliet : tree_kind::primary;
    ++trees;
    const int r = read_tree(&t, root.data());
    if (r != 0) return r;
  }
  return 0;
}
