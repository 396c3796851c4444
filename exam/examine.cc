#include "exam/examine.h"

#include "exam/archive.h"
#include "exam/attach.h"
#include "exam/declared_names.h"
#include "exam/documents.h"
#include "exam/signed.h"
#include "exam/unpack.h"

#include <iterator>

namespace {

// The sources of names, cheapest first: the directory the unpacking wrote,
// then the spooled message read once more, then a lister process for each
// archive, then the documents (read in process; a PDF that can hold a file
// and an Office zip cost a program each). The first verdict that is not
// pass ends the examination.
//
// To add a source: a module with a function of the name_source shape that
// finds its names (with a pure reader for any hostile bytes it reads),
// hands each to judge_name with its own name_origin, and defers through
// verdict_defer when it cannot finish; then one line here, at its place in
// the order of cost.
constexpr name_source sources[] = {
    unpacked_names,
    declared_names,
    archive_members,
    embedded_names,
};

} // namespace

verdict examine(const settings& s, run_state& r, const deadline& limit)
{
  verdict v;
  verdict_pass(&v);
  if (run_ripmime(s, r, limit) != 0) {
    verdict_defer(&v, "ripmime error\n");
    return v;
  }
  if (s.list.count == 0) return v;
  const examination e{s, r, limit};
  // Signed entities are unpacked beside the message's parts, so that the
  // sources see them as the message's own.
  open_signed(e, &v);
  if (v.what != outcome::pass) return v;
  for (name_source source : sources) {
    source(e, &v);
    if (v.what != outcome::pass) break;
  }
  return v;
}
