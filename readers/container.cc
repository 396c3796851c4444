#include "readers/container.h"

#include "common/sys.h"
#include "readers/exfat_dir.h"
#include "readers/ms_compress.h"
#include "readers/partitions.h"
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
};
// xar (a macOS installer package) is libarchive's too, but its reader alone
// needs libxml2, which the expander is built without: bsdtar lists it.
constexpr std::string_view xar_start = "xar!"sv;
// 7z, which libarchive reads too, is told apart from the disk images
// 7-Zip lists.
constexpr std::string_view sevenzip_start = "7z\xbc\xaf\x27\x1c"sv;
constexpr std::string_view zip_starts[] = {"PK\x03\x04"sv, "PK\x05\x06"sv, "PK\x07\x08"sv};
constexpr std::string_view gzip_start = "\x1f\x8b"sv;
constexpr std::string_view tnef_start = "\x78\x9f\x3e\x22"sv; // 0x223E9F78, little-endian
constexpr std::string_view vhdx_start = "vhdxfile"sv;
constexpr std::string_view vhd_cookie = "conectix"sv;
constexpr std::size_t vhd_footer_bytes = 512;
// A macOS disk image (UDIF, a .dmg) ends in a trailer of the same size as
// a VHD's footer: "koly", version 4, its own size 512.
constexpr std::string_view udif_trailer = "koly\0\0\0\x04\0\0\x02\0"sv;
static_assert(vhd_footer_bytes == 512);
// An HFS+ (or HFSX) volume header 1024 bytes in, or the HFS wrapper that
// embeds one at 0x7c of its own; an APFS container's superblock magic 32
// bytes in.
constexpr std::uint64_t hfs_header_at = 1024;
constexpr std::size_t hfs_embedded_at = 0x7c;
constexpr std::string_view apfs_magic = "NXSB"sv;
constexpr std::size_t apfs_magic_at = 32;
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
  if (s.substr(3, 8) == "NTFS    "sv) return true;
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

// The last 512 bytes' start, read once for both: a VHD's footer, or a
// UDIF's trailer.
int read_vhd_footer(const dir_file& file, bool* found, bool* udif)
{
  std::array<char, udif_trailer.size()> cookie{};
  *found = false;
  *udif = false;
  if (file.size < vhd_footer_bytes) return 0;
  const ssize_t got = read_at(file, cookie.data(), cookie.size(), file.size - vhd_footer_bytes);
  if (got == -1) return -1;
  const std::string_view tail(cookie.data(), static_cast<std::size_t>(got));
  *found = starts_with(tail, vhd_cookie);
  *udif = tail == udif_trailer;
  return 0;
}

