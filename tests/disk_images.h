// Builders of the disk images the partition and exFAT readers are tried on:
// an MBR with primary and extended entries, a GPT, a fixed VHD's footer, and
// an exFAT volume with its directory entry sets written by hand (no tool
// writes files into exFAT without mounting it). Header-only, for the unit,
// end-to-end and fuzz targets alike.
#pragma once

#include <cstdint>
#include <iterator>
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

// An HFS+ volume of 64 KiB, blocks of 4 KiB, as macOS mounts a raw image:
// its header 1024 bytes in, a catalog B-tree of a header node and one leaf
// (written here: no Debian tool writes HFS+) holding the root folder
// "Vol", a folder in it and an empty file in that folder, each with its
// thread record, in key order. No allocation or extents file: 7-Zip
// lists without them.
inline std::string hfs_plus(const std::string& folder, const std::string& file)
{
  constexpr std::size_t block = 4096;
  constexpr std::size_t node = 4096;
  const auto name = [](const std::string& ascii) {
    std::string s(2, '\0');
    put_be(s, 0, ascii.size(), 2);
    for (char c : ascii) s += std::string{'\0', c};
    return s;
  };
  const auto key = [&](std::uint32_t parent, const std::string& n) {
    std::string s(6, '\0');
    put_be(s, 2, parent, 4);
    s += name(n);
    put_be(s, 0, s.size() - 2, 2);
    return s;
  };
  // Folder records are 88 bytes, file records 248 (two fork records more).
  const auto item = [](std::uint16_t type, std::uint32_t id, std::uint16_t mode) {
    std::string s(type == 1 ? 88 : 248, '\0');
    put_be(s, 0, type, 2);
    put_be(s, 4, type == 1 ? 1 : 0, 4);
    put_be(s, 8, id, 4);
    put_be(s, 0x2a, mode, 2);
    return s;
  };
  const auto thread = [&](std::uint16_t type, std::uint32_t parent, const std::string& n) {
    std::string s(8, '\0');
    put_be(s, 0, type, 2);
    put_be(s, 4, parent, 4);
    return s + name(n);
  };
  const std::string records[] = {
      key(1, "Vol") + item(1, 2, 040755),        key(2, "") + thread(3, 1, "Vol"),
      key(2, folder) + item(1, 16, 040755),      key(16, "") + thread(3, 2, folder),
      key(16, file) + item(2, 17, 0100755),      key(17, "") + thread(4, 16, file),
  };
  std::string leaf(node, '\0');
  leaf[8] = '\xff'; // a leaf node
  leaf[9] = 1;
  put_be(leaf, 10, std::size(records), 2);
  std::size_t at = 14;
  for (std::size_t k = 0; k < std::size(records); ++k) {
    put_be(leaf, node - 2 * (k + 1), at, 2);
    leaf.replace(at, records[k].size(), records[k]);
    at += records[k].size();
  }
  put_be(leaf, node - 2 * (std::size(records) + 1), at, 2);
  std::string header(node, '\0');
  header[8] = 1; // the header node: its record, user data, the map
  put_be(header, 10, 3, 2);
  put_be(header, 14, 1, 2);                    // depth
  put_be(header, 16, 1, 4);                    // root node
  put_be(header, 20, std::size(records), 4);   // leaf records
  put_be(header, 24, 1, 4);                    // first leaf
  put_be(header, 28, 1, 4);                    // last leaf
  put_be(header, 32, node, 2);
  put_be(header, 34, 516, 2);                  // longest key
  put_be(header, 36, 2, 4);                    // nodes
  put_be(header, 46, node, 4);                 // clump size
  header[51] = '\xcf';                         // case-folding keys
  put_be(header, 52, 6, 4);                    // big and variable keys
  header[248] = '\xc0';                        // nodes 0 and 1 in use
  const std::size_t offsets[] = {14, 120, 248, node - 8};
  for (std::size_t k = 0; k < std::size(offsets); ++k) put_be(header, node - 2 * (k + 1), offsets[k], 2);
  std::string image(16 * block, '\0');
  std::string volume(512, '\0');
  volume.replace(0, 4, std::string("H+\0\x04", 4));
  put_be(volume, 4, 0x100, 4);  // unmounted cleanly
  put_be(volume, 32, 1, 4);     // files
  put_be(volume, 36, 1, 4);     // folders, the root not counted
  put_be(volume, 40, block, 4);
  put_be(volume, 44, 16, 4);    // blocks
  put_be(volume, 64, 18, 4);    // next catalog id
  put_be(volume, 272, 2 * node, 8); // the catalog: 2 blocks from block 1
  put_be(volume, 280, block, 4);
  put_be(volume, 284, 2, 4);
  put_be(volume, 288, 1, 4);
  put_be(volume, 292, 2, 4);
  image.replace(1024, volume.size(), volume);
  image.replace(block, node, header);
  image.replace(block + node, node, leaf);
  return image;
}

// A UDIF (.dmg) of data in one raw chunk: the data fork, the XML property
// list whose blkx entry holds the chunk table ("mish", base64), and the
// 512-byte "koly" trailer. chunk_at: where the table says the chunk's
// bytes start in the file.
inline std::string udif(const std::string& data, std::uint64_t chunk_at = 0)
{
  const std::uint64_t sectors = data.size() / sector;
  std::string mish(204 + 2 * 40, '\0');
  mish.replace(0, 4, "mish");
  put_be(mish, 4, 1, 4);
  put_be(mish, 16, sectors, 8);
  put_be(mish, 200, 2, 4); // chunks
  put_be(mish, 204, 1, 4); // raw
  put_be(mish, 204 + 16, sectors, 8);
  put_be(mish, 204 + 24, chunk_at, 8);
  put_be(mish, 204 + 32, data.size(), 8);
  put_be(mish, 244, 0xffffffff, 4); // the end
  put_be(mish, 244 + 8, sectors, 8);
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < mish.size(); i += 3) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (i + k < mish.size() ? static_cast<unsigned char>(mish[i + k]) : 0U);
    for (std::size_t k = 0; k < 4; ++k) encoded += i + k <= mish.size() ? digits[v >> (18 - 6 * k) & 63] : '=';
  }
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>resource-fork</key>\n"
      "<dict>\n<key>blkx</key>\n<array>\n<dict>\n<key>Attributes</key><string>0x0050</string>\n"
      "<key>CFName</key><string>disk image (Apple_HFS : 0)</string>\n<key>Data</key><data>" +
      encoded +
      "</data>\n<key>ID</key><string>0</string>\n<key>Name</key><string>disk image (Apple_HFS : 0)</string>\n"
      "</dict>\n</array>\n</dict>\n</dict>\n</plist>\n";
  std::string koly(512, '\0');
  koly.replace(0, 4, "koly");
  put_be(koly, 4, 4, 4);
  put_be(koly, 8, 512, 4);
  put_be(koly, 12, 1, 4);
  put_be(koly, 32, data.size(), 8);
  put_be(koly, 56, 1, 4);
  put_be(koly, 60, 1, 4);
  put_be(koly, 216, data.size(), 8);
  put_be(koly, 224, plist.size(), 8);
  put_be(koly, 488, 1, 4);
  put_be(koly, 492, sectors, 8);
  return data + plist + koly;
}

} // namespace test_disk
