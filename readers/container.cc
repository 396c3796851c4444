#include "readers/container.h"

#include "common/sys.h"
#include "readers/tar_dir.h"
#include "readers/zip_dir.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// How the formats libarchive reads begin.
constexpr std::string_view libarchive_starts[] = {
    "Rar!\x1a\x07\x00"sv,     // rar 4
    "Rar!\x1a\x07\x01\x00"sv, // rar 5
    "MSCF"sv,                 // cab
    "BZh"sv,                  // bzip2
    "\xfd"
    "7zXZ\0"sv,              // xz
    "\x28\xb5\x2f\xfd"sv,    // zstd
    "\x1f\x9d"sv,            // compress (.Z)
    "LZIP"sv,                // lzip
    "\x04\x22\x4d\x18"sv,    // lz4
    "\x02\x21\x4c\x18"sv,    // lz4, legacy frames
    "\x89LZO\0\r\n\x1a\n"sv, // lzop
    "\xed\xab\xee\xdb"sv,    // rpm
    "!<arch>\n"sv,           // ar
    "070707"sv,              // cpio, odc
    "070701"sv,              // cpio, newc
    "070702"sv,              // cpio, newc with checksums
    "\xc7\x71"sv,            // cpio, binary, little-endian
    "\x71\xc7"sv,            // cpio, binary, big-endian
    "xar!"sv,                // xar
};
// 7z, which libarchive reads too, is told apart from the disk images
// 7-Zip lists.
constexpr std::string_view sevenzip_start = "7z\xbc\xaf\x27\x1c"sv;
constexpr std::string_view zip_starts[] = {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv};
constexpr std::string_view gzip_start = "\x1f\x8b"sv;
constexpr std::string_view tnef_start = "\x78\x9f\x3e\x22"sv; // 0x223E9F78, little-endian
constexpr std::string_view vhdx_start = "vhdxfile"sv;
constexpr std::string_view vhd_cookie = "conectix"sv;
constexpr std::size_t vhd_footer_bytes = 512;
constexpr std::size_t boot_signature_at = 510;
constexpr std::size_t ustar_magic_at = 257;

bool starts_with(std::string_view bytes, std::string_view magic)
{
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

bool is_power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// An LZMA "alone" header: properties within range, a dictionary of a power
// of two (or three halves of one), and a size unknown or below 2^48.
bool is_lzma_alone(std::string_view s)
{
  if (s.size() < 13) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] > 224) return false;
  const unsigned dict = p[1] | p[2] << 8 | p[3] << 16 | static_cast<unsigned>(p[4]) << 24;
  const bool dict_ok = dict >= 4096 && (is_power_of_two(dict) || is_power_of_two(dict / 3 * 2));
  bool unknown = true;
  for (int i = 5; i < 13; ++i) unknown = unknown && p[i] == 0xff;
  return dict_ok && (unknown || (p[11] == 0 && p[12] == 0));
}

// LZH: "-lh?-", "-lz?-" from the third byte.
bool is_lzh(std::string_view s)
{
  return s.size() >= 7 && s[2] == '-' && s[3] == 'l' && (s[4] == 'h' || s[4] == 'z') && s[6] == '-';
}

// A FAT or NTFS boot sector, as Windows mounts an IMG: the 55 AA signature
// and a file system's name, or a jump and a BIOS parameter block that holds
// together.
bool is_boot_sector(std::string_view s)
{
  if (s.size() < container_head_bytes) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[boot_signature_at] != 0x55 || p[boot_signature_at + 1] != 0xaa) return false;
  if (s.substr(3, 8) == "NTFS    "sv || s.substr(3, 8) == "EXFAT   "sv) return true;
  if (s.substr(54, 5) == "FAT12"sv || s.substr(54, 5) == "FAT16"sv || s.substr(82, 5) == "FAT32"sv) return true;
  const unsigned bytes_per_sector = p[11] | p[12] << 8;
  const unsigned per_cluster = p[13];
  const unsigned reserved = p[14] | p[15] << 8;
  const unsigned fats = p[16];
  return (p[0] == 0xeb || p[0] == 0xe9) && bytes_per_sector >= 512 && bytes_per_sector <= 4096 &&
         is_power_of_two(bytes_per_sector) && is_power_of_two(per_cluster) && reserved >= 1 && (fats == 1 || fats == 2);
}

// Bytes of the file at a position inside it.
ssize_t read_at(const dir_file& file, char* buf, std::size_t len, std::uint64_t at)
{
  return pread_retry(file.fd, buf, len, static_cast<off_t>(file.base + at));
}

// ISO 9660 and UDF volume descriptors from sector 16 on.
int read_volume_descriptors(const dir_file& file, container_kind* kind)
{
  std::array<char, 6> id{};
  for (int k = 0; k < volume_descriptors_max; ++k) {
    const std::uint64_t at = static_cast<std::uint64_t>(volume_descriptors_at) + static_cast<std::uint64_t>(k) * 2048;
    if (file.size < at + id.size()) return 0;
    const ssize_t got = read_at(file, id.data(), id.size(), at);
    if (got == -1) return -1;
    const std::string_view v(id.data() + 1, static_cast<std::size_t>(got > 1 ? got - 1 : 0));
    if (v == "CD001"sv) kind->iso = true;
    else if (v == "NSR02"sv || v == "NSR03"sv) kind->udf = true;
    else if (v != "BEA01"sv && v != "TEA01"sv && v != "BOOT2"sv && v != "CDW02"sv) return 0;
  }
  return 0;
}

