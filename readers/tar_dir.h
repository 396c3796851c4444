// The names of an uncompressed tar's members, read in-process: the header's
// own name (V7, with the ustar prefix joined), a GNU long name ('L'), and
// a pax "path" or "GNU.sparse.name" record ('x' and Solaris' 'X' for the
// next member, 'g' for all that follow). Readers differ in which of these
// they show when an entry has several, so each is yielded; a pax value with
// a NUL in it also as cut there, as bsdtar shows it.
#pragma once

#include "readers/dir_read.h"

#include <cstddef>

constexpr std::size_t tar_block = 512;
constexpr std::size_t tar_entries_max = 65536; // headers read, extension headers included

// Whether a 512-byte block is a tar header: its checksum field holds the
// sum of its bytes (that field taken as blanks), as unsigned or signed
// bytes, as old writers summed; an all-zero block is not a header. V7 tars
// carry no magic, so this is how a tar is known.
bool tar_header_valid(const unsigned char* block);

// Yields every name of the tar in file, header by header until an end
// block, a header whose checksum fails, or the file's end. 0 at the end,
// the sink's value when it stopped, -1 with errno when a read failed.
int tar_dir_read(const dir_file& file, const member_sink& sink);
