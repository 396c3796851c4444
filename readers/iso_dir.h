// The names of an ISO 9660 image's files, read in-process from its
// directory records, in every tree a recipient's system may show: the
// primary volume's names as recorded and as Windows shows them (no ";N",
// no trailing dot), the Joliet tree Windows mounts, and the Rock Ridge
// names bsdtar and Linux show. A name with a NUL in it (a Joliet U+0000
// among them) is also yielded cut there, component by component, as bsdtar
// joins a path. UDF is left to an outside lister.
#pragma once

#include "readers/dir_read.h"

#include <cstddef>

constexpr std::uint64_t iso_descriptors_at = 16 * 2048;
constexpr std::size_t iso_descriptor_bytes = 2048;
constexpr int iso_descriptors_max = 32;        // read before the terminator
constexpr int iso_trees_max = 4;               // directory trees walked
constexpr std::size_t iso_entries_max = 65536; // records read per tree
constexpr std::size_t iso_depth_max = 32;      // directories below the root
constexpr int iso_continuations_max = 8;       // Rock Ridge continuation areas per record

// Yields the names of every tree of the image in file. A directory that
// points outside the image, or too deep, is skipped; a tree reads no more
// directory blocks than the image holds, so directories that point at their
// ancestors end. 0 at the end, the sink's value when it stopped, -1 with
// errno when a read failed.
int iso_dir_read(const dir_file& file, const member_sink& sink);
