// Builders of the disk images the partition and exFAT readers are tried on:
// an MBR with primary and extended entries, a GPT, a fixed VHD's footer, and
// an exFAT volume with its directory entry sets written by hand (no tool
// writes files into exFAT without mounting it). Header-only, for the unit,
// end-to-end and fuzz targets alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_disk {

constexpr std::size_t sector = 512;

inline void put_le(std::string& s, std::size_t at, std::uint64_t v, int bytes)
{
  for (int i = 0; i < bytes; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
}

inline void put_be(std::string& s, std::size_t at, std::uint64_t v, int bytes)
{
  for (int i = 0; i < bytes; ++i)
    s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * (bytes - 1 - i)) & 0xff);
}

struct mbr_entry {
  unsigned char type;
  std::uint32_t start; // sectors
  std::uint32_t count;
  unsigned char flag = 0;
};

// A boot record (an MBR, or an extended one) with up to four entries.
inline std::string boot_record(const std::vector<mbr_entry>& entries)
{
  std::string s(sector, '\0');
  for (std::size_t k = 0; k < entries.size() && k < 4; ++k) {
    const std::size_t at = 446 + 16 * k;
    s[at] = static_cast<char>(entries[k].flag);
    s[at + 4] = static_cast<char>(entries[k].type);
    put_le(s, at + 8, entries[k].start, 4);
    put_le(s, at + 12, entries[k].count, 4);
  }
  s[510] = '\x55';
  s[511] = '\xaa';
  return s;
}

// Writes bytes at a sector of the image, growing it when needed.
inline void put_at_sector(std::string& image, std::uint64_t lba, const std::string& bytes)
{
  const std::size_t at = static_cast<std::size_t>(lba * sector);
  if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), '\0');
  image.replace(at, bytes.size(), bytes);
}

struct gpt_entry {
  std::uint64_t first; // inclusive LBAs
  std::uint64_t last;
};

// A protective MBR, the GPT header at LBA 1 and its entry array at LBA 2,
// in an image of sectors sectors. entry_count may claim more entries than
// are given.
inline std::string gpt_image(std::uint64_t sectors, const std::vector<gpt_entry>& entries,
                             std::uint32_t entry_count = 128)
{
  std::string image(static_cast<std::size_t>(sectors * sector), '\0');
  put_at_sector(image, 0, boot_record({{0xee, 1, static_cast<std::uint32_t>(sectors - 1)}}));
  std::string header(sector, '\0');
  header.replace(0, 8, "EFI PART");
  put_le(header, 8, 0x00010000, 4);
  put_le(header, 12, 92, 4);
  put_le(header, 24, 1, 8);
  put_le(header, 32, sectors - 1, 8);
  put_le(header, 40, 34, 8);
  put_le(header, 48, sectors - 34, 8);
  put_le(header, 72, 2, 8);
  put_le(header, 80, entry_count, 4);
  put_le(header, 84, 128, 4);
  put_at_sector(image, 1, header);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::string e(128, '\0');
    e[0] = '\xa2'; // any type GUID but zero
    e[1] = '\xa0';
    put_le(e, 32, entries[k].first, 8);
    put_le(e, 40, entries[k].last, 8);
    image.replace(2 * sector + 128 * k, 128, e);
  }
  return image;
}

// A fixed VHD: the disk's bytes and the footer after them.
inline std::string fixed_vhd(const std::string& disk)
{
  std::string footer(sector, '\0');
  footer.replace(0, 8, "conectix");
  put_be(footer, 8, 2, 4);
  put_be(footer, 12, 0x00010000, 4);
  put_be(footer, 16, UINT64_MAX, 8);
  put_be(footer, 40, disk.size(), 8);
  put_be(footer, 48, disk.size(), 8);
  put_be(footer, 60, 2, 4);
  return disk + footer;
}

// exFAT with 512-byte sectors and clusters: the FAT at sector 24, the
// cluster heap at sector 32, cluster 2 the root directory.
struct exfat {
  static constexpr std::size_t fat_at = 24 * sector;
  static constexpr std::size_t heap_at = 32 * sector;
  static constexpr std::size_t cluster_bytes = sector;
  std::string bytes;

  explicit exfat(std::uint32_t clusters)
  {
    bytes.assign(heap_at + clusters * cluster_bytes, '\0');
    bytes[0] = '\xeb';
    bytes[1] = '\x76';
    bytes[2] = '\x90';
    bytes.replace(3, 8, "EXFAT   ");
    put_le(bytes, 72, bytes.size() / sector, 8);
    put_le(bytes, 80, 24, 4);
    put_le(bytes, 84, 8, 4);
    put_le(bytes, 88, 32, 4);
    put_le(bytes, 92, clusters, 4);
    put_le(bytes, 96, 2, 4);
    put_le(bytes, 104, 0x0100, 2);
    bytes[108] = 9;
    bytes[109] = 0;
    bytes[110] = 1;
    bytes[510] = '\x55';
    bytes[511] = '\xaa';
    fat(0, 0xfffffff8);
    fat(1, 0xffffffff);
    fat(2, 0xffffffff);
  }
  void fat(std::uint32_t cluster, std::uint32_t next) { put_le(bytes, fat_at + 4 * cluster, next, 4); }
  std::size_t at(std::uint32_t cluster) const { return heap_at + (cluster - 2) * cluster_bytes; }
  // Entries written from the offset-th entry of the cluster on.
  void put(std::uint32_t cluster, std::size_t offset, const std::string& entries)
  {
    bytes.replace(at(cluster) + 32 * offset, entries.size(), entries);
  }
};

// A UTF-16LE name from ASCII or from code units.
inline std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A file's entry set: a file entry, its stream extension, and the name in
// entries of 15 units, with the set's checksum and the name's hash as
// Windows checks them (the hash over ASCII capitals only).
inline std::string exfat_set(const std::u16string& name, bool directory, std::uint32_t cluster, std::uint64_t length,
                             bool contiguous)
{
  const std::size_t name_entries = (name.size() + 14) / 15;
  std::string set(32 * (2 + name_entries), '\0');
  set[0] = '\x85';
  set[1] = static_cast<char>(1 + name_entries);
  put_le(set, 4, directory ? 0x10 : 0x20, 2);
  set[32] = '\xc0';
  set[33] = static_cast<char>(0x01 | (contiguous ? 0x02 : 0));
  set[35] = static_cast<char>(name.size());
  std::uint16_t hash = 0;
  for (char16_t u : name) {
    const char16_t up = u >= 'a' && u <= 'z' ? static_cast<char16_t>(u - 32) : u;
    for (const unsigned b : {static_cast<unsigned>(up & 0xff), static_cast<unsigned>(up >> 8)})
      hash = static_cast<std::uint16_t>(((hash & 1) != 0 ? 0x8000 : 0) + (hash >> 1) + b);
  }
  put_le(set, 36, hash, 2);
  put_le(set, 40, length, 8);
  put_le(set, 52, cluster, 4);
  put_le(set, 56, length, 8);
  for (std::size_t k = 0; k < name_entries; ++k) {
    const std::size_t at = 64 + 32 * k;
    set[at] = '\xc1';
    for (std::size_t u = 0; u < 15 && 15 * k + u < name.size(); ++u) put_le(set, at + 2 + 2 * u, name[15 * k + u], 2);
  }
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) != 0 ? 0x8000 : 0) + (sum >> 1) + static_cast<unsigned char>(set[i]));
  }
  put_le(set, 2, sum, 2);
  return set;
}

} // namespace test_disk
