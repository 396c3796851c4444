// Recognising a container by its content: which lister, if any, can list
// a file's members. Reads the file, judges nothing.
#pragma once

#include "scanner/state.h"

#include <sys/types.h>

#include <cstddef>

// Which outside program lists a file's members: bsdtar for zip (Office
// files too), 7z, rar, cab, tar (plain or compressed) and ISO 9660 images,
// tnef for TNEF (winmail.dat).
enum class archive_lister { none, bsdtar, tnef };

// The file's start that archive_kind reads, and how far back from its end
// it looks for a zip's end record (the record and the longest comment).
constexpr std::size_t archive_head_bytes = 512;
constexpr std::size_t zip_end_search_bytes = 22 + 65535;

// Judges an open regular file of size bytes by its content alone, never by
// its name: a zip named Statement.pdf is a zip. A zip is also recognised by
// its end record alone, since zip readers find the members from the end and
// open a zip behind any prefix. Reads through buffer. -1 with errno when
// the file cannot be read.
int archive_kind(int fd, off_t size, step_buffer_t& buffer, archive_lister* kind);
