#include "readers/exfat_dir.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t entry_bytes = 32;
constexpr unsigned char end_of_directory = 0x00;
constexpr unsigned char in_use = 0x80;
constexpr unsigned char secondary = 0x40;
constexpr unsigned char file_entry = 0x85;
constexpr unsigned char stream_entry = 0xc0;
constexpr unsigned char name_entry = 0xc1;
constexpr std::uint32_t directory_attribute = 0x10;
constexpr unsigned char no_fat_chain = 0x02;
constexpr std::size_t units_per_entry = 15;
constexpr std::size_t name_units_max = 255;
constexpr std::uint32_t first_data_cluster = 2;
constexpr std::size_t signature_at = 510;
constexpr std::size_t zero_from = 11; // the BIOS parameter block of FAT, which exFAT leaves zero
constexpr std::size_t zero_to = 64;
constexpr std::size_t bytes_per_sector_shift_at = 108;
constexpr std::size_t sectors_per_cluster_shift_at = 109;
constexpr unsigned cluster_shift_max = 25; // 32 MiB clusters

// A directory being read, and its name under its parent.
struct frame {
  std::uint32_t cluster;
  std::uint64_t offset; // of the next entry in the cluster
  std::uint64_t left;   // bytes of the directory still to read
  bool contiguous;
  std::size_t used;
  std::array<char, exfat_component_max> component;
};

// A file's entry set under way: the file entry gives the count of the
// entries that follow it, the stream extension comes first among them and
// gives the name's length and the data, the name entries give the name.
struct entry_set {
  std::size_t secondaries_left; // 0: no set under way
  bool directory;
  bool stream_seen;
  bool contiguous;
  std::uint32_t cluster;
  std::uint64_t valid_length;
  std::uint64_t length;
  std::size_t name_units;
  std::size_t units_used;
  std::array<unsigned char, 2 * name_units_max> units;
};

struct walk {
  dir_window data;
  dir_window fat;
  const member_sink* sink;
  std::uint64_t fat_at;
  std::uint64_t heap_at;
  std::uint64_t cluster_bytes;
  std::uint32_t clusters;
  std::uint64_t clusters_left; // directory clusters this walk may still read
  std::size_t entries_left;
  std::size_t depth;
  std::array<frame, exfat_depth_max + 1> stack;
  entry_set set;
};

bool cluster_valid(const walk& t, std::uint32_t cluster)
{
  return cluster >= first_data_cluster && cluster - first_data_cluster < t.clusters;
}

std::uint64_t cluster_at(const walk& t, std::uint32_t cluster)
{
  return t.heap_at + static_cast<std::uint64_t>(cluster - first_data_cluster) * t.cluster_bytes;
}

// Moves f to its directory's next cluster: 1, 0 at the chain's end or out
// of clusters to read, -1 with errno.
int next_cluster(walk* t, frame* f)
{
  std::uint32_t next = f->cluster + 1;
  if (!f->contiguous) {
    const unsigned char* p = nullptr;
    const int got = dir_window_get(&t->fat, t->fat_at + std::uint64_t{4} * f->cluster, 4, &p);
    if (got != 1) return got;
    next = dir_le32(p);
  }
  if (!cluster_valid(*t, next) || t->clusters_left == 0) return 0;
  --t->clusters_left;
  f->cluster = next;
  f->offset = 0;
  return 1;
}

// Each component is cut at its own NUL in the cut form, as a reader that
// joins the path itself shows it.
void add_prefix(const walk& t, stored_name* name)
{
  stored_name_clear(name);
  for (std::size_t d = 1; d <= t.depth; ++d) {
    const frame& f = t.stack[d];
    stored_name_add(name, std::string_view(f.component.data(), f.used));
    stored_name_part(name);
    stored_name_add(name, '/');
    stored_name_part(name);
  }
}

// The set is complete: its name is yielded, and a directory entered.
int finish_set(walk* t)
{
  const entry_set& s = t->set;
  const std::size_t units = s.name_units < s.units_used ? s.name_units : s.units_used;
  if (!s.stream_seen || units == 0) return 0;
  std::array<char, 3 * name_units_max> utf8;
  const std::size_t used = dir_utf8_from_utf16(s.units.data(), 2 * units, false, utf8.data());
  const bool has_data = cluster_valid(*t, s.cluster);
  const std::uint64_t data_at = has_data ? cluster_at(*t, s.cluster) : 0;
  const bool inside = has_data && data_at <= t->data.file.size && s.valid_length <= t->data.file.size - data_at;
  const bool stored = !s.directory && s.contiguous && inside && s.valid_length <= s.length;
  const dir_member m{member_view::exfat_name, stored, stored ? data_at : 0, stored ? s.valid_length : 0, false, false};
  static stored_name n;
  add_prefix(*t, &n);
  stored_name_add(&n, std::string_view(utf8.data(), used));
  const int stop = stored_name_yield(*t->sink, m, n);
  if (stop != 0) return stop;
  if (!s.directory || t->depth == exfat_depth_max || !cluster_valid(*t, s.cluster) || s.length == 0 ||
      t->clusters_left == 0)
    return 0;
  --t->clusters_left;
  frame& child = t->stack[++t->depth];
  child.cluster = s.cluster;
  child.offset = 0;
  child.left = s.length;
  child.contiguous = s.contiguous;
  child.used = used < child.component.size() ? used : child.component.size();
  std::memcpy(child.component.data(), utf8.data(), child.used);
  return 0;
}

