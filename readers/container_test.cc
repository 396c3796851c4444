/*
 * Runs container_kind_of over files held in memory and compares its verdict, written as words,
 * with an expected string per row. Each row is judged twice: as a whole file, and as a member
 * window between outer bytes that would count for the outer file (an ISO 9660 descriptor, a zip
 * end record, a VHD footer). Passing both shows that every read stays within [base, base + size).
 * Helpers build the inputs: V7 tar headers, boot sectors, MBR images, ARJ headers and PE program
 * starts. A last test checks that a failed read returns -1 with errno set.
 */
#include "readers/container.h"

#include "readers/dir_read_test.h"
#include "tests/disk_images.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;
using dir_test::memory_file;

namespace {

// The readers named in one word each: "zip tar iso gzip udf" and the lister.
std::string described(const container_kind& k)
{
  // Each word is followed by a space and the lister comes last, so a file no reader sees into
  // gives exactly "-" and a zip with no lister gives "zip -".
  std::string out;
  if (k.zip) out += "zip ";
  if (k.tar) out += "tar ";
  if (k.iso) out += "iso ";
  if (k.gzip) out += "gzip ";
  if (k.udf) out += "udf ";
  if (k.exfat) out += "exfat ";
  if (k.partitioned) out += "partitioned ";
  if (k.ms_compress) out += "ms-compress ";
  switch (k.lister) {
  case archive_lister::none: out += "-"; break;
  case archive_lister::bsdtar: out += "bsdtar"; break;
  case archive_lister::sevenzip: out += "7zz"; break;
  case archive_lister::tnef: out += "tnef"; break;
  case archive_lister::expand: out += "expand"; break;
  }
  return out;
}

// The kind of bytes, as a whole file or as a member stored between before
// and after in a larger one.
std::string kind_of(const std::string& bytes, const std::string& before = "", const std::string& after = "")
{
  // The window starts at before.size() and spans bytes.size(), so every offset the reader uses is
  // relative to the member's own start.
  memory_file f(before + bytes + after);
  // Like a real caller, only the first container_head_bytes (512) are handed over as the head;
  // shorter inputs give a shorter head.
  const std::string head = bytes.substr(0, container_head_bytes);
  container_kind k{};
  // 16384 bytes make has_zip_end step back by 16381. For the row with "PK\x05\x06" at 53615 in
  // 70000 bytes, the first piece starts at 53616 and cuts the signature. The second piece covers
  // 37235 to 53619 and finds it.
  static std::array<char, 16384> scratch;
  EXPECT_EQ(container_kind_of({f.fd, before.size(), bytes.size()}, reinterpret_cast<const unsigned char*>(head.data()),
                              head.size(), scratch, &k),
            0);
  // container_known must agree with the words, so a flag that described leaves out would show up
  // here.
  EXPECT_EQ(container_known(k), described(k) != "-");
  return described(k);
}

// A string of total fill bytes with magic written over it at offset, e.g. at(257, "ustar...",
// 1024) for a tar block with its magic in place.
std::string at(std::size_t offset, const std::string& magic, std::size_t total, char fill = 'x')
{
  std::string s(total, fill);
  s.replace(offset, magic.size(), magic);
  return s;
}

// A V7 header (no magic) with a right checksum.
std::string v7_header()
{
  std::string h(512, '\0');
  h.replace(0, 7, "a.txt\0\0"s);
  h.replace(124, 11, "00000000000");
  // The checksum field counts as eight blanks while summing, as the tar header checksum requires.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char check[8];
  // Six octal digits, then the NUL written next at 154; the blank at 155 stays, so the field keeps
  // its eight bytes.
  std::snprintf(check, sizeof check, "%06o", sum);
  // Two zero blocks follow the header, so the file is 1536 bytes. The wrong-checksum row changes
  // byte 1 after the sum was taken.
  return h.replace(148, 7, std::string(check, 6) + '\0') + std::string(1024, '\0');
}

std::string boot_sector(const std::string& oem, std::size_t name_at, const std::string& fs_name)
{
  std::string s(512, '\0');
  s.replace(0, 3, "\xeb\x3c\x90"s);
  s.replace(3, oem.size(), oem);
  // These bytes make the parameter block pass is_boot_sector without a file system name, for the
  // MSWIN4.1 row.
  s.replace(11, 6, "\x00\x02\x04\x01\x00\x02"s); // 512 bytes a sector, 4 a cluster, 1 reserved, 2 FATs
  // Rows that pass an empty fs_name (NTFS and the parameter-block-only row) leave name_at unused.
  if (!fs_name.empty()) s.replace(name_at, fs_name.size(), fs_name);
  s.replace(510, 2, "\x55\xaa"s);
  return s + std::string(4096, '\0');
}

// An image of 16 sectors with these MBR entries.
std::string mbr_image(const std::vector<test_disk::mbr_entry>& entries)
{
  // One boot record plus 15 zero sectors. An entry starting at sector 8 with 8 sectors ends at
  // sector 16, the image's end; with 9 it lies past it.
  return test_disk::boot_record(entries) + std::string(15 * 512, '\0');
}

// An ARJ main header of basic bytes (30 or more) naming the archive,
// its CRC-32 behind it, then the archive's end.
std::string arj(std::size_t basic, bool right_crc = true)
{
  std::string h(basic, '\0');
  h[0] = 30; // first_hdr_size
  h[1] = 11;
  h[2] = 1;
  h[6] = 2; // the main header
  // The archive's name fits only from basic 38 on (30 + 8 bytes); smaller headers stay zeros.
  if (basic >= 38) h.replace(30, 8, "inv.arj\0"s);
  // The same bit-at-a-time CRC-32 that container_arj_header checks, worked out independently here.
  std::uint32_t crc = 0xffffffffu;
  for (char c : h) {
    crc ^= static_cast<unsigned char>(c);
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // Flipping the lowest bit gives a CRC that is off by exactly one bit.
  crc = ~crc ^ (right_crc ? 0u : 1u);
  // The id, basic as two little-endian bytes, the header, its CRC, then an id with a basic size of
  // zero. arj(40) is 2 + 2 + 40 + 4 + 4 = 52 bytes.
  return "\x60\xea"s + dir_test::le(basic, 2) + h + dir_test::le(crc, 4) + "\x60\xea\0\0"s;
}

TEST(container_kind, by_content_never_by_name)
{
  // 600 bytes make each file longer than the 512-byte head, so the reads beyond the head are
  // exercised.
  const std::string pad(600, 'x');
  const std::string end_record = "PK\x05\x06"s + std::string(18, '\0');
  struct row {
    const char* name;
    std::string bytes;
    const char* kind;
  } rows[] = {
      {"zip", "PK\x03\x04"s + pad, "zip -"},
      {"empty zip", end_record, "zip -"},
      {"zip behind a prefix, by its end record", pad + "PK\x03\x04" + pad + end_record, "zip -"},
      {"zip behind a gzip-like prefix", "\x1f\x8b\x08"s + pad + end_record, "zip gzip expand"},
      {"zip behind an xz-like prefix",
       "\xfd"
       "7zXZ\0"s +
           pad + end_record,
       "zip expand"},
      {"small zip behind a prefix", "ab" + end_record, "zip -"},
      {"end record with the longest comment", "%PDF" + pad + "PK\x05\x06" + std::string(18 + 65535, 'c'), "zip -"},
      {"end record beyond the longest comment", "%PDF" + pad + "PK\x05\x06" + std::string(18 + 65536, 'c'), "-"},
      {"end record across two read pieces", at(70000 - 16385, "PK\x05\x06", 70000), "zip -"},
      {"7z", "7z\xbc\xaf\x27\x1c"s + pad, "expand"},
      {"rar 4", "Rar!\x1a\x07\x00"s + pad, "expand"},
      {"rar 5", "Rar!\x1a\x07\x01\x00"s + pad, "expand"},
      {"cab", "MSCF\0\0\0\0"s + pad, "expand"},
      {"gzip", "\x1f\x8b\x08"s + pad, "gzip expand"},
      {"bzip2", "BZh9"s + pad, "expand"},
      {"xz",
       "\xfd"
       "7zXZ\0"s +
           pad,
       "expand"},
      {"zstd", "\x28\xb5\x2f\xfd"s + pad, "expand"},
      {"compress", "\x1f\x9d\x90"s + pad, "expand"},
      {"lzma", "\x5d\x00\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff\xff"s + pad, "expand"},
      {"lzma with its size", "\x5d\x00\x00\x00\x01\x00\x10\x00\x00\x00\x00\x00\x00"s + pad, "expand"},
      {"not lzma: odd dictionary", "\x5d\x01\x00\x01\x00\xff\xff\xff\xff\xff\xff\xff\xff"s + pad, "-"},
      {"lzip", "LZIP\x01"s + pad, "expand"},
      {"lz4", "\x04\x22\x4d\x18"s + pad, "expand"},
      {"lzop", "\x89LZO\0\r\n\x1a\n"s + pad, "expand"},
      {"rpm", "\xed\xab\xee\xdb"s + pad, "expand"},
      {"ar", "!<arch>\n"s + pad, "expand"},
      {"cpio odc", "070707"s + pad, "expand"},
      {"cpio newc", "070701"s + pad, "expand"},
      {"cpio binary", "\xc7\x71"s + pad, "expand"},
      {"LZH", "\x24\x00-lh5-"s + pad, "expand"},
      {"xar", "xar!\x00\x1c"s + pad, "bsdtar"},
      {"ustar",
       at(257,
          "ustar\0"
          "00"s,
          1024),
       "tar -"},
      {"V7 tar by its checksum", v7_header(), "tar -"},
      {"V7 header with a wrong checksum",
       [] {
         std::string h = v7_header();
         h[1] = 'b';
         return h;
       }(),
       "-"},
      {"ISO 9660 image", at(32769, "CD001", 40000), "iso -"},
      {"UDF image", at(32769, "BEA01", 40000).replace(32769 + 2048, 5, "NSR02"), "udf 7zz"},
      {"ISO and UDF bridge",
       at(32769, "CD001", 40000).replace(32769 + 2048, 5, "BEA01").replace(32769 + 4096, 5, "NSR03"), "iso udf 7zz"},
      {"VHD footer", pad + "conectix" + std::string(504, '\0'), "7zz"},
      {"VHD footer copy in front", "conectix"s + pad, "7zz"},
      {"VHDX", "vhdxfile"s + pad, "7zz"},
      {"NTFS boot sector", boot_sector("NTFS    ", 0, ""), "7zz"},
      {"FAT16 boot sector", boot_sector("mkfs.fat", 54, "FAT16   "), "7zz"},
      {"FAT32 boot sector", boot_sector("mkfs.fat", 82, "FAT32   "), "7zz"},
      {"FAT by its parameter block", boot_sector("MSWIN4.1", 0, ""), "7zz"},
      {"55 AA alone", at(510, "\x55\xaa"s, 4096, '\0'), "-"},
      {"exFAT", test_disk::exfat(8).bytes, "exfat -"},
      {"MBR with a partition", mbr_image({{0x0c, 8, 8}}), "partitioned -"},
      {"MBR whose one partition lies past the end", mbr_image({{0x0c, 8, 9}}), "-"},
      {"MBR of a protective entry and no GPT", mbr_image({{0xee, 1, 15}}), "-"},
      {"GPT", test_disk::gpt_image(80, {{40, 79}}), "partitioned -"},
      {"fixed VHD holding an MBR", test_disk::fixed_vhd(mbr_image({{0x0c, 8, 8}})), "partitioned -"},
      {"UDF disc with an MBR",
       (mbr_image({{0x0c, 8, 8}}) + std::string(40000, '\0'))
           .replace(32769, 5, "BEA01")
           .replace(32769 + 2048, 5, "NSR02"),
       "udf partitioned 7zz"},
      {"FAT boot sector whose code reads as an entry",
       boot_sector("mkfs.fat", 54, "FAT16   ")
           .replace(446, 16, std::string("\x00\x00\x00\x00\x0c\x00\x00\x00\x02\x00\x00\x00\x02\x00\x00\x00", 16)),
       "7zz"},
      {"HFS+ volume", test_disk::hfs_plus("Viewer.app", "Viewer"), "7zz"},
      {"HFSX volume", at(1024, "HX\0\x05"s, 4096, '\0'), "7zz"},
      {"HFS+ version 6 is none", at(1024, "H+\0\x06"s, 4096, '\0'), "-"},
      {"HFS wrapper embedding HFS+", at(1024, "BD"s, 4096, '\0').replace(1024 + 0x7c, 2, "H+"), "7zz"},
      {"HFS wrapper alone", at(1024, "BD"s, 4096, '\0'), "-"},
      {"UDIF of raw blocks", test_disk::udif(test_disk::hfs_plus("Viewer.app", "Viewer")), "7zz"},
      {"UDIF trailer behind a partitioned disk", test_disk::udif(mbr_image({{0x0c, 8, 8}})), "7zz"},
      {"koly of another version is no trailer", pad + "koly\0\0\0\x05\0\0\x02\0"s + std::string(500, '\0'), "-"},
      {"APFS container", at(32, "NXSB"s, 4096, '\0'), "7zz"},
      {"TNEF", "\x78\x9f\x3e\x22\x01\x00"s + pad, "tnef"},
      {"ARJ", arj(40), "7zz"},
      {"ARJ whose main header reaches past the head", arj(2600) + pad, "7zz"},
      {"ARJ header with a wrong CRC", arj(40, false), "-"},
      {"ARJ header cut short", arj(40).substr(0, 30), "-"},
      {"ARJ header shorter than its fixed fields", arj(29), "-"},
      {"ARJ header longer than any ARJ writes", arj(2601), "-"},
      {"ARJ id before text", "\x60\xea"s + pad, "-"},
      {"SZDD", "SZDD\x88\xf0\x27\x33\x41\x65"s + pad, "ms-compress -"},
      {"KWAJ", "KWAJ\x88\xf0\x27\xd1\x00\x00"s + pad, "ms-compress -"},
      {"SZDD magic cut short", "SZDD\x88\xf0\x27"s, "-"},
      {"TNEF signature big-endian is not TNEF", "\x22\x3e\x9f\x78"s + pad, "-"},
      {"pdf", "%PDF-1.4\n" + pad, "-"},
      {"CD001 elsewhere", at(32768, "CD001", 40000), "-"},
      {"shorter than a signature", "PK", "-"},
      {"empty", "", "-"},
  };
  // Around a member: an ISO 9660 descriptor, a zip end record and a VHD
  // footer where they would count for the outer file.
  const std::string before = at(32769, "CD001", 40000);
  // 22 + 8 + 504 = 534 bytes, so "conectix" sits exactly 512 bytes before the outer file's end,
  // where a footer would count for the outer file.
  const std::string after = end_record + "conectix" + std::string(504, '\0');
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kind_of(r.bytes), r.kind);
    // The same expectation as for the whole file: nothing around the window may change the
    // verdict.
    EXPECT_EQ(kind_of(r.bytes, before, after), r.kind) << "as a member";
  }
}

