#include "exam/documents.h"

#include "common/diag.h"
#include "common/paths.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "exam/attach.h"
#include "exam/budget.h"
#include "exam/child.h"
#include "exam/state.h"
#include "readers/embedded.h"
#include "readers/ole2.h"
#include "readers/pdf_probe.h"
#include "readers/rtf_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// What reading a document came to, beside a match: 1 and -1 as
// check_documents; an unreadable document is opaque.
constexpr int matched = 1;
constexpr int nothing = 0;
constexpr int our_fault = -1;
constexpr int unreadable = 2;
constexpr int not_started = 3; // an outside program could not be started
constexpr int out_of_time = 4; // the message's limit ended an outside program
constexpr int over_budget = 5; // the budget for documents left a program unrun, or ended it

// Office opens a zip as its own only through this part.
constexpr std::string_view office_part = "[Content_Types].xml"sv;

struct document_memory;

// The document being read, and the verdict its names came to.
struct reading {
  const examination& e;
  document_memory& m;
  const char* document;
  verdict* v;
  int found;
};

int judge(void* ctx, const long_name& n)
{
  auto* r = static_cast<reading*>(ctx);
  const candidate c{name_origin::embedded, &n, r->document, nullptr};
  if (!judge_name(r->e.s, c, r->v)) return 0;
  r->found = matched;
  return 1;
}

ssize_t fd_read_at(void* ctx, char* buf, std::size_t len, std::uint64_t at)
{
  return pread_retry(*static_cast<int*>(ctx), buf, len, static_cast<off_t>(at));
}

int read_compound(int fd, std::uint64_t size, reading* r);

// The message's budget for the programs of its documents.
document_budget& budget_of(const reading& r);

