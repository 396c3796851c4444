// The one judge: every name a source finds is compared with the list here,
// and every source answers with the one verdict type. Sources find names;
// none compares them or decides.
#pragma once

#include "common/diag.h"
#include "common/spawn.h"
#include "exam/state.h"
#include "readers/name.h"

#include <array>

// Where a candidate name came from: it decides the words of its comparison
// lines and the form of its record name.
enum class name_origin {
  unpacked_file,  // a directory entry the unpacking wrote
  declared,       // a name the message states in its headers or uuencode lines
  archive_member, // a member of a container the unpacking left
  embedded,       // a file embedded in a document
  encoded,        // a file an encoded part (uuencode, xxencode, BinHex) restores
};

struct candidate {
  name_origin origin;
  const long_name* name;
  // archive_member, embedded, encoded: the directory entry holding it,
  // shown in front of the name ("<container>/<name>").
  const char* container;
  // unpacked_file: the entry as read, before lowercasing, which the first
  // comparison line shows.
  const char* as_found;
};

enum class outcome { pass, refuse, defer };

struct verdict {
  outcome what;
  // refuse: the name field of the record.
  std::array<char, attach_name_max + 1> attach_name;
  // defer: the line written at the progress level before the run ends with
  // 71; may be empty.
  std::array<char, diag_line_max> line;
  // Under QUELMAR_OPAQUE=refuse, the first opaque part met: its record,
  // held until every name has been judged (verdict_settle_opaque).
  bool opaque_held;
  std::array<char, attach_name_max + 1> opaque_record;
};

// Whether list entry k ends the name, in either form. Both forms are
// compared so that an entry that itself ends in a dot still matches the
// name as given.
bool attach_entry_matches(const attach_list& list, const name_ends& name, std::size_t k);

// The first list entry that ends the name, or -1.
int attach_match(const attach_list& list, const name_ends& name);

// Puts a shown name into a record name: whole when it fits, else its head
// and tail around "...", so that the ending the list matched still shows.
void attach_name_set(std::array<char, attach_name_max + 1>& attach_name, const char* shown);

// A verdict of pass, no opaque part held.
void verdict_pass(verdict* v);

// Refuses with record as the record's name field, cut in the middle when
// it is longer than attach_name_max.
void verdict_refuse(verdict* v, const char* record);

// Defers with the line (printf-style, ending in "\n").
void verdict_defer(verdict* v, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Compares one candidate with the list: at the comparisons level a line per
// entry compared, the first match ends it. On a match v becomes refuse with
// the candidate's record name and true is returned; else v is left alone.
bool judge_name(const settings& s, const candidate& c, verdict* v);

// Why a container hides what it holds. A source that meets one names it
// to judge_opaque instead of deciding itself.
enum class opaque_reason {
  unlistable,           // its lister could not read it: damaged, an unknown variant, or the lister died of it
  over_time,            // its listing ran past its share of the time
  over_output,          // its listing ran past the bytes a listing may take
  encrypted,            // its names or members are encrypted
  too_deep,             // it holds a container below the depth that is opened
  over_budget,          // expanding it ran past what the message's expansions may decompress or count
  damaged,              // a document whose embedded files cannot be read
  too_many_parts,       // the unpacking wrote more parts than the table of parts holds
  document_over_budget, // a document whose program the message's budget for documents left unrun or ended
  // S/MIME signed data: its entity cannot be read or unpacked, or it lies
  // below the levels of signed data opened. Recorded as damaged and
  // too-deep; their own lines say what the part is.
  signed_damaged,
  signed_too_deep,
};

// The record's name for an opaque container is its path as a member's
// record shows it ("files.zip/inner.zip"), a blank and one word for the
// reason: the name field has no room for a second field (a ':' would
// shift the ones after it); a blank keeps it one field that a reader still
// splits at its last blank.

// A container whose content cannot be seen: at the progress level a line
// naming it and why, then as the settings say. With QUELMAR_OPAQUE=refuse
// the first one's record name above is held in v, which stays pass: a
// forbidden name found anywhere later still gives the record, as a name
// says more than a part that could not be read. Returns false: the
// examination goes on.
bool judge_opaque(const settings& s, const char* container, opaque_reason why, verdict* v);

// The end of an examination: a held opaque part refuses the message unless
// a name did. It refuses one that would defer too: under
// QUELMAR_OPAQUE=refuse that message is refused whatever the names not
// seen, and a retry would come to the same.
void verdict_settle_opaque(verdict* v);

// What every step is given: the settings, the run with its work
// directory (the current directory) and spool files, and the deadline that
// holds for the whole examination.
struct examination {
  const settings& s;
  run_state& r;
  const deadline& limit;
};
