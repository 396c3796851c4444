// The original file names gzip stores in its member headers: a lone
// "invoice.exe.gz" shows "invoice.exe" once 7-Zip or gunzip -N unpacks it.
// A member's end is known only by inflating it, so the members after the
// first are found by their header's signature, which a header must match
// closely (method, flags with a name, extra flags, system).
#pragma once

#include "readers/dir_read.h"

#include <cstddef>

constexpr std::size_t gzip_members_max = 1024;

// Whether bytes (at least 10) begin a gzip member header that stores a
// name.
bool gzip_named_header(const unsigned char* bytes);

// Yields the stored name of every member of the gzip file (none for a
// member that stores none). 0 at the end, the sink's value when it stopped,
// -1 with errno when a read failed.
int gzip_name_read(const dir_file& file, const member_sink& sink);