// A compound file found inside another document is read back from a file
// of the work directory that has no name, so that no later step lists it
// and it goes when the run does. temp_fd is the source's, -1 until made.
int temp_file(const run_state& run, int& temp_fd)
{
  if (temp_fd != -1) return ftruncate(temp_fd, 0) == -1 ? -1 : temp_fd;
  temp_fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (temp_fd != -1) return temp_fd;
  // File systems without O_TMPFILE: a name of ours, gone at once.
  static std::array<char, spool_name_max + 4> name;
  snprintf(name.data(), name.size(), "tmp.%s", run.unique_name.data());
  temp_fd = open(name.data(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (temp_fd != -1) unlink(name.data());
  return temp_fd;
}

// A compound file handed on a piece at a time, kept to its cap.
struct embedded_file {
  reading* r;
  std::uint64_t written;
  bool too_big;
  bool damaged; // one of the document's compound files could not be read
  int fd;
  int* temp_fd; // the source's temporary file, -1 until made
};

int embedded_start(embedded_file* e)
{
  e->written = 0;
  e->too_big = false;
  e->fd = temp_file(e->r->e.r, *e->temp_fd);
  return e->fd == -1 ? our_fault : nothing;
}

int embedded_bytes(embedded_file* e, const char* bytes, std::size_t len)
{
  if (e->too_big) return nothing;
  if (e->written + len > embedded_compound_max) {
    e->too_big = true;
    return nothing;
  }
  if (pwrite(e->fd, bytes, len, static_cast<off_t>(e->written)) != static_cast<ssize_t>(len)) {
    if (errno == 0) errno = ENOSPC;
    return our_fault;
  }
  e->written += len;
  return nothing;
}

int embedded_end(embedded_file* e)
{
  const int got = e->too_big ? unreadable : read_compound(e->fd, e->written, e->r);
  if (got == unreadable) {
    e->damaged = true;
    return nothing;
  }
  return got;
}

int rtf_file(void* ctx, rtf_file_event event, const char* bytes, std::size_t len)
{
  auto* e = static_cast<embedded_file*>(ctx);
  switch (event) {
  case rtf_file_event::start: return embedded_start(e);
  case rtf_file_event::bytes: return embedded_bytes(e, bytes, len);
  default: return embedded_end(e);
  }
}

int read_rtf(int fd, reading* r, rtf_reader& rtf, int& temp_fd)
{
  embedded_file e{r, 0, false, false, -1, &temp_fd};
  const rtf_sinks sinks{name_sink{r, judge}, &e, rtf_file};
  rtf_start(&rtf);
  auto& chunk = r->e.r.step_buffer;
  for (off_t at = 0;;) {
    const ssize_t got = pread_retry(fd, chunk.data(), chunk.size(), at);
    if (got == -1) return our_fault;
    if (got == 0) break;
    at += got;
    rtf_feed(&rtf, chunk.data(), static_cast<std::size_t>(got), sinks);
    if (rtf.stopped) break;
  }
  const int why = rtf_finish(&rtf, sinks);
  if (why != 0) return why == matched ? matched : our_fault;
  return e.damaged ? unreadable : nothing;
}

char* const lister_env[] = {const_cast<char*>("LC_ALL=C.UTF-8"), nullptr};

// What a document's program came to. A program stopped at its deadline:
// past the message's limit the time was ours, else the budget's. A
// program that failed, crashed or was killed leaves the document
// unreadable, unless it went down at its memory limit, that budget's.
int program_result(const examination& e, const child_result& done)
{
  switch (done.end) {
  case child_end::stopped: return done.value;
  case child_end::over_time: return deadline_left_ms(e.limit) == 0 ? out_of_time : over_budget;
  case child_end::over_output:
  case child_end::over_cpu: return over_budget;
  case child_end::exited:
    if (done.status == 0) return nothing;
    [[fallthrough]];
  case child_end::crashed: return done.near_memory_limit ? over_budget : unreadable;
  case child_end::killed: return unreadable;
  case child_end::not_started: return not_started;
  case child_end::failed: break;
  }
  return our_fault;
}

// Runs path with argv, its standard input on in (-1: none), over a
// document of size bytes, within the message's budget for documents and
// never past document_lister_seconds; hands its output to out's reader,
// ending it past max_bytes.
int run_program(const examination& e, document_budget& budget, const char* path, char* const* argv, int in, off_t size,
                child_output out)
{
  int ms = document_budget_take(&budget, size);
  if (ms == 0) return over_budget;
  if (ms > document_lister_seconds * 1000) ms = document_lister_seconds * 1000;
  const deadline own = deadline_after_ms(ms, e.limit);
  const int left_before = deadline_left_ms(own);
  out.chunk = e.r.step_buffer;
  const child_result done = run_child({path, argv, lister_env, in, &out, child_address_space_bytes, 0, own});
  budget_spend(&budget.time, size, left_before - deadline_left_ms(own));
  return program_result(e, done);
}

off_t size_of(int fd)
{
  struct stat st {};
  return fstat(fd, &st) == -1 ? 0 : st.st_size;
}

struct pdf_output {
  reading* r;
  pdf_listing listing;
};

int pdf_feed(void* ctx, const char* bytes, std::size_t len)
{
  auto* p = static_cast<pdf_output*>(ctx);
  for (std::size_t at = 0; at < len;) {
    at += pdf_listing_feed(&p->listing, bytes + at, len - at);
    if (p->listing.name_done && judge(p->r, p->listing.name) == 1) return matched;
  }
  return nothing;
}

int pdf_finish(void* ctx)
{
  auto* p = static_cast<pdf_output*>(ctx);
  return pdf_listing_finish(&p->listing) && judge(p->r, p->listing.name) == 1 ? matched : nothing;
}

// pdfdetach reads a file by name: it gets a fixed name of ours linked to
// the document, never the name the message gave it.
int list_pdf(const char* document, off_t size, reading* r, pdf_output& pdf_out)
{
  static std::array<char, spool_name_max + 4> link_name;
  snprintf(link_name.data(), link_name.size(), "pdf.%s", r->e.r.unique_name.data());
  if (link(document, link_name.data()) == -1) return our_fault;
  char arg0[] = "pdfdetach";
  char list[] = "-list";
  char enc[] = "-enc";
  char utf8[] = "UTF-8";
  char* argv[] = {arg0, list, enc, utf8, link_name.data(), nullptr};
  pdf_out.r = r;
  pdf_listing_start(&pdf_out.listing);
  const int got = run_program(r->e, budget_of(*r), pdfdetach_path, argv, -1, size,
                              {&pdf_out, pdf_feed, pdf_finish, {}, budget_listing_bytes});
  const int saved = errno;
  unlink(link_name.data());
  errno = saved;
  return got;
}

int read_pdf(int fd, const char* document, reading* r, pdf_probe& probe, pdf_output& pdf_out)
{
  pdf_probe_start(&probe);
  auto& chunk = r->e.r.step_buffer;
  for (off_t at = 0; !probe.may_embed;) {
    const ssize_t got = pread_retry(fd, chunk.data(), chunk.size(), at);
    if (got == -1) return our_fault;
    if (got == 0) break;
    at += got;
    pdf_probe_feed(&probe, chunk.data(), static_cast<std::size_t>(got));
  }
  pdf_probe_finish(&probe);
  return probe.may_embed ? list_pdf(document, size_of(fd), r, pdf_out) : nothing;
}

// Whether the zip open on fd holds Office's part list, read in pieces that
// overlap by the name's length less one.
int is_office_zip(int fd, step_buffer_t& piece, bool* office)
{
  *office = false;
  const std::size_t keep = office_part.size() - 1;
  std::size_t have = 0;
  for (off_t at = 0;;) {
    const ssize_t got = pread_retry(fd, piece.data() + have, piece.size() - have, at);
    if (got == -1) return -1;
    if (got == 0) return 0;
    at += got;
    have += static_cast<std::size_t>(got);
    if (std::string_view(piece.data(), have).find(office_part) != std::string_view::npos) {
      *office = true;
      return 0;
    }
    const std::size_t tail = have < keep ? have : keep;
    std::memmove(piece.data(), piece.data() + have - tail, tail);
    have = tail;
  }
}

// An Office file's members as bsdtar hands them on: those that start as a
// compound file go to the temporary file and are read there.
struct office_output {
  tar_splitter tar;
  embedded_file file;
  bool sniffing; // the member's first bytes are still being gathered
  bool writing;  // the member is a compound file
  std::size_t sniffed;
  std::array<char, ole2_head_bytes> head;
};

int member_bytes(office_output* o, const char* bytes, std::size_t n)
{
  while (o->sniffing && n > 0) {
    o->head[o->sniffed++] = *bytes++;
    --n;
    if (o->sniffed < o->head.size()) continue;
    o->sniffing = false;
    if (!ole2_recognised(o->head.data(), o->head.size())) return nothing;
    o->writing = true;
    int got = embedded_start(&o->file);
    if (got == nothing) got = embedded_bytes(&o->file, o->head.data(), o->head.size());
    if (got != nothing) return got;
  }
  return o->writing ? embedded_bytes(&o->file, bytes, n) : nothing;
}

int office_feed(void* ctx, const char* bytes, std::size_t len)
{
  auto* o = static_cast<office_output*>(ctx);
  for (std::size_t at = 0; at < len;) {
    tar_event event = tar_event::none;
    std::size_t from = 0, n = 0;
    const char* piece = bytes + at;
    at += tar_feed(&o->tar, piece, len - at, &event, &from, &n);
    int got = nothing;
    if (event == tar_event::member_bytes) {
      if (o->tar.member_start) {
        o->sniffing = true;
        o->writing = false;
        o->sniffed = 0;
      }
      got = member_bytes(o, piece + from, n);
    } else if (event == tar_event::member_end) {
      if (o->writing) got = embedded_end(&o->file);
      o->sniffing = o->writing = false;
    } else if (event == tar_event::damaged) {
      return unreadable;
    }
    if (got != nothing) return got;
  }
  return nothing;
}

int office_finish(void* ctx)
{
  auto* o = static_cast<office_output*>(ctx);
  return o->file.damaged ? unreadable : nothing;
}

int read_office(int fd, reading* r, office_output& office_out, int& temp_fd)
{
  bool office = false;
  if (is_office_zip(fd, r->e.r.step_buffer, &office) == -1) return our_fault;
  if (!office) return nothing;
  char arg0[] = "bsdtar";
  char create[] = "-c";
  char file[] = "-f";
  char to_stdout[] = "-";
  char format[] = "--format";
  char pax[] = "pax";
  char from_stdin[] = "@-";
  char* argv[] = {arg0, create, file, to_stdout, format, pax, from_stdin, nullptr};
  tar_start(&office_out.tar);
  office_out.file = embedded_file{r, 0, false, false, -1, &temp_fd};
  office_out.sniffing = office_out.writing = false;
  return run_program(r->e, budget_of(*r), bsdtar_path, argv, fd, size_of(fd),
                     {&office_out, office_feed, office_finish, {}, document_stream_bytes});
}

// All the memory the source takes beyond the shared buffer, one value for
// the run: the readers are large, and only the pages a document touches
// cost anything.
struct document_memory {
  ole2_reader compound;
  rtf_reader rtf;
  pdf_probe probe;
  pdf_output pdf_out;
  office_output office_out;
  int temp_fd;
  document_budget budget;
};

document_budget& budget_of(const reading& r) { return r.m.budget; }

int read_compound(int fd, std::uint64_t size, reading* r)
{
  const doc_status s = ole2_names(&r->m.compound, doc_input{&fd, fd_read_at, size}, name_sink{r, judge});
  if (s == doc_status::stopped) return matched;
  if (s == doc_status::failed) return our_fault;
  return s == doc_status::damaged ? unreadable : nothing;
}

// What a program that could not be started is called in its line.
const char* program_name(bool pdf) { return pdf ? "pdfdetach" : "bsdtar"; }

// Reads the document open on fd by its kind: true when it ended the
// examination (a refusal or a deferral in v).
bool read_document(const examination& e, document_memory& m, const char* name, const char* file, int fd,
                   std::uint64_t size, document_kind kind, verdict* v)
{
  reading r{e, m, name, v, nothing};
  int result = nothing;
  const bool pdf = kind == document_kind::pdf;
  switch (kind) {
  case document_kind::compound: result = read_compound(fd, size, &r); break;
  case document_kind::rtf: result = read_rtf(fd, &r, m.rtf, m.temp_fd); break;
  case document_kind::zip: result = read_office(fd, &r, m.office_out, m.temp_fd); break;
  case document_kind::pdf: result = read_pdf(fd, file, &r, m.probe, m.pdf_out); break;
  case document_kind::none: break;
  }
  if (r.found == matched) return true;
  if (result == out_of_time && e.s.shows(debug_progress))
    diag("unpacking time limit of %d seconds reached, %s stopped\n", e.s.unpack_timeout, program_name(pdf));
  if (result == not_started || result == out_of_time) {
    verdict_defer(v, "%s error\n", program_name(pdf));
    return true;
  }
  if (result == our_fault) {
    verdict_defer(v, "error reading document %s errno: %d\n", name, errno);
    return true;
  }
  // The names read before have been judged; what it holds besides cannot
  // be seen.
  if (result == over_budget) return judge_opaque(e.s, name, opaque_reason::document_over_budget, v);
  return result == unreadable && judge_opaque(e.s, name, opaque_reason::damaged, v);
}

// Tar header fields.
constexpr std::size_t tar_block = 512;
constexpr std::size_t size_at = 124, size_len = 12, type_at = 156;
enum : int { t_header, t_content, t_end_member, t_padding, t_done };

} // namespace

void tar_start(tar_splitter* t)
{
  t->state = t_header;
  t->left = 0;
  t->filled = 0;
  t->regular = false;
  t->member_start = false;
  t->first_pending = false;
  t->pad = 0;
  t->zero_headers = 0;
}

std::size_t tar_feed(tar_splitter* t, const char* bytes, std::size_t len, tar_event* event, std::size_t* from,
                     std::size_t* n)
{
  *event = tar_event::none;
  std::size_t i = 0;
  while (i < len || t->state == t_end_member) {
    if (t->state == t_done) {
      *event = tar_event::end;
      return len;
    }
    if (t->state == t_end_member) {
      t->state = t->left > 0 ? t_padding : t_header;
      *event = tar_event::member_end;
      return i;
    }
    if (t->state == t_padding) {
      const std::size_t k = len - i < t->left ? len - i : static_cast<std::size_t>(t->left);
      i += k;
      t->left -= k;
      if (t->left == 0) t->state = t_header;
      continue;
    }
    if (t->state == t_content) {
      const std::size_t k = len - i < t->left ? len - i : static_cast<std::size_t>(t->left);
      *from = i;
      *n = k;
      i += k;
      t->left -= k;
      t->member_start = t->first_pending;
      t->first_pending = false;
      if (t->left == 0) {
        // Padding to the block follows the content.
        t->left = t->pad;
        t->state = t->regular ? t_end_member : (t->left > 0 ? t_padding : t_header);
      }
      if (t->regular) {
        *event = tar_event::member_bytes;
        return i;
      }
      continue;
    }
    t->header[t->filled++] = bytes[i++];
    if (t->filled < tar_block) continue;
    t->filled = 0;
    bool zero = true;
    for (char c : t->header) zero = zero && c == '\0';
    if (zero) {
      if (++t->zero_headers < 2) continue;
      t->state = t_done;
      *event = tar_event::end;
      return i;
    }
    t->zero_headers = 0;
    if (static_cast<unsigned char>(t->header[size_at]) & 0x80) {
      *event = tar_event::damaged;
      return i;
    }
    std::uint64_t size = 0;
    for (std::size_t k = size_at; k < size_at + size_len; ++k) {
      const char c = t->header[k];
      if (c >= '0' && c <= '7') size = size * 8 + static_cast<std::uint64_t>(c - '0');
      else if (c != ' ' || size != 0) break;
    }
    const char type = t->header[type_at];
    t->regular = type == '0' || type == '\0' || type == '7';
    t->first_pending = true;
    t->left = size;
    t->pad = static_cast<std::uint32_t>((tar_block - size % tar_block) % tar_block);
    if (size > 0) t->state = t_content;
  }
  return i;
}

namespace {

// One for the run, as its pages cost a fault only once a document needs them.
document_memory& memory()
{
  static document_memory m;
  return m;
}

} // namespace

void documents_start(const settings& s)
{
  document_memory& m = memory();
  m.temp_fd = -1;
  document_budget_start(&m.budget, s.unpack_timeout);
}

void document_part(const examination& e, const char* name, const char* file, int fd, std::uint64_t size,
                   document_kind kind, verdict* v)
{
  (void)read_document(e, memory(), name, file, fd, size, kind, v);
}

void documents_end()
{
  // The temporary file belongs to this work directory: a program that
  // examines many messages must not carry it to the next.
  document_memory& m = memory();
  if (m.temp_fd != -1) {
    const int saved = errno;
    close(m.temp_fd);
    m.temp_fd = -1;
    errno = saved;
  }
}
