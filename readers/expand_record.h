// The records quelmar-expand writes about the containers it opens, and the
// scanner's reader of them. The expander runs libarchive over hostile
// bytes in a child of its own; what it prints is as hostile as the names
// it copies, so the form leaves a name no way to pose as a record: every
// field ends in a NUL, which no name libarchive returns holds, and a
// record states its kind and how many fields follow before any of them.
//
// A record: its kind byte, a reason byte, a count byte, then count fields.
//   name:    the path of a member from the top container down, one field
//            per level, the member's own name last (count >= 1);
//   opaque:  the path of a container whose content is hidden, and why
//            (count 0: the top container itself);
//   file:    one field in decimal, the number of the file in the scanner's
//            folder of children that holds the content of the member the
//            name record before it named (count 1);
//   end:     two fields in decimal, the bytes decompressed and the entries
//            read, the last record of an expansion that finished.
#pragma once

#include "readers/name.h"

#include <cstddef>
#include <cstdint>

constexpr char expand_kind_name = 'n';
constexpr char expand_kind_opaque = 'o';
constexpr char expand_kind_file = 'f';
constexpr char expand_kind_end = 'e';
constexpr char expand_no_reason = '-';

// Why a part is opaque: the reason byte of an opaque record.
constexpr char expand_unlistable = 'u';  // libarchive cannot read it
constexpr char expand_encrypted = 'c';   // its names or members are encrypted
constexpr char expand_over_budget = 'b'; // the message's budget ran out inside it
constexpr char expand_too_deep = 'd';    // a container below the deepest level opened

// The deepest level opened: the top container is level 1, a container
// inside it level 2. A compressed tar is one level, as a recipient's
// program shows it.
constexpr int expand_levels_max = 16;

// A path one level longer is the path of a container past the deepest
// level, which an opaque record names.
constexpr unsigned expand_fields_max = expand_levels_max + 1;

// What one message's expansions may cost together, at every level: bytes
// decompressed (what a member's content streams through, each level it
// passes counted) and entries read. A part the budget cuts is opaque; the
// verdict never depends on the machine's speed.
//
// 256 MiB: the slowest of libarchive's decompressors (bzip2) gives it in
// about three seconds of CPU, zlib and zstd in well under one; an
// ordinary tar.gz of business documents of a few tens of megabytes, read
// through, uses a fraction, and the members of a zip that are only looked
// at cost their first bytes. 65,536 entries: as many as a listing has room
// for, far more than any mail carries.
constexpr std::uint64_t expand_bytes_budget = std::uint64_t{256} << 20;
constexpr std::uint64_t expand_entries_budget = 65536;

// Bytes of one member written out as a child (a document inside an
// archive): as the documents step keeps of a compound file found inside
// another document. A larger one is not written, and is opaque.
constexpr std::uint64_t child_file_bytes_max = std::uint64_t{64} << 20;

// The expander's address space, and its CPU seconds: limits of the child
// that no input may pass. Its own budget keeps within both long before.
constexpr std::uint64_t expand_address_space_bytes = std::uint64_t{256} << 20;
constexpr int expand_cpu_seconds = 10;

// Reads the expander's output a chunk at a time in fixed memory, yielding
// one record at a time. A name field is kept as long_name keeps any name
// (lowercased, its ends for the comparison and the record); the fields in
// front of it are kept the same way, joined by '/', as the path above it.
// Pure and linear in its input.
struct expand_reader {
  int state;
  char kind;
  char reason;
  unsigned count;           // fields of the record under way
  unsigned field;           // the field being read
  bool record_done;         // expand_feed completed a record
  bool bad;                 // the output broke the form: nothing after it is read
  long_name above;          // fields before the last, '/' between them
  long_name last;           // the last field
  std::uint64_t numbers[2]; // an end or file record's fields
  bool number_bad;          // an end or file record's field was not a decimal number
};

void expand_start(expand_reader* r);

// Consumes bytes up to and including the end of the next record, or all
// of them: returns how many were consumed. When r->record_done is set,
// the record is in r until the next call. Once r->bad is set, nothing is
// consumed any more.
std::size_t expand_feed(expand_reader* r, const char* bytes, std::size_t len);

// At the end of the output: whether it ended between records.
bool expand_finish(const expand_reader* r);