// One 32-byte entry: 1 at the directory's end, else what finish_set says.
int read_entry(walk* t, const unsigned char* e)
{
  entry_set& s = t->set;
  const unsigned char type = e[0];
  if (type == end_of_directory) return 1;
  if ((type & in_use) == 0 || (type & secondary) == 0) {
    // A deleted entry, or a primary one, ends a set that is not complete.
    s.secondaries_left = 0;
    if (type != file_entry) return 0;
    s.secondaries_left = e[1];
    s.directory = (dir_le16(e + 4) & directory_attribute) != 0;
    s.stream_seen = false;
    s.units_used = 0;
    return 0;
  }
  if (s.secondaries_left == 0) return 0;
  if (type == stream_entry && !s.stream_seen) {
    s.stream_seen = true;
    s.contiguous = (e[1] & no_fat_chain) != 0;
    s.name_units = e[3];
    s.valid_length = dir_le64(e + 8);
    s.cluster = dir_le32(e + 20);
    s.length = dir_le64(e + 24);
  } else if (!s.stream_seen) {
    // The stream extension must come first.
    s.secondaries_left = 0;
    return 0;
  } else if (type == name_entry) {
    const std::size_t room = name_units_max - s.units_used;
    const std::size_t n = units_per_entry < room ? units_per_entry : room;
    std::memcpy(s.units.data() + 2 * s.units_used, e + 2, 2 * n);
    s.units_used += n;
  }
  if (--s.secondaries_left > 0) return 0;
  return finish_set(t);
}

int walk_volume(walk* t)
{
  for (;;) {
    frame& f = t->stack[t->depth];
    const unsigned char* p = nullptr;
    int got = 0;
    if (f.left >= entry_bytes && t->entries_left > 0) {
      if (f.offset == t->cluster_bytes) got = next_cluster(t, &f);
      else got = 1;
      if (got == 1) got = dir_window_get(&t->data, cluster_at(*t, f.cluster) + f.offset, entry_bytes, &p);
      if (got == -1) return -1;
    }
    if (got == 1) {
      std::array<unsigned char, entry_bytes> e;
      std::memcpy(e.data(), p, e.size());
      f.offset += entry_bytes;
      f.left -= entry_bytes;
      --t->entries_left;
      got = read_entry(t, e.data());
      if (got == 0) continue;
      if (got != 1) return got;
    }
    // This directory ends; a set under way in it ends with it.
    t->set.secondaries_left = 0;
    if (t->depth == 0 || t->entries_left == 0) return 0;
    --t->depth;
  }
}

} // namespace

bool exfat_boot_sector(const unsigned char* head, std::size_t len)
{
  if (len < exfat_boot_sector_bytes || std::memcmp(head + 3, "EXFAT   ", 8) != 0) return false;
  if (head[signature_at] != 0x55 || head[signature_at + 1] != 0xaa) return false;
  for (std::size_t i = zero_from; i < zero_to; ++i)
    if (head[i] != 0) return false;
  const unsigned sector_shift = head[bytes_per_sector_shift_at];
  const unsigned cluster_shift = head[sectors_per_cluster_shift_at];
  return sector_shift >= 9 && sector_shift <= 12 && cluster_shift <= cluster_shift_max - sector_shift;
}

int exfat_dir_read(const dir_file& file, const member_sink& sink)
{
  static walk t;
  dir_window_start(&t.data, file);
  dir_window_start(&t.fat, file);
  t.sink = &sink;
  const unsigned char* p = nullptr;
  const int got = dir_window_get(&t.data, 0, exfat_boot_sector_bytes, &p);
  if (got != 1) return got;
  if (!exfat_boot_sector(p, exfat_boot_sector_bytes)) return 0;
  const unsigned sector_shift = p[bytes_per_sector_shift_at];
  t.cluster_bytes = std::uint64_t{1} << (sector_shift + p[sectors_per_cluster_shift_at]);
  t.fat_at = static_cast<std::uint64_t>(dir_le32(p + 80)) << sector_shift;
  t.heap_at = static_cast<std::uint64_t>(dir_le32(p + 88)) << sector_shift;
  t.clusters = dir_le32(p + 92);
  const std::uint32_t root = dir_le32(p + 96);
  if (!cluster_valid(t, root)) return 0;
  // No more directory clusters than the volume holds, nor than the file.
  const std::uint64_t in_file = file.size / t.cluster_bytes + 1;
  t.clusters_left = (t.clusters < in_file ? t.clusters : in_file) - 1;
  t.entries_left = exfat_entries_max;
  t.depth = 0;
  t.set.secondaries_left = 0;
  frame& f = t.stack[0];
  f.cluster = root;
  f.offset = 0;
  f.left = UINT64_MAX;
  f.contiguous = false;
  f.used = 0;
  return walk_volume(&t);
}
