// Encoded files: a part that is itself uuencoded, xxencoded or BinHex text
// (encoded.h in readers/) names the files a recipient's program restores
// from it, whatever the part is called. Each name is judged as an encoded
// file's, shown as "<part>/<name>" (invoice.uue/invoice.exe): WinRAR lists
// a .uue as an archive, and the record then tells which part held the
// name, as for any container.
#pragma once

#include "exam/judge.h"
#include "readers/dir_read.h"

#include <cstdint>

// Bytes of a part read for encoded files. A longer part is read this far;
// when an encoded file was found in it, what lies past is unseen and the
// part is opaque (over-budget).
constexpr std::uint64_t encoded_scan_bytes = std::uint64_t{16} << 20;

// Reads file (a part of the work directory named name, no container a
// reader knows and no document) for encoded files, judging each name. v
// defers when the file cannot be read.
void encoded_part(const examination& e, const char* name, const dir_file& file, verdict* v);
