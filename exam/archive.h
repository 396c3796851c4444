// Archive members: the names inside the archives and TNEF containers that
// unpacking left, judged one level deep, and a second level where a zip,
// tar or ISO image is stored uncompressed in one read in process. ripmime
// does not open archives, and a forbidden program mostly travels inside
// one. This is the step that starts the listers; recognising a container
// is container.h's, reading a listing listing.h's.
#pragma once

#include "exam/budget.h"
#include "exam/judge.h"
#include "exam/parts.h"
#include "exam/state.h"
#include "readers/container.h"
#include "readers/dir_read.h"
#include "readers/listing.h"

#include <cstdint>

// What the message's expansions may still decompress and count, shared
// by every container of the message at every depth; and where the
// documents an expansion writes go: into the table, as children of the
// part at parent (none when table is null).
struct expand_budget {
  std::uint64_t bytes_left;
  std::uint64_t entries_left;
  part_table* table;
  std::uint32_t parent;
};

// What one message's containers may cost together: the listers' time
// (budget.h) and what the expander may decompress and count.
struct archive_budgets {
  lister_budget listing;
  expand_budget expanding;
};

// The budgets of a message as its examination starts; the documents its
// expansions write join table.
void archive_budgets_start(archive_budgets* b, const settings& s, part_table* table);

// The container step of a part: file (a file of the work directory, named
// name, its kind already sniffed and known) has its members read in
// process, listed or expanded within the message's budgets b, and each
// member judged, shown as "<archive>/<member>"; a partitioned image has
// each partition examined the same way. A container the lister cannot read
// (it exits non-zero or dies of a signal it raised itself), whose listing
// runs past its share of time or bytes (the lister is then ended with what
// it started), that the budget leaves no time for, that holds a container
// below the levels read (a member named as one and not read, or any inside
// the one read), a zip member whose content is encrypted, or stored members
// pointing at more bytes than may be examined, is opaque. A member the
// expander finds to be a document (or a TNEF stream) is written to the
// folder of children and joins the table as a child of the part at
// b->expanding.parent, shown as "<archive>/<member>"; one past
// parts_child_room leaves its container opaque: judge_opaque
// decides; the names printed or read before have been judged. Defers when a
// lister could not be run (exit 126 or 127 too: it never started), was
// killed from outside, ran past the message's deadline (it is then ended
// with what it started; a progress line says so) or could not be read, or
// when the file could not be read: our own fault. Whatever a lister left
// running in a session of its own is ended after it.
void archive_part(const examination& e, archive_budgets* b, const char* name, const dir_file& file,
                  const container_kind& kind, verdict* v);
