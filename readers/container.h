// Which readers see into a file, judged by its content alone, never by its
// name: a zip named Statement.pdf is a zip, a tar has no magic to show but
// its header checksum, a disk image is known by its boot sector or footer.
#pragma once

#include "readers/dir_read.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

// The outside program that lists a format the scanner does not read
// itself, or does not read all the way down: quelmar-expand for every
// format libarchive reads (zip, tar under any compression, a file
// compressed alone, 7z, rar, cab, ar, cpio, ISO 9660, LZH, xar, rpm), at
// any depth; 7-Zip for the disk images Windows mounts (UDF, FAT, NTFS, VHD,
// VHDX) and those macOS mounts (UDIF, known by its trailer, HFS+ and
// APFS), and for ARJ, none of which libarchive reads; tnef for TNEF
// (winmail.dat).
// bsdtar's listing form is still read (listing.h) but no container goes
// to it.
enum class archive_lister { none, bsdtar, sevenzip, tnef, expand };

// The readers that see into one file: any of the in-process directory
// readers, and at most one lister. udf asks 7-Zip for the UDF view of an
// image that may also be ISO 9660 (a bridge disc, which Windows mounts as
// UDF). partitioned: a disk image (raw or a fixed VHD) whose MBR or GPT
// holds partitions, each a file of its own to sniff (partitions.h); 7-Zip
// is then not asked. exfat: an exFAT volume, read in process. ms_compress:
// a file compressed alone by COMPRESS.EXE, its restored name read in
// process (ms_compress.h).
struct container_kind {
  bool zip;
  bool tar;
  bool iso;
  bool gzip;
  bool udf;
  bool exfat;
  bool partitioned;
  bool ms_compress;
  archive_lister lister;
};

// How much of the file's start is read at once, and where ISO 9660 and UDF
// volume descriptors are looked for: sector 16 on, 2048 bytes apiece.
constexpr std::size_t container_head_bytes = 512;
constexpr off_t volume_descriptors_at = 32768;
constexpr int volume_descriptors_max = 16;

// A self-extractor: a program (MZ, or ELF) with a 7z or rar behind it,
// which libarchive (so Windows' own archive support) opens where it looks
// for one, whatever the file is named. A 7z's start header (32 bytes,
// its checksum right) lies within [0x27000, 0x60000), or within 0x39000
// bytes from the end of a PE program's sections when they end within
// 8 MiB; a rar's signature starts at a multiple of 16 from 0x10000 on,
// within 128 KiB for rar 4 and 512 KiB for rar 5. Nowhere else is looked:
// about 1 MiB of a program is read, and a section table of up to 65535
// entries (2.5 MiB).
constexpr std::uint64_t sfx_7z_from = 0x27000;
constexpr std::uint64_t sfx_7z_to = 0x60000;
constexpr std::uint64_t sfx_7z_behind_sections = 0x39000;
constexpr std::uint64_t sfx_sections_reach = 0x800000;
constexpr std::uint64_t sfx_rar_from = 0x10000;
constexpr std::uint64_t sfx_rar4_to = 0x20000;
constexpr std::uint64_t sfx_rar5_to = 0x80000;

// Whether bytes (len of them) begin an ARJ archive's main header, whole:
// the id 0x60 0xEA, a basic header of 30 to 2600 bytes and its CRC-32.
bool container_arj_header(const unsigned char* bytes, std::size_t len);

// Whether any reader sees into the file.
bool container_known(const container_kind& kind);

// Whether a file that starts with these bytes (its first
// container_head_bytes, or all of a shorter one) may be a container, by its
// start alone: what is worth keeping of bytes that are not yet a file.
bool container_may_start(const unsigned char* head, std::size_t head_len);

// Judges a file by its content: a whole regular file, or a member stored
// inside another container, the window [base, base + size) of the outer
// file. head holds its first bytes (up to container_head_bytes, fewer for
// a shorter file), which the caller has read; the ends of a zip and the
// volume descriptors are read here, the ends and a self-extractor's
// windows through scratch (64 bytes or more: the larger, the fewer reads).
// -1 with errno when the file cannot be read.
int container_kind_of(const dir_file& file, const unsigned char* head, std::size_t head_len, std::span<char> scratch,
                      container_kind* kind);
