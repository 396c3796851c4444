// The table of parts: every entry the unpacking (and the declared-names
// reader after it) left in the work directory, read once, each file's kind
// sniffed once by its content, sorted by name. The examiner walks it; no
// step lists the directory or sniffs a file again, and the order of the
// walk, so the name a refusal records, no longer depends on the order the
// file system keeps.
#pragma once

#include "exam/attach.h"
#include "exam/judge.h"
#include "exam/state.h"
#include "readers/container.h"

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>

// What a document reader would make of a file, by its first bytes: a
// compound file, an RTF, a zip (an Office file only when its part list is
// found, which the documents step looks for) or a PDF.
enum class document_kind : unsigned char { none, compound, rtf, zip, pdf };

// Bytes of a file's start that decide its kinds and whether it is signed
// data: a PDF's header may stand anywhere in the first kilobyte.
constexpr std::size_t part_head_bytes = 1024;
static_assert(part_head_bytes >= container_head_bytes);

document_kind document_kind_of(const char* head, std::size_t len);

// Entries kept, and the bytes of their names (with a NUL each) together.
// ripmime writes a file per part of the message, so only a message of
// thousands of parts reaches either; the entries past them are named in
// the walk all the same (parts_past_table) but their content is not
// examined: the message is then opaque, decided as any opaque container.
constexpr std::size_t parts_max = 4096;
constexpr std::size_t part_names_bytes = std::size_t{256} << 10;

struct part {
  std::uint32_t name_at; // in the table's names
  bool regular;          // a regular file (not a link, a directory, a FIFO)
  std::uint64_t size;
  container_kind container; // all false, lister none, when not sniffed
  document_kind document;
  bool signed_data; // starts as S/MIME signed data (signed.h), sniffed always
  ino_t ino;        // tells a signed part already opened from one written after it
};

struct part_table {
  std::size_t count;
  std::size_t names_used;
  std::size_t past; // entries the table had no room for
  std::array<part, parts_max> parts;
  std::array<char, part_names_bytes> names;
};

inline const char* part_name(const part_table& t, const part& p) { return t.names.data() + p.name_at; }

// Reads the current directory (the work directory) into t: every entry but
// "." and ".." and the spool files, regular files sniffed through buffer
// (containers only when sniff_containers), sorted bytewise by name. 0, or
// -1 with v deferred when the directory or a file in it cannot be read:
// names not seen could be the forbidden ones. A step that writes into the
// directory builds the table again after it; one that only reads takes
// the table as it is.
int parts_build(part_table* t, const run_state& r, bool sniff_containers, step_buffer_t& buffer, verdict* v);

// Whether the table holds an entry of this name.
bool parts_hold(const part_table& t, const char* name);

// Calls visit(name) for each entry of the work directory the table had no
// room for, in the directory's order, until it returns true; nothing is
// listed when the table holds them all.
template <typename Visit>
void parts_past_each(const part_table& t, const run_state& r, verdict* v, Visit visit)
{
  if (t.past > 0) walk_work_dir(r, v, [&](const char* name) { return !parts_hold(t, name) && visit(name); });
}

// The name step of a part: its directory entry's name judged as the
// unpacked file a recipient sees. True on a refusal.
bool part_name_judged(const examination& e, const char* d_name, verdict* v);