// A program's start: "MZ" and zeros, whose headers tell nothing, or a PE
// whose one section ends at sections_end.
std::string program(std::size_t size, std::uint32_t sections_end = 0)
{
  std::string s(size, '\0');
  s.replace(0, 2, "MZ");
  // With only "MZ", e_lfanew reads as 0 and the optional header size at 20 reads as zero, so
  // pe_sections_end reports no end. Only the fixed 7z window and the rar windows are searched.
  if (sections_end == 0) return s;
  const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  // The headers start at 0x80; 0x86 and 0x94 below are 0x80 + 6 and 0x80 + 20 within them.
  put(0x3c, 0x80, 4);
  s.replace(0x80, 4, "PE\0\0"s);
  put(0x86, 1, 2);                                     // sections
  put(0x94, 0xe0, 2);                                  // optional header's size
  // The section table starts at 0x80 + 24 + 0xe0. Its bytes at +16 and +20 add up to sections_end,
  // since 0x400 is subtracted here and stored beside it: program(0x400, 0x100000) ends its
  // sections at 0x100000.
  put(0x80 + 24 + 0xe0 + 16, sections_end - 0x400, 4); // raw size
  put(0x80 + 24 + 0xe0 + 20, 0x400, 4);                // raw offset
  return s;
}

TEST(container_kind, self_extractors_where_libarchive_looks)
{
  // The start header of a 7z that 7zz made: signature, version, the
  // checksum of the 20 bytes after it.
  const std::string header = "\x37\x7a\xbc\xaf\x27\x1c\x00\x04\xdd\x37\x62\x6c\x07\x00\x00\x00"
                             "\x00\x00\x00\x00\x62\x00\x00\x00\x00\x00\x00\x00\xf2\xe9\xf1\x3e"s;
  const std::string rar4 = "Rar!\x1a\x07\x00"s;
  const std::string rar5 = "Rar!\x1a\x07\x01\x00"s;
  const std::string pad(4096, 'x');
  // The prefix is padded with zeros up to at, so the magic begins exactly there.
  const auto behind = [&](std::string prefix, std::size_t at, const std::string& magic) {
    prefix.resize(at, '\0');
    return prefix + magic + pad;
  };
  std::string bad_checksum = header;
  // Byte 20 lies within the 20 bytes from 12 that the stored checksum covers, so the header stops
  // matching.
  bad_checksum[20] = 'x';
  struct row {
    const char* name;
    std::string bytes;
    const char* kind;
  } rows[] = {
      {"7z at the window's start", behind(program(64), 0x27000, header), "7zz"},
      {"7z at an odd place", behind(program(64), 0x3a001, header), "7zz"},
      {"7z header ending where the window ends", program(0x60000 - 32) + header + pad, "7zz"},
      {"7z header across the window's end", program(0x60000 - 31) + header + pad, "-"},
      {"7z before the window", behind(program(64), 0x26fff, header), "-"},
      {"7z signature with a wrong checksum", behind(program(64), 0x27000, bad_checksum), "-"},
      {"7z behind an ELF program", behind("\177ELF"s, 0x30000, header), "7zz"},
      {"7z behind a document", behind("%PDF-1.4\n", 0x27000, header), "-"},
      {"7z behind a PE's sections", behind(program(0x400, 0x100000), 0x100000, header), "7zz"},
      {"7z at the end of the reach past them", behind(program(0x400, 0x100000), 0x100000 + 0x39000 - 32, header),
       "7zz"},
      {"7z beyond that reach", behind(program(0x400, 0x100000), 0x100000 + 0x39000 - 31, header), "-"},
      {"sections ending past 8 MiB are not followed", behind(program(0x400, 0x900000), 0x900000, header), "-"},
      {"rar 4 at the window's start", behind(program(64), 0x10000, rar4), "expand"},
      {"rar 4 at its window's last place", behind(program(64), 0x20000 - 16, rar4), "expand"},
      {"rar 4 past its window", behind(program(64), 0x20000, rar4), "-"},
      {"rar 4 off the 16-byte steps", behind(program(64), 0x10008, rar4), "-"},
      {"rar 5 at its window's last place", behind(program(64), 0x80000 - 16, rar5), "expand"},
      {"rar 5 past its window", behind(program(64), 0x80000, rar5), "-"},
      {"rar before the windows", behind(program(64), 0xfff0, rar4), "-"},
      // The search runs into the file's end and stops there.
      {"a program that ends inside a 7z header", program(0x30000) + header.substr(0, 31), "-"},
      {"a program that ends inside a rar signature", program(0x10000) + rar5.substr(0, 7), "-"},
      {"a program of headers only", program(0x400, 0x100000), "-"},
  };
  const std::string before = at(32769, "CD001", 40000);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(kind_of(r.bytes), r.kind);
    // Here the member is followed by 4096 'x' bytes, not a footer, so a search window that runs to
    // the file's end stays inside the member.
    EXPECT_EQ(kind_of(r.bytes, before, pad), r.kind) << "as a member";
  }
}

TEST(container_kind, a_failed_read_is_reported)
{
  // A head of 'x' gives no lister and no TNEF, so the first read is the footer's at size - 512,
  // which fails on fd -1.
  const std::string head(512, 'x');
  container_kind k{};
  // Cleared first, so EBADF can only come from the call under test.
  errno = 0;
  // 64 bytes, the least scratch container_kind_of accepts.
  std::array<char, 64> scratch;
  EXPECT_EQ(
      container_kind_of({-1, 0, 100000}, reinterpret_cast<const unsigned char*>(head.data()), head.size(), scratch, &k),
      -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