int read_vhd_footer(const dir_file& file, bool* found)
{
  std::array<char, vhd_cookie.size()> cookie{};
  *found = false;
  if (file.size < vhd_footer_bytes) return 0;
  const ssize_t got = read_at(file, cookie.data(), cookie.size(), file.size - vhd_footer_bytes);
  if (got == -1) return -1;
  *found = std::string_view(cookie.data(), static_cast<std::size_t>(got)) == vhd_cookie;
  return 0;
}

// Whether the zip end record's signature lies in the file's last
// zip_end_search_bytes, read backwards in pieces that overlap by the
// signature's length less one.
int has_zip_end(const dir_file& file, std::span<char> piece, bool* found)
{
  constexpr std::string_view zip_end_magic = "PK\x05\x06"sv;
  const std::uint64_t size = file.size;
  const std::uint64_t lowest = size > zip_end_search_bytes ? size - zip_end_search_bytes : 0;
  const std::uint64_t step = piece.size() - (zip_end_magic.size() - 1);
  *found = false;
  for (std::uint64_t end = size; end > lowest;) {
    const std::uint64_t from = end - lowest > piece.size() ? end - piece.size() : lowest;
    const ssize_t got = read_at(file, piece.data(), static_cast<std::size_t>(end - from), from);
    if (got == -1) return -1;
    if (std::string_view(piece.data(), static_cast<std::size_t>(got)).find(zip_end_magic) != std::string_view::npos) {
      *found = true;
      return 0;
    }
    if (from == lowest) break;
    end -= step;
  }
  return 0;
}

// What the file's first bytes alone tell.
void kind_from_head(const unsigned char* head, std::size_t head_len, container_kind* kind)
{
  *kind = container_kind{false, false, false, false, false, archive_lister::none};
  const std::string_view start(reinterpret_cast<const char*>(head), head_len);
  if (starts_with(start, tnef_start)) {
    kind->lister = archive_lister::tnef;
    return;
  }
  for (std::string_view magic : zip_starts) kind->zip = kind->zip || starts_with(start, magic);
  if (starts_with(start, gzip_start)) {
    // The stored name in-process; what it compresses through the expander.
    kind->gzip = true;
    kind->lister = archive_lister::expand;
  }
  for (std::string_view magic : libarchive_starts) {
    if (starts_with(start, magic)) kind->lister = archive_lister::expand;
  }
  if (kind->lister == archive_lister::none &&
      (is_lzma_alone(start) || is_lzh(start) || starts_with(start, sevenzip_start)))
    kind->lister = archive_lister::expand;
  // libarchive and 7-Zip read a tar with or without the ustar magic.
  if (head_len >= tar_block && (tar_header_valid(head) || start.substr(ustar_magic_at, 5) == "ustar"sv))
    kind->tar = true;
  if (starts_with(start, vhdx_start) || starts_with(start, vhd_cookie) || is_boot_sector(start))
    kind->lister = archive_lister::sevenzip;
}

} // namespace

bool container_known(const container_kind& k)
{
  return k.zip || k.tar || k.iso || k.gzip || k.udf || k.lister != archive_lister::none;
}

bool container_may_start(const unsigned char* head, std::size_t head_len)
{
  container_kind kind;
  kind_from_head(head, head_len, &kind);
  if (container_known(kind)) return true;
  // A disk image's first sectors are often all zero: its volume
  // descriptors come at 32 KiB.
  if (head_len < container_head_bytes) return false;
  for (std::size_t i = 0; i < head_len; ++i)
    if (head[i] != 0) return false;
  return true;
}

int container_kind_of(const dir_file& file, const unsigned char* head, std::size_t head_len, std::span<char> scratch,
                      container_kind* kind)
{
  kind_from_head(head, head_len, kind);
  if (kind->lister == archive_lister::tnef) return 0;
  const std::string_view start(reinterpret_cast<const char*>(head), head_len);
  bool vhd = false;
  if (read_vhd_footer(file, &vhd) == -1) return -1;
  if (vhd) kind->lister = archive_lister::sevenzip;
  if (read_volume_descriptors(file, kind) == -1) return -1;
  if (kind->udf && kind->lister == archive_lister::none) kind->lister = archive_lister::sevenzip;
  // Zip readers find the members from the end, behind any prefix (a
  // self-extractor's program, a file of another kind): look there too.
  if (!kind->zip) {
    if (file.size <= head_len) {
      kind->zip = start.find("PK\x05\x06"sv) != std::string_view::npos;
    } else {
      if (has_zip_end(file, scratch, &kind->zip) == -1) return -1;
    }
  }
  return 0;
}