// An HFS+ or HFSX volume, version 4 or 5, or one in an HFS wrapper, as
// macOS mounts a raw image.
int read_hfs_header(const dir_file& file, bool* found)
{
  std::array<char, hfs_embedded_at + 2> header{};
  *found = false;
  const ssize_t got = read_at(file, header.data(), header.size(), hfs_header_at);
  if (got == -1) return -1;
  if (static_cast<std::size_t>(got) < 4) return 0;
  const std::string_view h(header.data(), static_cast<std::size_t>(got));
  *found = h.substr(0, 4) == "H+\0\x04"sv || h.substr(0, 4) == "HX\0\x05"sv ||
           (h.substr(0, 2) == "BD"sv && h.size() == header.size() && h.substr(hfs_embedded_at, 2) == "H+"sv);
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

// The CRC-32 of zip, 7z and rar, a bit at a time: only a few bytes are
// ever summed.
std::uint32_t crc32_of(const char* p, std::size_t n)
{
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<unsigned char>(p[i]);
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t le32_at(const char* p)
{
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

// A 7z start header: the signature, then the checksum of the 20 bytes after
// it, which the self-extractor's own code, holding the signature as well,
// does not have.
constexpr std::size_t sevenzip_header_bytes = 32;
bool is_7z_header(const char* p)
{
  return std::string_view(p, sevenzip_start.size()) == sevenzip_start && crc32_of(p + 12, 20) == le32_at(p + 8);
}

constexpr std::string_view rar4_start = libarchive_starts[0];
constexpr std::string_view rar5_start = libarchive_starts[1];
constexpr std::size_t rar_step = 16;
bool is_rar4(const char* p) { return std::string_view(p, rar4_start.size()) == rar4_start; }
bool is_rar5(const char* p) { return std::string_view(p, rar5_start.size()) == rar5_start; }

// Whether a place from `from` on in steps of `step` holds what is(), its
// `need` bytes wholly before `to` and within the file, read in pieces of
// scratch (at least need bytes). The pieces overlap by less than need, so
// each byte is read about once.
int find_in_window(const dir_file& file, std::uint64_t from, std::uint64_t to, std::size_t need, std::size_t step,
                   bool (*is)(const char*), std::span<char> scratch, bool* found)
{
  *found = false;
  const std::uint64_t end = to < file.size ? to : file.size;
  for (std::uint64_t at = from; at + need <= end;) {
    const std::uint64_t left = end - at;
    const std::size_t want = left < scratch.size() ? static_cast<std::size_t>(left) : scratch.size();
    const ssize_t got = read_at(file, scratch.data(), want, at);
    if (got == -1) return -1;
    if (static_cast<std::size_t>(got) < need) return 0;
    std::size_t i = 0;
    for (; i + need <= static_cast<std::size_t>(got); i += step) {
      if (is(scratch.data() + i)) {
        *found = true;
        return 0;
      }
    }
    at += i;
  }
  return 0;
}

// Where a PE program's sections end, as libarchive finds it: the section
// table's entries' raw offset plus raw size, the table itself at least.
// *have is false for a program whose headers do not tell, or tell of more
// than sfx_sections_reach.
int pe_sections_end(const dir_file& file, std::string_view head, std::span<char> scratch, std::uint64_t* end,
                    bool* have)
{
  constexpr std::size_t new_header_at = 0x3c;
  constexpr std::size_t coff_bytes = 24;
  constexpr std::size_t section_bytes = 40;
  *have = false;
  if (head.size() < new_header_at + 4) return 0;
  const std::uint64_t coff_at = le32_at(head.data() + new_header_at);
  if (coff_at > sfx_sections_reach) return 0;
  std::array<char, coff_bytes> coff{};
  const ssize_t got = read_at(file, coff.data(), coff.size(), coff_at);
  if (got == -1) return -1;
  if (static_cast<std::size_t>(got) < coff.size()) return 0;
  const auto u = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(coff[k])); };
  const unsigned sections = u(6) | u(7) << 8;
  const unsigned optional_bytes = u(20) | u(21) << 8;
  if (optional_bytes == 0) return 0;
  const std::uint64_t table_at = coff_at + coff_bytes + optional_bytes;
  if (table_at + std::uint64_t{sections} * section_bytes > sfx_sections_reach) return 0;
  std::uint64_t last = table_at;
  const std::size_t per_read = scratch.size() / section_bytes * section_bytes;
  if (per_read == 0) return 0;
  for (std::uint64_t at = table_at, left = std::uint64_t{sections} * section_bytes; left > 0;) {
    const std::size_t want = left < per_read ? static_cast<std::size_t>(left) : per_read;
    const ssize_t read = read_at(file, scratch.data(), want, at);
    if (read == -1) return -1;
    if (static_cast<std::size_t>(read) < want) return 0;
    for (std::size_t k = 0; k < want; k += section_bytes) {
      const std::uint64_t ends = std::uint64_t{le32_at(scratch.data() + k + 16)} + le32_at(scratch.data() + k + 20);
      if (ends > last) last = ends;
    }
    at += want;
    left -= want;
  }
  if (last > sfx_sections_reach) return 0;
  *end = last;
  *have = true;
  return 0;
}

// An ARJ archive's main header: its id, a basic header of a size 7-Zip
// reads, and that header's CRC-32 behind it, which a harmless file that
// merely starts with the id lacks. The header may reach past the head.
constexpr unsigned char arj_id[] = {0x60, 0xea};
constexpr std::size_t arj_basic_min = 30;
constexpr std::size_t arj_basic_max = 2600;

bool arj_may_start(const unsigned char* head, std::size_t head_len, std::size_t* basic)
{
  if (head_len < 4 || head[0] != arj_id[0] || head[1] != arj_id[1]) return false;
  *basic = static_cast<std::size_t>(head[2] | head[3] << 8);
  return *basic >= arj_basic_min && *basic <= arj_basic_max;
}

int read_arj_header(const dir_file& file, const unsigned char* head, std::size_t head_len, bool* found)
{
  *found = false;
  std::size_t basic = 0;
  if (!arj_may_start(head, head_len, &basic)) return 0;
  std::array<char, 4 + arj_basic_max + 4> header;
  const std::size_t need = 4 + basic + 4;
  if (file.size < need) return 0;
  const ssize_t got = read_at(file, header.data(), need, 0);
  if (got == -1) return -1;
  *found = container_arj_header(reinterpret_cast<const unsigned char*>(header.data()), static_cast<std::size_t>(got));
  return 0;
}

// A program with a 7z or rar where libarchive looks for one: the lister
// for it, or none.
int read_self_extractor(const dir_file& file, std::string_view head, std::span<char> scratch, archive_lister* lister)
{
  *lister = archive_lister::none;
  if (!starts_with(head, "MZ"sv) && !starts_with(head, ""
                                                       "ELF"sv))
    return 0;
  bool found = false;
  if (find_in_window(file, sfx_7z_from, sfx_7z_to, sevenzip_header_bytes, 1, is_7z_header, scratch, &found) == -1)
    return -1;
  if (!found && starts_with(head, "MZ"sv)) {
    std::uint64_t sections_end = 0;
    bool have = false;
    if (pe_sections_end(file, head, scratch, &sections_end, &have) == -1) return -1;
    if (have && find_in_window(file, sections_end, sections_end + sfx_7z_behind_sections, sevenzip_header_bytes, 1,
                               is_7z_header, scratch, &found) == -1)
      return -1;
  }
  if (found) {
    *lister = archive_lister::sevenzip;
    return 0;
  }
  if (find_in_window(file, sfx_rar_from, sfx_rar4_to, rar4_start.size(), rar_step, is_rar4, scratch, &found) == -1)
    return -1;
  if (!found &&
      find_in_window(file, sfx_rar_from, sfx_rar5_to, rar5_start.size(), rar_step, is_rar5, scratch, &found) == -1)
    return -1;
  // The expander's libarchive searches a program for a rar just as bsdtar's does.
  if (found) *lister = archive_lister::expand;
  return 0;
}

// What the file's first bytes alone tell.
void kind_from_head(const unsigned char* head, std::size_t head_len, container_kind* kind)
{
  *kind = container_kind{false, false, false, false, false, false, false, false, archive_lister::none};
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
  if (starts_with(start, xar_start)) kind->lister = archive_lister::bsdtar;
  kind->ms_compress = ms_compress_starts(head, head_len);
  if (kind->lister == archive_lister::none &&
      (is_lzma_alone(start) || is_lzh(start) || starts_with(start, sevenzip_start)))
    kind->lister = archive_lister::expand;
  // libarchive and 7-Zip read a tar with or without the ustar magic.
  if (head_len >= tar_block && (tar_header_valid(head) || start.substr(ustar_magic_at, 5) == "ustar"sv))
    kind->tar = true;
  if (starts_with(start, vhdx_start) || starts_with(start, vhd_cookie) || is_boot_sector(start) ||
      (start.size() >= apfs_magic_at + apfs_magic.size() && start.substr(apfs_magic_at, apfs_magic.size()) == apfs_magic))
    kind->lister = archive_lister::sevenzip;
  kind->exfat = exfat_boot_sector(head, head_len);
}

// A disk whose MBR or GPT holds a partition inside it: a raw image, or a
// fixed VHD's data. A file system's own boot sector is no partition table,
// however its bytes read as one: Windows mounts the volume itself.
int read_partition_table(const dir_file& file, const unsigned char* head, std::size_t head_len, container_kind* kind)
{
  const std::string_view start(reinterpret_cast<const char*>(head), head_len);
  // A GPT comes behind a protective MBR, and a fixed VHD starts with its
  // disk's: a file whose first sector is no MBR is no partitioned disk.
  if (kind->exfat || is_boot_sector(start) || !partitions_mbr_plausible(head, head_len)) return 0;
  dir_file disk{};
  if (partitions_disk(file, &disk) == -1) return -1;
  static partition_table table;
  if (partitions_read(disk, &table) == -1) return -1;
  if (table.count == 0) return 0;
  kind->partitioned = true;
  // 7-Zip would list a fixed VHD's partitions, or one partition's files:
  // the partitions are read here instead. A UDF side (a hybrid disc) is
  // still 7-Zip's to list.
  if (kind->lister == archive_lister::sevenzip && !kind->udf) kind->lister = archive_lister::none;
  return 0;
}

} // namespace

