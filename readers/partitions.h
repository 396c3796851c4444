// The partitions of a disk image: Windows attaches a raw image or a fixed
// VHD on a double-click and gives every partition of its MBR or GPT a drive
// letter, while 7-Zip lists the partitions themselves (or the one file
// system when there is only one), so their files must be read here. This
// reader only finds the windows [at, at + size) of the image that hold a
// partition; what is inside each is sniffed like any file.
//
// Sectors are 512 bytes, as in every VHD and most raw images; a 4K-sector
// GPT is not read. GPT checksums are not checked: a table whose CRC is
// wrong is still read, which shows more than Windows would, never less.
#pragma once

#include "readers/dir_read.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::uint64_t partition_sector_bytes = 512;
constexpr std::size_t partitions_max = 128;        // partitions yielded per image
constexpr int partitions_logical_max = 64;         // extended boot records followed
constexpr std::uint32_t gpt_entries_max = 128;     // entries of the GPT array read
constexpr std::uint32_t gpt_entry_bytes_max = 512; // a larger entry size is no GPT

enum class partition_scheme : unsigned char { none, mbr, gpt };

struct partition {
  std::uint64_t at; // in the disk, from its first byte
  std::uint64_t size;
  unsigned number; // MBR: 1 to 4 primary, 5 on logical; GPT: entry index + 1
};

struct partition_table {
  partition_scheme scheme;
  std::size_t count;
  // Entries that point outside the disk, at the table itself, past an
  // extended chain that goes backwards, or beyond the bounds above: what
  // they hold is not seen.
  std::size_t dropped;
  std::array<partition, partitions_max> parts;
};

// Whether a first sector (head, at least 512 bytes) holds an MBR whose
// entries hold together: the 55 AA signature, every boot flag 00 or 80,
// and at least one entry with a type, each such entry starting after the
// MBR and holding a sector. A FAT boot sector and a DOS program end in
// 55 AA too, but carry code or nothing where the entries stand.
bool partitions_mbr_plausible(const unsigned char* head, std::size_t len);

// The disk inside the file: a fixed VHD's data before its 512-byte footer,
// else the whole file. 1 when the file is a fixed VHD, 0 when it is not, -1
// with errno when it could not be read.
int partitions_disk(const dir_file& file, dir_file* disk);

// The partitions of the disk, every one inside it and none over its own
// table: a GPT when its header stands at LBA 1, else the MBR's primary and
// logical ones. 0 (out->count may be 0), -1 with errno when a read failed.
int partitions_read(const dir_file& disk, partition_table* out);
