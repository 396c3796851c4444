/*
 * Finds the byte windows of a disk image that hold partitions. partitions_disk first cuts a fixed
 * VHD's footer off so the disk is its raw sectors. partitions_read then tries a GPT header at
 * sector 1 and, only when none holds, reads the MBR at sector 0 with its primaries and the logical
 * chain of one extended partition. Every candidate goes through add, which keeps it inside the
 * disk and clear of the table and counts anything refused in dropped. A -1 from any window read
 * ends the reading at once.
 */
#include "readers/partitions.h"

#include <cstring>

namespace {

// Four entries of 16 bytes from byte 446 end at 446 + 4 * 16 = 510, where the 55 AA signature
// stands.
constexpr std::size_t mbr_entries_at = 446;
constexpr std::size_t mbr_entry_bytes = 16;
constexpr int mbr_entries = 4;
constexpr std::size_t signature_at = 510;
// The type a GPT's protective MBR gives its entry; it is skipped when the MBR is read.
constexpr unsigned char protective_type = 0xee;
// A VHD footer is 512 bytes at the file's end; its disk type, big-endian at offset 60, is 2 for a
// fixed disk.
constexpr std::size_t vhd_footer_bytes = 512;
constexpr std::size_t vhd_disk_type_at = 60;
constexpr std::uint32_t vhd_fixed = 2;
// Smallest header size and entry size a GPT may declare; a smaller one is not taken for a GPT.
constexpr std::size_t gpt_header_min = 92;
constexpr std::size_t gpt_entry_min = 128;

bool has_signature(const unsigned char* sector)
{
  return sector[signature_at] == 0x55 && sector[signature_at + 1] == 0xaa;
}

bool is_extended(unsigned char type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// VHD footer numbers are big-endian, unlike the MBR and GPT fields read with dir_le32.
std::uint32_t be32(const unsigned char* p)
{
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

struct mbr_entry {
  unsigned char type;
  std::uint64_t start; // sectors
  std::uint64_t count;
};

// Entry k starts at 446 + 16k (k = 2 gives 478): its type at byte 4, its first sector at 8 and its
// sector count at 12, both little-endian.
mbr_entry entry_of(const unsigned char* sector, int k)
{
  const unsigned char* e = sector + mbr_entries_at + static_cast<std::size_t>(k) * mbr_entry_bytes;
  return {e[4], dir_le32(e + 8), dir_le32(e + 12)};
}

// A partition of count sectors from sector start is kept when it lies
// inside the disk, after the table's own bytes [0, table_end).
void add(partition_table* out, const dir_file& disk, std::uint64_t start, std::uint64_t count, unsigned number,
         std::uint64_t table_end)
{
  // Testing count against sectors - start, not start + count against sectors, cannot overflow;
  // e.g. on 128 sectors, start 100 and count 29 fail as 29 > 28. With start <= sectors, start *
  // 512 cannot overflow either.
  const std::uint64_t sectors = disk.size / partition_sector_bytes;
  const bool inside = count > 0 && start <= sectors && count <= sectors - start;
  if (!inside || start * partition_sector_bytes < table_end || out->count == out->parts.size()) {
    ++out->dropped;
    return;
  }
  out->parts[out->count++] = {start * partition_sector_bytes, count * partition_sector_bytes, number};
}

// The logical partitions of the extended partition [ext, ext + ext_count):
// a chain of boot records, each holding a partition relative to itself and
// the next record relative to the extended partition. A chain must go
// forward, so that one pointing back at itself or an earlier record ends.
int read_logical(dir_window* w, const dir_file& disk, std::uint64_t ext, std::uint64_t ext_count, partition_table* out)
{
  // Logical partitions are numbered from 5, after the four primary slots.
  std::uint64_t ebr = ext;
  unsigned number = mbr_entries + 1;
  for (int k = 0; k < partitions_logical_max; ++k) {
    const unsigned char* p = nullptr;
    const int got = dir_window_get(w, ebr * partition_sector_bytes, partition_sector_bytes, &p);
    if (got == -1) return -1;
    if (got == 0 || !has_signature(p)) {
      ++out->dropped;
      return 0;
    }
    const mbr_entry here = entry_of(p, 0);
    const mbr_entry next = entry_of(p, 1);
    if (here.type != 0) {
      // A logical partition is relative to its own record, so a start of 0 would be that record;
      // it must also end within the extended partition.
      const std::uint64_t start = ebr + here.start;
      if (here.start == 0 || start + here.count > ext + ext_count) ++out->dropped;
      else add(out, disk, start, here.count, number++, 0);
    }
    if (!is_extended(next.type)) return 0;
    // The next record is relative to the extended partition's start and must lie strictly after
    // the current one; e.g. from the record at 150 a next start of 0 gives 100, which ends the
    // chain.
    const std::uint64_t following = ext + next.start;
    if (following <= ebr || following >= ext + ext_count) {
      ++out->dropped;
      return 0;
    }
    ebr = following;
  }
  // The chain ran past partitions_logical_max records; what follows is counted as one dropped.
  ++out->dropped;
  return 0;
}

// The GPT whose header is at LBA 1: 1 when it is one, 0 when it is not.
int read_gpt(dir_window* w, const dir_file& disk, partition_table* out)
{
  const unsigned char* p = nullptr;
  // The GPT header is read from sector 1; a read that failed (-1) or returned 0 is passed on.
  int got = dir_window_get(w, partition_sector_bytes, partition_sector_bytes, &p);
  if (got != 1) return got;
  if (std::memcmp(p, "EFI PART", 8) != 0) return 0;
  const std::uint32_t header_size = dir_le32(p + 12);
  const std::uint64_t my_lba = dir_le64(p + 24);
  const std::uint64_t entries_lba = dir_le64(p + 72);
  const std::uint32_t entries = dir_le32(p + 80);
  const std::uint32_t entry_size = dir_le32(p + 84);
  const std::uint64_t sectors = disk.size / partition_sector_bytes;
  // Header size, the header's own LBA, the entry array's LBA and the entry size must all hold
  // before any entry is read.
  if (header_size < gpt_header_min || header_size > partition_sector_bytes || my_lba != 1 || entries_lba < 2 ||
      entries_lba >= sectors || entry_size < gpt_entry_min || entry_size > gpt_entry_bytes_max || entry_size % 8 != 0)
    return 0;
  // The whole array, read or not, lies inside the disk.
  const std::uint64_t array_at = entries_lba * partition_sector_bytes;
  // In 64 bits, 4G entries of at most 512 bytes cannot overflow; e.g. 128 entries of 128 bytes
  // from LBA 2 end at 1024 + 16384 = 17408, sector 34.
  const std::uint64_t table_end = array_at + static_cast<std::uint64_t>(entries) * entry_size;
  if (table_end > disk.size) return 0;
  out->scheme = partition_scheme::gpt;
  // At most gpt_entries_max entries are read; the rest count as dropped.
  const std::uint32_t read = entries < gpt_entries_max ? entries : gpt_entries_max;
  if (read < entries) out->dropped += entries - read;
  for (std::uint32_t k = 0; k < read; ++k) {
    // Only the first 128 bytes of each entry are read: the fields used lie there.
    got = dir_window_get(w, array_at + static_cast<std::uint64_t>(k) * entry_size, gpt_entry_min, &p);
    if (got == -1) return -1;
    if (got == 0) {
      out->dropped += read - k;
      return 1;
    }
    bool unused = true;
    // An entry whose first 16 bytes (its type GUID) are all zero is unused and not counted.
    for (std::size_t i = 0; i < 16; ++i) unused = unused && p[i] == 0;
    if (unused) continue;
    // First and last are inclusive sector numbers, so the size is last - first + 1.
    const std::uint64_t first = dir_le64(p + 32);
    const std::uint64_t last = dir_le64(p + 40);
    if (last < first || last >= sectors) {
      ++out->dropped;
      continue;
    }
    // Both ends of the array, wherever it stands, are kept clear: a
    // partition over the table is the table pointing at itself.
    const bool over_table =
        first * partition_sector_bytes < table_end && (last + 1) * partition_sector_bytes > array_at;
    if (over_table) ++out->dropped;
    else add(out, disk, first, last - first + 1, k + 1, 2 * partition_sector_bytes);
  }
  return 1;
}

} // namespace

// The boot flag is each entry's first byte; a start of 0 would put a partition over the MBR
// itself.
bool partitions_mbr_plausible(const unsigned char* head, std::size_t len)
{
  if (len < partition_sector_bytes || !has_signature(head)) return false;
  bool any = false;
  for (int k = 0; k < mbr_entries; ++k) {
    const unsigned char flag = head[mbr_entries_at + static_cast<std::size_t>(k) * mbr_entry_bytes];
    if (flag != 0 && flag != 0x80) return false;
    const mbr_entry e = entry_of(head, k);
    if (e.type == 0) continue;
    if (e.start == 0 || e.count == 0) return false;
    any = true;
  }
  return any;
}

// *disk is set to the whole file first, so it holds that on every return that is not 1.
int partitions_disk(const dir_file& file, dir_file* disk)
{
  *disk = file;
  if (file.size <= vhd_footer_bytes) return 0;
  dir_window w;
  dir_window_start(&w, file);
  const unsigned char* p = nullptr;
  const int got = dir_window_get(&w, file.size - vhd_footer_bytes, vhd_footer_bytes, &p);
  if (got != 1) return got;
  // The footer's cookie and a fixed disk type must both match; a dynamic VHD (type 3) is left as a
  // plain file.
  if (std::memcmp(p, "conectix", 8) != 0 || be32(p + vhd_disk_type_at) != vhd_fixed) return 0;
  disk->size = file.size - vhd_footer_bytes;
  return 1;
}

// out is reset first, so a disk with no table reports scheme none, count 0.
int partitions_read(const dir_file& disk, partition_table* out)
{
  out->scheme = partition_scheme::none;
  out->count = 0;
  out->dropped = 0;
  dir_window w;
  dir_window_start(&w, disk);
  const int gpt = read_gpt(&w, disk, out);
  // A GPT found (1) ends the reading with its entries; the MBR is not read then.
  if (gpt != 0) return gpt == -1 ? -1 : 0;
  const unsigned char* p = nullptr;
  const int got = dir_window_get(&w, 0, partition_sector_bytes, &p);
  if (got != 1) return got;
  if (!partitions_mbr_plausible(p, partition_sector_bytes)) return 0;
  // The sector is copied so the loop reads its own bytes while read_logical reads other sectors
  // through the same window.
  std::array<unsigned char, partition_sector_bytes> mbr;
  std::memcpy(mbr.data(), p, mbr.size());
  out->scheme = partition_scheme::mbr;
  bool extended_read = false;
  for (int k = 0; k < mbr_entries; ++k) {
    const mbr_entry e = entry_of(mbr.data(), k);
    // Type 0 is an empty slot; 0xee here belongs to a GPT whose header failed, and holds no
    // partition of its own.
    if (e.type == 0 || e.type == protective_type) continue;
    if (!is_extended(e.type)) {
      // Primary partitions must start after sector 0, the MBR.
      add(out, disk, e.start, e.count, static_cast<unsigned>(k + 1), partition_sector_bytes);
      continue;
    }
    // Windows reads one extended partition; a second is left unread.
    const std::uint64_t sectors = disk.size / partition_sector_bytes;
    // A second extended entry, or one reaching past the disk, is dropped without following its
    // chain.
    if (extended_read || e.start > sectors || e.count > sectors - e.start) {
      ++out->dropped;
      continue;
    }
    extended_read = true;
    if (read_logical(&w, disk, e.start, e.count, out) == -1) return -1;
  }
  return 0;
}
