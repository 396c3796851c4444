// The name a file compressed alone by Microsoft's COMPRESS.EXE restores
// under: "invoice.ex_" is expanded by Windows' expand and opened by 7-Zip
// as "invoice.exe". Two forms: SZDD stores the character the compressed
// name replaced with '_' (or none); KWAJ may store the name and its
// extension in optional header fields. Only the header is read: the names
// need no decompression.
#pragma once

#include "readers/dir_read.h"

#include <cstddef>
#include <string_view>

constexpr std::size_t ms_compress_magic_bytes = 8;
constexpr std::string_view szdd_magic{"SZDD\x88\xf0\x27\x33", ms_compress_magic_bytes};
constexpr std::string_view kwaj_magic{"KWAJ\x88\xf0\x27\xd1", ms_compress_magic_bytes};

// KWAJ's stored name and extension, their NUL excluded: DOS 8.3.
constexpr std::size_t kwaj_stem_max = 8;
constexpr std::size_t kwaj_ext_max = 3;

// Whether bytes (len of them) begin an SZDD or KWAJ file.
bool ms_compress_starts(const unsigned char* bytes, std::size_t len);

// Yields the names the file restores under, given name, the one it came
// under (a path's last part is taken): for SZDD, 7-Zip's (the name's '_'
// replaced by the stored character, 7-Zip's guess from its extension when
// none is stored, or the name without its last extension when it ends in
// no '_'), which is also Windows' expand -r; for KWAJ, the stored name and
// extension (the extension alone after the name's stem) and the name
// without its suffix as for SZDD. A name already yielded, or empty, is not
// yielded again. 0 at the end (a header that ends early yields what it
// held), the sink's value when it stopped, -1 with errno when a read
// failed.
int ms_compress_read(const dir_file& file, std::string_view name, const member_sink& sink);