bool container_arj_header(const unsigned char* bytes, std::size_t len)
{
  std::size_t basic = 0;
  if (!arj_may_start(bytes, len, &basic) || len < 4 + basic + 4) return false;
  const char* p = reinterpret_cast<const char*>(bytes);
  return crc32_of(p + 4, basic) == le32_at(p + 4 + basic);
}

bool container_known(const container_kind& k)
{
  return k.zip || k.tar || k.iso || k.gzip || k.udf || k.exfat || k.partitioned || k.ms_compress ||
         k.lister != archive_lister::none;
}

bool container_may_start(const unsigned char* head, std::size_t head_len)
{
  container_kind kind;
  kind_from_head(head, head_len, &kind);
  std::size_t arj_basic = 0;
  if (container_known(kind) || partitions_mbr_plausible(head, head_len) || arj_may_start(head, head_len, &arj_basic))
    return true;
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
  bool udif = false;
  bool hfs = false;
  if (read_vhd_footer(file, &vhd, &udif) == -1) return -1;
  if (kind->lister == archive_lister::none && !udif && read_hfs_header(file, &hfs) == -1) return -1;
  if (vhd || udif || hfs) kind->lister = archive_lister::sevenzip;
  if (read_volume_descriptors(file, kind) == -1) return -1;
  if (kind->udf && kind->lister == archive_lister::none) kind->lister = archive_lister::sevenzip;
  bool arj = false;
  if (kind->lister == archive_lister::none && read_arj_header(file, head, head_len, &arj) == -1) return -1;
  if (arj) kind->lister = archive_lister::sevenzip;
  if (kind->lister == archive_lister::none && read_self_extractor(file, start, scratch, &kind->lister) == -1) return -1;
  // 7-Zip reads a UDIF's partitions out of its blocks itself.
  if (!udif && read_partition_table(file, head, head_len, kind) == -1) return -1;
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
