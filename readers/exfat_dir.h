// The names of an exFAT volume's files and directories, read in-process
// from its directory entry sets: Windows mounts exFAT (a memory card's
// image, a partition of a VHD), while neither 7-Zip nor bsdtar reads it.
// Every name is yielded with the directories above it, "dir/sub/name".
#pragma once

#include "readers/dir_read.h"

#include <cstddef>

constexpr std::size_t exfat_boot_sector_bytes = 512;
constexpr std::size_t exfat_depth_max = 32;       // directories below the root
constexpr std::size_t exfat_entries_max = 131072; // 32-byte directory entries read per volume
constexpr std::size_t exfat_component_max = 255;  // bytes of a directory's name kept for the paths below it

// Whether a first sector (head, at least 512 bytes) is an exFAT boot
// sector: "EXFAT   " at 3, the 55 AA signature, and sector and cluster
// shifts within their ranges.
bool exfat_boot_sector(const unsigned char* head, std::size_t len);

// Yields every file's and directory's name of the volume in file, depth
// first. A directory's clusters follow its FAT chain, or run on when its
// stream says there is no chain; no more directory clusters are read than
// the volume holds, so chains that loop, and directories that hold an
// ancestor, end. A directory too deep, or pointing outside the volume, is
// not entered; the walk ends after exfat_entries_max entries. A file stored
// in one run of clusters gives its data range. 0 at the end, the sink's
// value when it stopped, -1 with errno when a read failed.
int exfat_dir_read(const dir_file& file, const member_sink& sink);
