#include "exam/examine.h"

#include "common/sys.h"
#include "exam/archive.h"
#include "exam/attach.h"
#include "exam/declared_names.h"
#include "exam/documents.h"
#include "exam/encoded.h"
#include "exam/parts.h"
#include "exam/signed.h"
#include "exam/unpack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The steps of one part, cheapest first: its name, then what it holds as a
// container (read in process, then a lister or the expander), then the
// files embedded in it as a document; a part that is neither may be an
// encoded file. True when v is no longer pass.
bool examine_part(const examination& e, archive_budgets* archives, part_table& t, std::uint32_t k, verdict* v)
{
  const part& p = t.parts[k];
  const char* file = part_name(t, p);
  // A child's name was judged as its parent's member; records show its
  // path from the part of the message it came out of.
  const char* name = part_shown(t, p);
  if (p.parent == no_parent && part_name_judged(e, name, v)) return true;
  const bool container = e.s.archive_check && container_known(p.container);
  // Containers are looked into only with the check on, and an encoded
  // file is one to a recipient's program.
  const bool encoded = e.s.archive_check && !container && p.document == document_kind::none && p.size > 0;
  if (!p.regular || (!container && !encoded && p.document == document_kind::none)) return false;
  const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd == -1) {
    verdict_defer(v, "error opening %s errno: %d\n", name, errno);
    return true;
  }
  fd_guard guard(fd);
  if (container) {
    archives->expanding.parent = k;
    archive_part(e, archives, name, {fd, 0, p.size}, p.container, v);
    if (v->what != outcome::pass) return true;
    // A lister read fd as its standard input, from the offset they share.
    if (p.document != document_kind::none && lseek(fd, 0, SEEK_SET) == -1) {
      verdict_defer(v, "error reading %s errno: %d\n", name, errno);
      return true;
    }
  }
  if (p.document != document_kind::none) document_part(e, name, file, fd, p.size, p.document, v);
  if (encoded) encoded_part(e, name, {fd, 0, p.size}, v);
  return v->what != outcome::pass;
}

// The entries the table had no room for: each judged by its name, in the
// directory's order; their content is not examined, which makes the
// message opaque.
void examine_past_table(const examination& e, const part_table& t, verdict* v)
{
  parts_past_each(t, e.r, v, [&](const char* name) { return part_name_judged(e, name, v); });
  if (v->what == outcome::pass) (void)judge_opaque(e.s, "message", opaque_reason::too_many_parts, v);
}

// A part, then its children (appended to the table by its steps, one
// after another), each with its own children before the next: depth
// first, as a recipient opens them. The depth is the children's, capped.
bool examine_tree(const examination& e, archive_budgets* archives, part_table& t, std::uint32_t k, verdict* v)
{
  const std::size_t first = t.count;
  if (examine_part(e, archives, t, k, v)) return true;
  const std::size_t end = t.count;
  for (std::size_t c = first; c < end; ++c)
    if (examine_tree(e, archives, t, static_cast<std::uint32_t>(c), v)) return true;
  return false;
}

// One walk of the table in name order, every part's steps and its
// children's before the next part's; the budgets of listers, expanders
// and documents hold for the whole walk.
void examine_parts(const examination& e, part_table& table, verdict* v)
{
  archive_budgets archives{};
  archive_budgets_start(&archives, e.s, &table);
  documents_start(e.s);
  const std::size_t top = table.count;
  for (std::size_t k = 0; k < top; ++k)
    if (examine_tree(e, &archives, table, static_cast<std::uint32_t>(k), v)) break;
  documents_end();
  if (v->what == outcome::pass && table.past > 0) examine_past_table(e, table, v);
}

} // namespace

verdict examine(const settings& s, run_state& r, const deadline& limit)
{
  verdict v;
  verdict_pass(&v);
  r.children_dir[0] = '\0';
  if (run_ripmime(s, r, limit) != 0) {
    verdict_defer(&v, "ripmime error\n");
    return v;
  }
  if (s.list.count == 0) return v;
  const examination e{s, r, limit};
  // The directory is listed and each file's head read once here; a step
  // that writes into it builds the table again, and only then.
  static part_table table;
  (void)parts_build(&table, r, s.archive_check, r.step_buffer, &v);
  // Signed entities are unpacked beside the message's parts first, so
  // that every step sees their parts as the message's own.
  if (v.what == outcome::pass) open_signed(e, &table, &v);
  // The names the message itself states come first, as the root's own: the
  // reader of them also writes the parts ripmime dropped, which the table
  // must hold, and it reads only the spool file, at no cost of a process.
  if (v.what == outcome::pass) declared_names(e, &table, &v);
  if (v.what == outcome::pass) examine_parts(e, table, &v);
  // An opaque part is decided once every name has been judged.
  verdict_settle_opaque(&v);
  return v;
}
