// The names of a zip's members, read in-process without inflating anything,
// in each view a recipient's program takes: the central directory (Explorer,
// 7-Zip, Python's zipfile), the local headers met front to back (streaming
// extractors, bsdtar among them, which also go on past a damaged entry), and
// Info-ZIP's Unicode Path field in either. Names are compared as raw bytes:
// a name flagged UTF-8 that is not UTF-8 still has an ending; one with a
// NUL in it also as cut there, which is all that bsdtar, unzip and zipfile
// show of "invoice.exe\0.pdf".
#pragma once

#include "readers/dir_read.h"

#include <cstddef>

// Per view: names past this many are not read. Each costs a read at most.
constexpr std::size_t zip_entries_max = 65536;

// How far back from the end the end record is looked for (the record and
// the longest comment), and how many candidates found there are tried: a
// comment may hold the signature too.
constexpr std::size_t zip_end_search_bytes = 22 + 65535;
constexpr int zip_end_candidates_max = 16;

// Yields the names of every view of the zip in file, which may sit behind
// any prefix. 0 when each view has been read as far as it goes, the sink's
// value when it stopped the reading, -1 with errno when a read failed.
int zip_dir_read(const dir_file& file, const member_sink& sink);
