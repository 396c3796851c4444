#include "exam/archive.h"

#include "common/diag.h"
#include "common/paths.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "exam/attach.h"
#include "exam/budget.h"
#include "exam/child.h"
#include "exam/declared_names.h"
#include "exam/judge.h"
#include "exam/state.h"
#include "readers/container.h"
#include "readers/exfat_dir.h"
#include "readers/expand_record.h"
#include "readers/gzip_name.h"
#include "readers/iso_dir.h"
#include "readers/listing.h"
#include "readers/ms_compress.h"
#include "readers/partitions.h"
#include "readers/tar_dir.h"
#include "readers/zip_dir.h"
#include "readers/zip_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

namespace {

// One page for every read of a file or a listing: the first page of the
// buffer all steps share, already touched by the spool.
constexpr std::size_t scratch_bytes = 4096;
static_assert(scratch_bytes <= step_buffer_bytes);

// A minimal environment for the listers: bsdtar drops names it cannot
// convert to the locale's character set, so the C locale would hide every
// non-ASCII name of a zip that declares UTF-8.
// posix_spawn takes the strings as char*, but never writes them.
char* const lister_env[] = {const_cast<char*>("LC_ALL=C.UTF-8"), nullptr};

const char* lister_name(archive_lister kind)
{
  if (kind == archive_lister::tnef) return "tnef";
  if (kind == archive_lister::expand) return "quelmar-expand";
  return kind == archive_lister::sevenzip ? "7zz" : "bsdtar";
}

// A lister that could not do its work is our own fault, not the archive's.
int lister_failed(archive_lister kind, verdict* v)
{
  verdict_defer(v, "%s error\n", lister_name(kind));
  return -1;
}

// 1 when the settings refuse an opaque container, else 0: the examination
// goes on without its members.
int opaque(const examination& e, const char* archive, opaque_reason why, verdict* v)
{
  return judge_opaque(e.s, archive, why, v) ? 1 : 0;
}

// What a listing or an expansion that did not end with exit 0 comes to: 1
// on a refusal, 0 when its opaque container passes, -1 on a deferral. A
// listing's own deadline is the container's share, unless it was the
// message's limit: that time was ours (71). The CPU limit is the
// expander's budget, and a lister's share of time. A lister that never
// started, or was killed from outside, has said nothing of the archive.
int lister_ended(const examination& e, const char* archive, archive_lister kind, const child_result& done, verdict* v)
{
  switch (done.end) {
  case child_end::stopped: return done.value;
  case child_end::over_time:
    if (deadline_left_ms(e.limit) > 0) return opaque(e, archive, opaque_reason::over_time, v);
    if (e.s.shows(debug_progress))
      diag("unpacking time limit of %d seconds reached, %s stopped\n", e.s.unpack_timeout, lister_name(kind));
    return lister_failed(kind, v);
  case child_end::over_output: return opaque(e, archive, opaque_reason::over_output, v);
  case child_end::over_cpu:
    return opaque(e, archive, kind == archive_lister::expand ? opaque_reason::over_budget : opaque_reason::over_time,
                  v);
  case child_end::exited:
  case child_end::crashed: return opaque(e, archive, opaque_reason::unlistable, v);
  case child_end::killed:
  case child_end::not_started:
  case child_end::failed: break;
  }
  return lister_failed(kind, v);
}

// Name endings of the containers a recipient's program opens in turn. A
// listing gives a member's name only, so a member named so stands for a
// container below the one level that is listed: its own members are not
// seen. A name ending in '_' or ".szdd" is COMPRESS.EXE's, which hides the
// name it restores under.
constexpr std::string_view nested_endings[] = {
    ".zip", ".7z",  ".rar", ".cab",  ".tar", ".tgz", ".tbz", ".tbz2", ".txz", ".gz",  ".bz2",  ".xz", ".zst",
    ".iso", ".img", ".vhd", ".vhdx", ".arj", ".lzh", ".ace", ".cpio", ".dmg", ".hfs", ".apfs", "_",   ".szdd",
};

bool ends_in(const long_name& name, std::span<const std::string_view> endings)
{
  const std::string_view saved = long_name_ends(name).as_saved;
  for (std::string_view ending : endings)
    if (saved.size() >= ending.size() && saved.substr(saved.size() - ending.size()) == ending) return true;
  return false;
}

bool names_container(const long_name& name) { return ends_in(name, nested_endings); }

// Name endings of the files a document reader or the TNEF lister reads.
// What a compressed member is, only the expander sees, decompressing its
// first bytes; the scanner inflates nothing, so a container read here
// goes to the expander for a compressed member named so. One named
// otherwise is found by its content only where it is stored as it is, or
// when the container goes to the expander for another reason.
constexpr std::string_view document_endings[] = {
    ".doc", ".dot", ".docm", ".xls", ".xlt", ".xlsm", ".ppt", ".pps", ".pptm", ".msg",
    ".rtf", ".pdf", ".dat", ".tnef", ".wbk", ".pot", ".xla", ".ppa", ".vsd", ".pub",
};

bool names_document(const long_name& name) { return ends_in(name, document_endings); }

// A lister's output as it comes: each name judged, and whether one names
// a container.
struct listing_run {
  const examination& e;
  listing_reader& reader;
  candidate member;
  verdict* v;
  bool nested;
  bool unended; // the output ended inside a name: it counts only if the lister ends well
};

int listing_name(listing_run* l)
{
  if (judge_name(l->e.s, l->member, l->v)) return 1;
  l->nested = l->nested || names_container(l->reader.member);
  return 0;
}

int listing_chunk(void* ctx, const char* bytes, std::size_t len)
{
  auto* l = static_cast<listing_run*>(ctx);
  for (std::size_t at = 0; at < len;) {
    at += listing_feed(&l->reader, bytes + at, len - at);
    if (l->reader.member_done && listing_name(l) == 1) return 1;
  }
  return 0;
}

int listing_end(void* ctx)
{
  auto* l = static_cast<listing_run*>(ctx);
  l->unended = listing_finish(&l->reader);
  return 0;
}

// Lists the members of the archive open on fd (named archive) with its
// lister, which reads it as its standard input: the name, coming from the
// message, is never parsed as an argument. Each name is judged as it comes;
// the listing ends by own. nested_before: the in-process readers met a
// container below the levels read, which makes a listing that ends well
// too deep.
int list_archive(const examination& e, const char* archive, int fd, const container_kind& container,
                 const deadline& own, bool nested_before, verdict* v)
{
  const archive_lister kind = container.lister;
  char bsdtar0[] = "bsdtar";
  char tnef0[] = "tnef";
  char list[] = "-t";
  char file[] = "-f";
  char stdin_name[] = "-";
  char* bsdtar_argv[] = {bsdtar0, list, file, stdin_name, nullptr};
  // A checksum error makes tnef list nothing, yet the names are intact and
  // clients show them: checksums are not checked.
  char ignore_checksum[] = "--ignore-checksum";
  char* tnef_argv[] = {tnef0, list, ignore_checksum, nullptr};
  // 7-Zip lists only a file it can seek in, never its standard input as
  // such; /dev/stdin opens the very file. UDF is asked for by name, since a
  // bridge disc would otherwise be listed as its ISO 9660 side.
  char sevenzip0[] = "7zz";
  char sevenzip_list[] = "l";
  char bare[] = "-ba";
  char technical[] = "-slt";
  char udf[] = "-tUDF";
  char dev_stdin[] = "/dev/stdin";
  char* sevenzip_argv[] = {
      sevenzip0, sevenzip_list, bare, technical, container.udf ? udf : dev_stdin, container.udf ? dev_stdin : nullptr,
      nullptr};
  const char* path = kind == archive_lister::tnef       ? tnef_path
                     : kind == archive_lister::sevenzip ? sevenzip_path
                                                        : bsdtar_path;
  char** argv = kind == archive_lister::tnef       ? tnef_argv
                : kind == archive_lister::sevenzip ? sevenzip_argv
                                                   : bsdtar_argv;

  static listing_reader reader;
  listing_start(&reader, kind);
  listing_run run{e, reader, {name_origin::archive_member, &reader.member, archive, nullptr}, v, false, false};
  const child_output out{
      &run, listing_chunk, listing_end, {e.r.step_buffer.data(), scratch_bytes}, budget_listing_bytes};
  const child_result done = run_child({path, argv, lister_env, fd, &out, child_address_space_bytes, 0, own});
  // Every name on a line the lister ended has been judged, however it
  // ended; a last line it never ended may be a name cut short.
  if (done.end != child_end::exited || done.status != 0) return lister_ended(e, archive, kind, done, v);
  if (run.unended && listing_name(&run) == 1) return 1;
  if (reader.encrypted) return opaque(e, archive, opaque_reason::encrypted, v);
  return run.nested || nested_before ? opaque(e, archive, opaque_reason::too_deep, v) : 0;
}

// What one expansion told besides its names: the first opaque part, and
// what it spent (once it ended well).
struct expansion {
  bool opaque;
  opaque_reason why;
  std::array<char, attach_name_max + 1> opaque_path;
  bool ended;
  std::uint64_t bytes;
  std::uint64_t entries;
};

// "<archive>/<above>/<last>" without the empty parts, cut in the middle.
void expanded_path(const char* archive, const long_name* above, const long_name* last,
                   std::array<char, attach_name_max + 1>& out)
{
  std::array<char, attach_name_max + 2 * long_name_shown_max + 2> whole;
  std::size_t len = static_cast<std::size_t>(std::snprintf(whole.data(), attach_name_max + 1, "%s", archive));
  if (len > attach_name_max) len = attach_name_max;
  for (const long_name* part : {above, last}) {
    if (part == nullptr || part->length == 0) continue;
    std::array<char, long_name_shown_max> shown;
    long_name_shown(*part, shown);
    whole[len++] = '/';
    const std::size_t n = std::strlen(shown.data());
    std::memcpy(whole.data() + len, shown.data(), n + 1);
    len += n;
  }
  whole[len] = '\0';
  attach_name_set(out, whole.data());
}

opaque_reason expand_reason(char reason)
{
  switch (reason) {
  case expand_encrypted: return opaque_reason::encrypted;
  case expand_over_budget: return opaque_reason::over_budget;
  case expand_too_deep: return opaque_reason::too_deep;
  default: return opaque_reason::unlistable;
  }
}

// Files an expansion wrote, taken into the table once it has ended: the
// table's sniffing uses the buffer its output is read through.
struct written_file {
  std::uint64_t number;
  std::array<char, attach_name_max + 1> shown;
};

// An expansion's output as it comes: each record taken in turn.
struct expansion_run {
  const examination& e;
  expand_reader& reader;
  const char* archive;
  expansion* x;
  verdict* v;
  std::uint64_t first; // the numbers the expander may give its files
  std::uint64_t files; // how many
  std::array<written_file, children_max>& written;
  std::size_t written_count;
  bool named; // the record before was a name
  std::array<char, attach_name_max + 1> last_name;
};

// What stops the expander when it breaks its own form, besides a refusal.
constexpr int expansion_broken = 2;

// One record of the expander: 1 when a name was refused, else 0.
// A file record: the file holds the member the name before it named. One
// that names no member, a number outside those given or given twice
// breaks the form.
int take_file(expansion_run& run)
{
  const std::uint64_t n = run.reader.numbers[0];
  if (!run.named || run.reader.number_bad || n < run.first || n - run.first >= run.files ||
      run.written_count == run.written.size())
    return expansion_broken;
  for (std::size_t k = 0; k < run.written_count; ++k)
    if (run.written[k].number == n) return expansion_broken;
  written_file& f = run.written[run.written_count++];
  f.number = n;
  f.shown = run.last_name;
  run.named = false;
  return 0;
}

int take_record(expansion_run& run)
{
  static std::array<char, attach_name_max + 1> path;
  const expand_reader& reader = run.reader;
  if (reader.kind == expand_kind_file) return take_file(run);
  run.named = reader.kind == expand_kind_name;
  if (reader.kind == expand_kind_name) {
    expanded_path(run.archive, &reader.above, nullptr, path);
    const candidate member{name_origin::archive_member, &reader.last, path.data(), nullptr};
    if (judge_name(run.e.s, member, run.v)) return 1;
    if (run.files > 0) expanded_path(run.archive, &reader.above, &reader.last, run.last_name);
    return 0;
  }
  expansion* x = run.x;
  if (reader.kind == expand_kind_end) {
    x->ended = !reader.number_bad;
    x->bytes = reader.numbers[0];
    x->entries = reader.numbers[1];
    return 0;
  }
  // The first opaque part is judged once every name has been.
  if (!x->opaque) {
    x->opaque = true;
    x->why = expand_reason(reader.reason);
    expanded_path(run.archive, &reader.above, &reader.last, x->opaque_path);
  }
  return 0;
}

int expansion_chunk(void* ctx, const char* bytes, std::size_t len)
{
  auto* run = static_cast<expansion_run*>(ctx);
  for (std::size_t at = 0; at < len && !run->reader.bad;) {
    at += expand_feed(&run->reader, bytes + at, len - at);
    if (!run->reader.record_done) continue;
    const int taken = take_record(*run);
    if (taken != 0) return taken;
  }
  // An expander that breaks its own form has broken: what it holds hidden
  // is as unseen as a crash would leave it.
  return run->reader.bad ? expansion_broken : 0;
}

int expansion_end(void* ctx)
{
  auto* run = static_cast<expansion_run*>(ctx);
  if (!expand_finish(&run->reader)) run->x->ended = false;
  return 0;
}

// The format of the zip in file, named name, when it is a document: its
// name (the last part of its path) hands it to a document program, and its
// content is that program's format; a file of the work directory (level 1)
// also under every name the message declares for it, since a client may
// save it under any of them (a child, shown as a path, under its own
// name). Only a name in the table costs the reading.
// 0, or -1 with errno.
int document_format(const examination& e, const char* name, const dir_file& file, int level, doc_format* format)
{
  *format = doc_format::none;
  if (zip_document_format_of_name(name) == doc_format::none) return 0;
  doc_format content = doc_format::none;
  if (zip_document_read(file, &content) == -1) return -1;
  const doc_format f = zip_document_of(name, content);
  if (f == doc_format::none) return 0;
  // A child's path names it after its container, of which the message
  // declares nothing: its own name, in the path's last part, stands alone.
  if (level == 1 && std::strchr(name, '/') == nullptr && !declared_names_agree(name, f)) {
    if (e.s.shows(debug_progress))
      diag("%s is not declared as a document (%s) under every name: a container\n", name, doc_format_word(f));
    return 0;
  }
  *format = f;
  return 0;
}

// What the in-process zip reader made of a container: not read as a zip,
// or read as a container or as a document.
enum class zip_view { unread, container, document };

// The files an expansion wrote join the table as children of the part it
// expanded: 0, 1 on a refusal (of an opaque parent), or -1 on a deferral
// (one could not be read).
int take_children(const examination& e, const expand_budget& budget, const expansion_run& run, verdict* v)
{
  for (std::size_t k = 0; k < run.written_count; ++k) {
    const written_file& f = run.written[k];
    std::array<char, sizeof children_dir_pattern + 24> file;
    std::snprintf(file.data(), file.size(), "%s/%llu", e.r.children_dir.data(),
                  static_cast<unsigned long long>(f.number));
    const int added = parts_add_child(budget.table, budget.parent, file.data(), f.shown.data(), e.s.archive_check,
                                      e.r.step_buffer);
    if (added == -1) {
      verdict_defer(v, "error reading %s errno: %d\n", f.shown.data(), errno);
      return -1;
    }
    if (added == 1 && opaque(e, part_shown(*budget.table, budget.table->parts[budget.parent]),
                             opaque_reason::over_budget, v) == 1)
      return 1;
  }
  return 0;
}

// Expands the container open on fd (named archive) with quelmar-expand,
// within the message's budget and by own: the names at every depth
// judged, then the first part it could not see.
int expand_archive(const examination& e, const char* archive, int fd, const deadline& own, expand_budget* budget,
                   zip_view zip, verdict* v)
{
  if (budget->bytes_left == 0 || budget->entries_left == 0) return opaque(e, archive, opaque_reason::over_budget, v);
  char expand0[] = "quelmar-expand";
  // The name is the expander's data, never an option: it has none.
  std::array<char, attach_name_max + 1> name;
  std::snprintf(name.data(), name.size(), "%s", archive);
  std::array<char, 24> bytes;
  std::array<char, 24> entries;
  std::snprintf(bytes.data(), bytes.size(), "%llu", static_cast<unsigned long long>(budget->bytes_left));
  std::snprintf(entries.data(), entries.size(), "%llu", static_cast<unsigned long long>(budget->entries_left));
  // Whether the part is a document is decided on this side, where the
  // message's declared names are known: the expander takes it as one only
  // when told. The zip reader has decided it for a zip; only a container
  // it did not read as one is looked at here.
  if (zip == zip_view::unread) {
    struct stat st {};
    doc_format format = doc_format::none;
    if (fstat(fd, &st) == -1 ||
        document_format(e, archive, {fd, 0, static_cast<std::uint64_t>(st.st_size)}, 1, &format) == -1) {
      verdict_defer(v, "error reading %s errno: %d\n", archive, errno);
      return -1;
    }
    zip = format != doc_format::none ? zip_view::document : zip_view::container;
  }
  char document[] = {zip == zip_view::document ? '1' : '0', '\0'};
  // The numbers of the files it may write: a range of their own, so that
  // no file of an expansion before is taken for one of this.
  part_table* table = budget->table;
  if (table != nullptr && children_dir_make(&e.r) == -1) {
    verdict_defer(v, "error making the folder of children errno: %d\n", errno);
    return -1;
  }
  const bool room = table != nullptr && parts_child_room(*table) &&
                    table->parts[budget->parent].depth < child_depth_max;
  const std::uint64_t first = table != nullptr ? table->files_named : 0;
  const std::uint64_t files = room ? children_max - table->children : 0;
  if (table != nullptr) table->files_named += files;
  std::array<char, 24> first_text;
  std::array<char, 24> files_text;
  std::snprintf(first_text.data(), first_text.size(), "%llu", static_cast<unsigned long long>(first));
  std::snprintf(files_text.data(), files_text.size(), "%llu", static_cast<unsigned long long>(files));
  char* argv[] = {expand0,
                  name.data(),
                  bytes.data(),
                  entries.data(),
                  document,
                  table != nullptr ? e.r.children_dir.data() : nullptr,
                  first_text.data(),
                  files_text.data(),
                  nullptr};

  static expand_reader reader;
  expand_start(&reader);
  expansion x{};
  static std::array<written_file, children_max> written;
  expansion_run run{e, reader, archive, &x, v, first, files, written, 0, false, {}};
  const child_output out{
      &run, expansion_chunk, expansion_end, {e.r.step_buffer.data(), scratch_bytes}, budget_listing_bytes};
  // It reads the file from its start: the kind was read with pread. Its
  // CPU limit is a limit of its budget's kind.
  const child_result done =
      run_child({expand_path, argv, lister_env, fd, &out, expand_address_space_bytes, expand_cpu_seconds, own});
  if (done.end == child_end::stopped && done.value == 1) return 1;
  // What it wrote before it ended, however it ended, is examined.
  const int taken = take_children(e, *budget, run, v);
  if (taken != 0) return taken;
  if (done.end == child_end::stopped && done.value == expansion_broken)
    return opaque(e, archive, opaque_reason::unlistable, v);
  if (done.end == child_end::exited && done.status == 0 && x.ended) {
    budget->bytes_left -= x.bytes < budget->bytes_left ? x.bytes : budget->bytes_left;
    budget->entries_left -= x.entries < budget->entries_left ? x.entries : budget->entries_left;
    return x.opaque ? opaque(e, x.opaque_path.data(), x.why, v) : 0;
  }
  // An end without its last record leaves the container unseen.
  if (done.end == child_end::exited) return opaque(e, archive, opaque_reason::unlistable, v);
  return lister_ended(e, archive, archive_lister::expand, done, v);
}

// The kind of the file's bytes, its head read into buffer first.
int read_kind(const dir_file& file, step_buffer_t& buffer, container_kind* kind)
{
  const std::size_t want =
      file.size < container_head_bytes ? static_cast<std::size_t>(file.size) : container_head_bytes;
  const ssize_t got = pread_retry(file.fd, buffer.data(), want, static_cast<off_t>(file.base));
  if (got == -1) return -1;
  // The tail search may take the whole buffer: the head goes first.
  std::array<unsigned char, container_head_bytes> head;
  std::memcpy(head.data(), buffer.data(), static_cast<std::size_t>(got));
  return container_kind_of(file, head.data(), static_cast<std::size_t>(got), buffer, kind);
}

// A container stored without compression inside one read here (a zip in a
// zip, an ISO in a zip, a zip in a tar) is read as well, by the same
// readers: one level more, where it costs neither a process nor inflating
// anything. What lies below that level, or in a member that would need
// either, is not seen: the outer container is too deep.

// Whether the readers here see all of a container of this kind.
bool read_in_process(const container_kind& kind)
{
  return (kind.zip || kind.tar || kind.iso || kind.exfat || kind.ms_compress) && kind.lister == archive_lister::none;
}

// The smallest member that can be such a container: an empty zip's end
// record.
constexpr std::uint64_t inner_min_bytes = 22;

// What examining the stored members of one container may cover, in bytes
// of their ranges: this many times its own size, and inner_allowance_bytes
// more. Members of an honest container do not overlap, and each is met in
// at most two views (a zip's directory and local header, an ISO's two
// trees), sniffed, and read when it is a container, its own members
// likewise: far inside the bound. Members a hostile one points at the same
// or overlapping bytes cost their share each time a range is new; once the
// bytes run out, a member left unexamined makes the container opaque.
constexpr std::uint64_t inner_size_factor = 8;
constexpr std::uint64_t inner_allowance_bytes = std::uint64_t{1} << 20;

// Ranges examined, so that many members at one range cost one reading: a
// direct-mapped table, each range in the slot its position picks. A range
// pushed out by another is examined again, within the bytes above.
constexpr std::size_t inner_seen_slots = 1024;

struct inner_range {
  std::uint64_t generation; // the container that examined it; 0: never
  std::uint64_t at;         // in the outer file
  std::uint64_t size;
  container_kind kind;
  bool read; // read as a container one level down, its names judged
};

// A stored member a document reader or the TNEF lister reads, at a range
// of the file.
struct stored_document {
  std::uint64_t at;
  std::uint64_t size;
  std::array<char, attach_name_max + 1> shown;
};

struct inner_state {
  std::uint64_t generation;
  std::uint64_t bytes_left;
  bool spent; // a member was left unexamined
  std::array<inner_range, inner_seen_slots> seen;
  // Stored documents met, written as children once the reading ends
  // unless the expander is to run, which writes them itself; one more than
  // fits makes the container opaque.
  std::size_t documents;
  bool documents_past;
  std::array<stored_document, children_max> document;
};

// One container's examination starts: the table's older entries no longer
// count.
void inner_start(inner_state* s, std::uint64_t size)
{
  ++s->generation;
  const std::uint64_t cap = (std::numeric_limits<std::uint64_t>::max() - inner_allowance_bytes) / inner_size_factor;
  s->bytes_left = (size < cap ? size : cap) * inner_size_factor + inner_allowance_bytes;
  s->spent = false;
  s->documents = 0;
  s->documents_past = false;
}

// Takes size bytes from what is left: false when they are not there.
bool inner_spend(inner_state* s, std::uint64_t size)
{
  if (size > s->bytes_left) {
    s->spent = true;
    return false;
  }
  s->bytes_left -= size;
  return true;
}

struct judged {
  const examination& e;
  verdict* v;
  candidate member;
  const dir_file& file; // the file read: its members' ranges are within it
  int level;            // 1: a file of the work directory; 2: stored inside one
  inner_state* inner;
  std::size_t names = 0;
  bool nested = false;             // a container below the levels read
  bool compressed = false;         // a member whose content is compressed: what it is, only the expander sees
  bool encrypted = false;          // a member whose content is encrypted
  bool unreadable = false;         // a stored container none of the readers found a name in
  bool document = false;           // the zip being read is a document: its parts are no files
  zip_view zip = zip_view::unread; // what the zip view took it for, told to the expander
  bool holds_document = false;     // a compressed member named as a document: what it holds only the expander sees
};

int read_views(judged* j, const container_kind& kind);

// The inner container at member's range, read one level down with its
// members shown as "<archive>/<member>/<inner member>": 1 on a refusal, 0,
// or -1 with errno.
int read_inner(judged* j, const dir_file& file, const container_kind& kind, const long_name& name)
{
  static std::array<char, attach_name_max + 1> path;
  std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  std::array<char, attach_name_max + 1 + long_name_shown_max> whole;
  std::snprintf(whole.data(), whole.size(), "%s/%s", j->member.container, shown.data());
  attach_name_set(path, whole.data());
  judged inner{j->e, j->v, {name_origin::archive_member, nullptr, path.data(), nullptr}, file, 2, j->inner};
  const int r = read_views(&inner, kind);
  j->nested = j->nested || inner.nested;
  j->compressed = j->compressed || inner.compressed;
  j->encrypted = j->encrypted || inner.encrypted;
  j->unreadable = j->unreadable || inner.names == 0;
  j->holds_document = j->holds_document || inner.holds_document;
  return r;
}

// Writes the window's bytes to fd through buffer: 0, or -1 with errno. A
// file shorter than its directory said gives what there is.
int copy_bytes(const dir_file& window, int fd, step_buffer_t& buffer)
{
  for (std::uint64_t done = 0; done < window.size;) {
    const std::uint64_t left = window.size - done;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const ssize_t got = pread_retry(window.fd, buffer.data(), want, static_cast<off_t>(window.base + done));
    if (got == -1 || (got > 0 && write_all(fd, buffer.data(), static_cast<std::size_t>(got)) == -1)) return -1;
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  return 0;
}

// A stored member that a document reader reads by its first bytes, or
// the TNEF lister, is noted to be written as a child. 0, or -1 with errno.
int note_document(judged* j, const dir_file& window, const container_kind& kind, const long_name& name)
{
  std::array<char, part_head_bytes> head;
  const std::size_t want = window.size < head.size() ? static_cast<std::size_t>(window.size) : head.size();
  const ssize_t got = pread_retry(window.fd, head.data(), want, static_cast<off_t>(window.base));
  if (got == -1) return -1;
  const document_kind document = document_kind_of(head.data(), static_cast<std::size_t>(got));
  // A zip is read here or by the expander as a container, documents too.
  if (kind.lister != archive_lister::tnef && (document == document_kind::none || document == document_kind::zip))
    return 0;
  inner_state& s = *j->inner;
  if (s.documents == s.document.size()) {
    s.documents_past = true;
    return 0;
  }
  stored_document& d = s.document[s.documents++];
  d.at = window.base;
  d.size = window.size;
  std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  std::array<char, attach_name_max + 1 + long_name_shown_max> whole;
  std::snprintf(whole.data(), whole.size(), "%s/%s", j->member.container, shown.data());
  attach_name_set(d.shown, whole.data());
  return 0;
}

// A member stored as it is: its bytes are judged by their content, once.
// At the first level a container the readers read is read (*covered then
// tells that its name needs no other look); below it, any such container
// is too deep. 1 on a refusal, 0, or -1 with errno.
int examine_stored(judged* j, const dir_member& member, const long_name& name, bool* covered)
{
  *covered = false;
  if (!member.stored || member.data_size < inner_min_bytes) return 0;
  const dir_file window{j->file.fd, j->file.base + member.data_at, member.data_size};
  inner_range& slot = j->inner->seen[(window.base * 31 + window.size) % inner_seen_slots];
  const bool known = slot.generation == j->inner->generation && slot.at == window.base && slot.size == window.size;
  if (!known) {
    if (!inner_spend(j->inner, window.size)) return 0;
    container_kind kind{};
    if (read_kind(window, j->e.r.step_buffer, &kind) == -1) return -1;
    slot = {j->inner->generation, window.base, window.size, kind, false};
    if (note_document(j, window, kind, name) == -1) return -1;
  }
  // Another container, a lister's or the expander's, is not seen into
  // here: what it holds lies below the levels read, whatever its name.
  if (!read_in_process(slot.kind)) {
    j->nested = j->nested || container_known(slot.kind);
    return 0;
  }
  if (j->level > 1) {
    j->nested = true;
    return 0;
  }
  if (slot.read) {
    *covered = true;
    return 0;
  }
  if (!inner_spend(j->inner, window.size)) return 0;
  slot.read = true;
  *covered = true;
  // A copy: the slot may go to another range while this one is read.
  const container_kind kind = slot.kind;
  return read_inner(j, window, kind, name);
}

// Each in-process view's names go to the judge as they come; a member
// stored as it is may be a container in turn.
int judge_member(void* context, const dir_member& member, const long_name& name)
{
  judged* j = static_cast<judged*>(context);
  ++j->names;
  // A document's parts are its program's, shown to no one as files; what
  // it holds embedded, it does show.
  if (j->document && !zip_document_shows(name)) return 0;
  j->member.name = &name;
  if (judge_name(j->e.s, j->member, j->v)) {
    if (j->e.s.shows(debug_progress))
      diag("archive member found in the %s%s\n", member_view_word(member.view), member.cut ? ", cut at its NUL" : "");
    return 1;
  }
  j->encrypted = j->encrypted || member.encrypted;
  j->compressed = j->compressed || (!member.stored && member.data_size > 0);
  bool covered = false;
  const int r = examine_stored(j, member, name, &covered);
  if (r != 0) return r;
  if (!covered && names_container(name)) j->nested = true;
  if (!covered && (zip_document_format_of_name(long_name_ends(name).as_saved) != doc_format::none ||
                   (!member.stored && names_document(name))))
    j->holds_document = true;
  return 0;
}

// Whether the zip j reads is a document. 0, or -1 with errno.
int read_document(judged* j, bool* document)
{
  doc_format format = doc_format::none;
  if (document_format(j->e, j->member.container, j->file, j->level, &format) == -1) return -1;
  *document = format != doc_format::none;
  if (*document && j->e.s.shows(debug_progress))
    diag("%s is a document (%s): only its embedded objects are compared\n", j->member.container,
         doc_format_word(format));
  return 0;
}

// The in-process readers of the kind over j's file: 1 on a refusal, 0, or
// -1 with errno.
int read_views(judged* j, const container_kind& kind)
{
  const member_sink sink{judge_member, j};
  using reader = int (*)(const dir_file&, const member_sink&);
  const std::pair<bool, reader> readers[] = {{kind.zip, zip_dir_read},
                                             {kind.tar, tar_dir_read},
                                             {kind.iso, iso_dir_read},
                                             {kind.gzip, gzip_name_read},
                                             {kind.exfat, exfat_dir_read}};
  for (const auto& [wanted, read] : readers) {
    if (!wanted) continue;
    // Only the zip reader's names are a document's parts.
    if (read == zip_dir_read) {
      if (read_document(j, &j->document) == -1) return -1;
      j->zip = j->document ? zip_view::document : zip_view::container;
    }
    const int r = read(j->file, sink);
    j->document = false;
    if (r != 0) return r;
  }
  // The name it restores under comes from the name it came under.
  return kind.ms_compress ? ms_compress_read(j->file, j->member.container, sink) : 0;
}

// The stored documents the in-process readers met in file (named
// archive), each written to the folder of children and taken into the
// table, charged to the expansion's bytes: 1 on a refusal, 0, or -1 on a
// deferral. One past the room, the bytes or the cap of one file is
// opaque, over budget.
int write_documents(const examination& e, const char* archive, const dir_file& file, const inner_state& inner,
                    expand_budget* budget, verdict* v)
{
  part_table* table = budget->table;
  if (table == nullptr || inner.documents == 0) return 0;
  if (children_dir_make(&e.r) == -1) {
    verdict_defer(v, "error making the folder of children errno: %d\n", errno);
    return -1;
  }
  for (std::size_t k = 0; k < inner.documents; ++k) {
    const stored_document& d = inner.document[k];
    if (d.size > child_file_bytes_max || d.size > budget->bytes_left || !parts_child_room(*table) ||
        table->parts[budget->parent].depth >= child_depth_max) {
      if (opaque(e, d.shown.data(), opaque_reason::over_budget, v) == 1) return 1;
      continue;
    }
    std::array<char, sizeof children_dir_pattern + 24> name;
    std::snprintf(name.data(), name.size(), "%s/%llu", e.r.children_dir.data(),
                  static_cast<unsigned long long>(table->files_named++));
    const int fd = open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    int copied = fd == -1 ? -1 : copy_bytes({file.fd, d.at, d.size}, fd, e.r.step_buffer);
    if (fd != -1 && close(fd) == -1) copied = -1;
    const int added = copied == -1 ? -1
                                   : parts_add_child(table, budget->parent, name.data(), d.shown.data(),
                                                     e.s.archive_check, e.r.step_buffer);
    if (added == -1) {
      verdict_defer(v, "error writing %s errno: %d\n", d.shown.data(), errno);
      return -1;
    }
    budget->bytes_left -= d.size;
  }
  return inner.documents_past ? opaque(e, archive, opaque_reason::over_budget, v) : 0;
}

// What the in-process readers leave to the lister or the expander. When
// they leave part of a container libarchive reads unseen (no name found, a
// member compressed, encrypted or holding a container below the levels
// read here), deeper asks for the expander, which then tells what it
// cannot see. nested tells 7-Zip's listing still to come that a container
// below the levels read has been met. zip: whether the expander is to take
// the container as a document, as the zip reader decided.
struct seen_in_process {
  bool nested;
  bool deeper;
  zip_view zip;
};

// The in-process readers of the file's directories: 1 on a refusal, 0, or
// -1 on a deferral (the file could not be read).
int read_directories(const examination& e, const char* archive, const dir_file& file, const container_kind& kind,
                     expand_budget* expanding, verdict* v, seen_in_process* seen)
{
  static inner_state inner;
  *seen = {false, false, zip_view::unread};
  if (!(kind.zip || kind.tar || kind.iso || kind.gzip || kind.exfat || kind.ms_compress)) return 0;
  inner_start(&inner, file.size);
  judged j{e, v, {name_origin::archive_member, nullptr, archive, nullptr}, file, 1, &inner};
  const int r = read_views(&j, kind);
  if (r == -1) {
    verdict_defer(v, "error reading %s errno: %d\n", archive, errno);
    return -1;
  }
  if (r != 0) return 1;
  seen->zip = j.zip;
  // The names have been judged: what could not be seen comes after.
  if (inner.spent) return opaque(e, archive, opaque_reason::over_output, v);
  // A file compressed by COMPRESS.EXE alone is none of libarchive's: what
  // its restored name does not tell, the expander cannot either.
  const bool restored_only = kind.ms_compress && !(kind.zip || kind.tar || kind.iso || kind.gzip || kind.exfat);
  const bool expandable =
      !restored_only && (kind.lister == archive_lister::none || kind.lister == archive_lister::expand);
  if (expandable)
    seen->deeper = j.names == 0 || j.encrypted || j.nested || j.compressed || j.unreadable || j.holds_document;
  // The expander, when it runs, writes the stored documents itself.
  if (kind.lister != archive_lister::expand && !seen->deeper) {
    const int written = write_documents(e, archive, file, inner, expanding, v);
    if (written != 0) return written;
  }
  if (expandable) return 0;
  const bool listed_later = kind.lister != archive_lister::none;
  if (j.encrypted) return opaque(e, archive, opaque_reason::encrypted, v);
  if (j.nested && listed_later) seen->nested = true;
  else if (j.nested) return opaque(e, archive, opaque_reason::too_deep, v);
  if (j.unreadable) return opaque(e, archive, opaque_reason::unlistable, v);
  return 0;
}

// Lists the file, open on fd, with its lister or the expander within the
// message's listing and expansion budgets.
int list_in_budget(const examination& e, lister_budget* budget, expand_budget* expanding, const char* name, int fd,
                   off_t size, const container_kind& kind, const seen_in_process& seen, verdict* v)
{
  // A zip, tar or ISO image seen whole in process costs no process at all.
  const bool expand = kind.lister == archive_lister::expand || seen.deeper;
  if (kind.lister == archive_lister::none && !expand) return 0;
  const int ms = budget_for(*budget, size);
  if (ms == 0) return opaque(e, name, opaque_reason::over_time, v);
  const deadline own = deadline_after_ms(ms, e.limit);
  const int left_before = deadline_left_ms(own);
  const int found = expand ? expand_archive(e, name, fd, own, expanding, seen.zip, v)
                           : list_archive(e, name, fd, kind, own, seen.nested, v);
  budget_spend(budget, size, left_before - deadline_left_ms(own));
  return found;
}

// A partitioned disk image: Windows gives each partition a drive letter,
// so each is examined as a file of its own, its members shown as
// "<image>/partition<N>/<member>" (N as partitions.h numbers them). A file
// system 7-Zip reads is copied out of the image first, 7-Zip reading only a
// file it can seek in: at most this many bytes per image, a partition past
// them opaque for its bytes (over_output, recorded as over-budget).
constexpr std::uint64_t partition_copy_bytes_max = std::uint64_t{64} << 20;

// A file of the work directory without a name, holding the window's bytes:
// the walk of the directory never meets it, and it is gone when closed.
// Its descriptor, or -1 with errno.
int copy_window(const dir_file& window, step_buffer_t& buffer)
{
  int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd == -1 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a name no unpacked file holds,
    // gone at once.
    std::array<char, sizeof ".partitionXXXXXX"> named{".partitionXXXXXX"};
    fd = mkostemp(named.data(), O_CLOEXEC);
    if (fd != -1 && unlink(named.data()) == -1) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
  }
  if (fd == -1) return -1;
  fd_guard guard(fd);
  if (copy_bytes(window, fd, buffer) == -1 || lseek(fd, 0, SEEK_SET) == -1) return -1;
  return guard.release();
}

// What the partitions of one image may cover together, in bytes: the
// image's size, and copying for 7-Zip partition_copy_bytes_max of them.
// Honest partitions never overlap; a table whose partitions cover the same
// bytes again and again makes its image opaque once they run out, so that
// reading them costs no more than reading the image once.
struct partition_bytes {
  std::uint64_t read_left;
  std::uint64_t copy_left;
};

// One partition, named path, examined like a file: 1 on a refusal, 0, or
// -1 on a deferral.
int read_partition(const examination& e, lister_budget* budget, expand_budget* expanding, const char* path,
                   const dir_file& window, partition_bytes* left, verdict* v)
{
  if (window.size > left->read_left) return opaque(e, path, opaque_reason::over_output, v);
  left->read_left -= window.size;
  container_kind kind{};
  if (read_kind(window, e.r.step_buffer, &kind) == -1) {
    verdict_defer(v, "error reading %s errno: %d\n", path, errno);
    return -1;
  }
  seen_in_process seen{};
  const int found = read_directories(e, path, window, kind, expanding, v, &seen);
  if (found != 0 || (kind.lister == archive_lister::none && !seen.deeper)) return found;
  if (window.size > left->copy_left) return opaque(e, path, opaque_reason::over_output, v);
  left->copy_left -= window.size;
  const int fd = copy_window(window, e.r.step_buffer);
  if (fd == -1) {
    verdict_defer(v, "error copying %s errno: %d\n", path, errno);
    return -1;
  }
  fd_guard guard(fd);
  return list_in_budget(e, budget, expanding, path, fd, static_cast<off_t>(window.size), kind, seen, v);
}

// The partitions of the image in file, in the order of its table. Entries
// of the table that point outside the image, at the table, or past the
// bounds, hide what they hold: the image is then opaque.
int read_partitions(const examination& e, lister_budget* budget, expand_budget* expanding, const char* image,
                    const dir_file& file, verdict* v)
{
  static partition_table table;
  dir_file disk{};
  if (partitions_disk(file, &disk) == -1 || partitions_read(disk, &table) == -1) {
    verdict_defer(v, "error reading %s errno: %d\n", image, errno);
    return -1;
  }
  static std::array<char, attach_name_max + 1> path;
  partition_bytes left{disk.size, partition_copy_bytes_max};
  for (std::size_t k = 0; k < table.count; ++k) {
    const partition& p = table.parts[k];
    std::array<char, attach_name_max + sizeof "/partition4294967295"> whole;
    std::snprintf(whole.data(), whole.size(), "%s/partition%u", image, p.number);
    attach_name_set(path, whole.data());
    const int r = read_partition(e, budget, expanding, path.data(), {file.fd, disk.base + p.at, p.size}, &left, v);
    if (r != 0) return r;
  }
  return table.dropped > 0 ? opaque(e, image, opaque_reason::unlistable, v) : 0;
}

// The in-process readers, then the lister, of a file of the work directory
// or a partition of one: 1 on a refusal, 0, or -1 on a deferral.
int examine_container(const examination& e, lister_budget* budget, expand_budget* expanding, const char* name,
                      const dir_file& file, const container_kind& kind, verdict* v)
{
  // The directories read here first: they cost no process.
  seen_in_process seen{};
  const int found = read_directories(e, name, file, kind, expanding, v, &seen);
  if (found != 0) return found;
  return list_in_budget(e, budget, expanding, name, file.fd, static_cast<off_t>(file.size), kind, seen, v);
}

} // namespace

void archive_budgets_start(archive_budgets* b, const settings& s, part_table* table)
{
  budget_start(&b->listing, s.unpack_timeout);
  b->expanding = expand_budget{expand_bytes_budget, expand_entries_budget, table, no_parent};
}

void archive_part(const examination& e, archive_budgets* b, const char* name, const dir_file& file,
                  const container_kind& kind, verdict* v)
{
  const int found = examine_container(e, &b->listing, &b->expanding, name, file, kind, v);
  if (found != 0 || !kind.partitioned) return;
  (void)read_partitions(e, &b->listing, &b->expanding, name, file, v);
}
