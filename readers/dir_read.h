// What the in-process readers of container directories share: the file they
// read (a whole file, or a member stored uncompressed at a range of one), a
// window of it read by pread, and the way they yield member names.
//
// A reader reads a directory as one program a recipient opens the container
// with would read it, yields every name that view shows, and judges nothing:
// the caller compares. A name stored with a NUL in it is yielded twice: as
// stored, and cut at the NUL as the readers that take names for C strings
// show and write it (bsdtar and Windows' tar, Info-ZIP's unzip, Python's
// zipfile). Every length and offset it finds is checked against
// the range it was given; one that points outside ends that view quietly,
// keeping the names yielded so far.
#pragma once

#include "readers/name.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Which reading of a container gave a name.
enum class member_view : unsigned char {
  zip_central,      // the zip's central directory, as Explorer and 7-Zip list it
  zip_local,        // a local header, as a streaming extractor meets it
  zip_unicode_path, // Info-ZIP's Unicode Path extra field, in either place
  tar_header,       // a tar header's own name (ustar prefix joined)
  tar_long_name,    // a GNU long name ('L')
  tar_pax_path,     // a pax "path" record ('x', Solaris' 'X' or 'g')
  tar_sparse_name,  // a pax "GNU.sparse.name" record, GNU's sparse formats' real name
  iso_primary,      // an ISO 9660 name as recorded, ";N" and all
  iso_primary_bare, // the same without ";N" and a trailing dot, as Windows shows it
  iso_joliet,       // the Joliet tree's name, UTF-16 as UTF-8
  iso_rock_ridge,   // a Rock Ridge NM name
  gzip_name,        // a gzip member's stored original name
  exfat_name,       // an exFAT file name entry set's name, UTF-16 as UTF-8
  ms_compress_name, // the name an SZDD or KWAJ file restores under
};

// A short word for a view in diagnostics.
const char* member_view_word(member_view view);

// The bytes [base, base + size) of the open file fd: a whole file, or a
// member stored without compression inside another container.
struct dir_file {
  int fd;
  std::uint64_t base;
  std::uint64_t size;
};

// What a reader knows of a member besides its name: where its data lies in
// the dir_file when it is stored without compression and readable (stored
// is then true), so that a container inside a container can be read in
// turn; and whether its content is encrypted, which its name is not.
struct dir_member {
  member_view view;
  bool stored;
  std::uint64_t data_at;
  std::uint64_t data_size;
  bool encrypted;
  // The name is the stored one cut at its first NUL (each part of a path
  // at its own), as C-string readers show it.
  bool cut;
};

// Called for every name; 0 goes on, anything else stops the reader, which
// then returns that value.
struct member_sink {
  int (*yield)(void* context, const dir_member& member, const long_name& name);
  void* context;
};

// A reader's pread cache: one page, refilled where a read falls outside it,
// so that a directory read front to back costs a read per page.
constexpr std::size_t dir_window_bytes = 4096;

struct dir_window {
  dir_file file;
  std::uint64_t at; // file offset of bytes[0], relative to file.base
  std::size_t used; // bytes held
  std::array<unsigned char, dir_window_bytes> bytes;
};

void dir_window_start(dir_window* w, const dir_file& file);

// Points *out at the bytes [at, at + len) of the file, len at most
// dir_window_bytes: 1 when they are all inside the file, 0 when any lies
// past its end (nothing read), -1 with errno when the read failed.
int dir_window_get(dir_window* w, std::uint64_t at, std::size_t len, const unsigned char** out);

// Little- and big-endian fields.
inline std::uint32_t dir_le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
inline std::uint32_t dir_le32(const unsigned char* p)
{
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t dir_le64(const unsigned char* p)
{
  return dir_le32(p) | static_cast<std::uint64_t>(dir_le32(p + 4)) << 32;
}
inline std::uint32_t dir_be16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }

// A name as stored and as a C-string reader shows it: each part (a path
// component the reader joins itself, or the whole name) up to its first
// NUL.
struct stored_name {
  long_name raw;
  long_name cut;
  bool part_cut; // the current part has met its NUL
  bool has_nul;  // some part held one
};

void stored_name_clear(stored_name* n);
// A new part starts.
void stored_name_part(stored_name* n);
void stored_name_add(stored_name* n, char c);
void stored_name_add(stored_name* n, std::string_view bytes);

// Yields the name as stored, then, when it held a NUL, its cut form with
// member.cut set; a cut form left empty (a NUL first) names nothing and is
// not yielded. The sink's value.
int stored_name_yield(const member_sink& sink, dir_member member, const stored_name& name);

// UTF-16 (big- or little-endian) as UTF-8, a surrogate pair as one code
// point, a lone surrogate as its own three bytes; an odd last byte is
// dropped. Into out, room for 3 bytes per unit; returns the length.
std::size_t dir_utf8_from_utf16(const unsigned char* in, std::size_t len, bool big_endian, char* out);

// Adds bytes [at, at + len) of the file to a name, a window at a time: 1,
// 0 when they run past the end (the name may hold their first pieces), or
// -1 with errno.
int dir_name_add(dir_window* w, std::uint64_t at, std::uint64_t len, stored_name* name);
