// Compound files (OLE2: .doc, .xls, .ppt, .msg, and the oleObject*.bin of
// zip-based Office files): the names of the files embedded in them. A
// Package object's \x01Ole10Native stream names the file behind its icon;
// an Outlook item names each attachment in its long and short file name
// properties, and so do the items attached inside it.
//
// The directory is read as a flat list of entries, in its sector chain's
// order, rather than walked as the tree its sibling and child links make:
// every stream is reached once whatever those links say, so there is no
// depth to bound and no cycle among them to detect, and attachments of
// attached items are found at any level. Free entries are passed over.
#pragma once

#include "readers/embedded.h"
#include "readers/ole_package.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t ole2_head_bytes = 8;
bool ole2_recognised(const char* head, std::size_t len);

// Caps, beyond which a file counts as damaged: directory entries read,
// streams of interest read, and steps taken (sector reads and links
// followed) per sector of the file, which keeps the time linear in its size
// whatever its chains do. A chain longer than the file has sectors loops.
constexpr std::uint32_t ole2_entries_max = 1u << 18;
constexpr std::uint32_t ole2_streams_max = 1024;
constexpr std::uint64_t ole2_steps_per_sector = 16;
constexpr std::uint64_t ole2_steps_base = 1u << 16;
constexpr std::size_t ole2_sector_max = 4096;

struct ole2_sector {
  std::uint32_t number; // which sector the bytes hold; none when 0xffffffff
  std::array<char, ole2_sector_max> bytes;
};

// A place in a chain: the sector at link index, counted from start.
struct ole2_cursor {
  std::uint32_t start;
  std::uint32_t index;
  std::uint32_t sector;
};

// All the memory a reading takes; a caller keeps one, static.
struct ole2_reader {
  doc_input in;
  std::uint32_t shift;
  std::uint32_t sector_size;
  std::uint32_t sectors; // whole or partial sectors after the header
  std::uint32_t major;
  std::uint64_t steps_left;
  std::array<char, 512> header;
  std::uint32_t difat_index; // which DIFAT sector difat holds, counted along its chain
  ole2_sector difat;
  ole2_sector fat;
  ole2_sector minifat;
  ole2_sector mini_stream; // a sector of the root's chain
  ole2_sector data;
  ole2_sector dir;
  ole2_cursor minifat_at;
  ole2_cursor root_at;
  ole2_cursor stream_at;
  std::uint64_t root_size;
  package_reader package;
  utf16_name wide;
  long_name name;
};

// Reads the compound file in, yielding every embedded name to sink.
doc_status ole2_names(ole2_reader* r, const doc_input& in, const name_sink& sink);
