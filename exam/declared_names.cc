#include "exam/declared_names.h"

#include "common/diag.h"
#include "common/lowercase.h"
#include "common/sys.h"
#include "exam/attach.h"
#include "readers/container.h"
#include "readers/declared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

constexpr std::size_t read_block_bytes = 16384;

// Parts kept whose names and sizes are remembered, to be set against the
// unpacker's files; past this many a part is still kept, and is listed
// again should the unpacker have written it too.
constexpr std::size_t decoded_parts_max = 256;
// Decoded bytes gathered before a write: base64 decodes a line at a time.
constexpr std::size_t part_write_bytes = 16384;
constexpr std::size_t part_name_max = 40;

// What comparing a kept part with one of the unpacker's files costs at
// least, in bytes of the comparison budget: its opens and reads.
constexpr std::uint64_t compare_cost_min = 4096;

// The names the message declares for its leaf parts, kept for the archive
// step's question whether a part named as a document is named so in every
// field (declared_names_agree). Past either limit no part is taken as a
// document: the safe side.
constexpr std::size_t document_names_max = 256; // names ending as a document's
constexpr std::size_t leaf_names_max = 1024;    // leaf parts followed

// What the names of one leaf say so far: the one document format all of
// them end in, or none once one names no document or another format.
struct leaf_names {
  bool named;
  doc_format agreed;
};

// A declared name of a document format, lowercased and whole, and the leaf
// it names: the one being read, or else the next, whose header it is in.
// (A Content-Description, reported at the end of a part that has no other
// name, then counts for the next leaf: one name more to agree there.)
struct document_name {
  std::array<char, attach_name_max + 1> name;
  std::uint32_t leaf;
};

struct declared_table {
  bool ready;           // the message was read whole within the limits
  bool beyond;          // a limit was passed
  bool in_leaf;         // a leaf part is being read
  std::uint32_t leaves; // leaf parts started, numbered from 1
  std::size_t count;
  std::array<document_name, document_names_max> names;
  std::array<leaf_names, leaf_names_max + 2> of_leaf;
};

// Static storage, as the reader's: one message at a time.
declared_table& names_table()
{
  static declared_table t;
  return t;
}

void table_start()
{
  declared_table& table = names_table();
  table.ready = false;
  table.beyond = false;
  table.in_leaf = false;
  table.leaves = 0;
  table.count = 0;
  table.of_leaf.fill({false, doc_format::none});
}

void table_leaf_start()
{
  declared_table& table = names_table();
  table.in_leaf = true;
  if (++table.leaves > leaf_names_max) table.beyond = true;
}

void table_leaf_end() { names_table().in_leaf = false; }

void table_name(const long_name& name)
{
  declared_table& table = names_table();
  if (table.beyond) return;
  const std::uint32_t leaf = table.in_leaf ? table.leaves : table.leaves + 1;
  const doc_format format = zip_document_format_of_name(long_name_ends(name).as_saved);
  leaf_names& l = table.of_leaf[leaf];
  if (!l.named) l = {true, format};
  else if (l.agreed != format) l.agreed = doc_format::none;
  // Only a name of a document format can be a document's; one longer than
  // any file name can be no file's.
  if (format == doc_format::none || name.length > attach_name_max) return;
  if (table.count == table.names.size()) {
    table.beyond = true;
    return;
  }
  document_name& d = table.names[table.count++];
  std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  // Whole, as its length is within attach_name_max.
  const std::size_t len = std::min(std::strlen(shown.data()), d.name.size() - 1);
  std::memcpy(d.name.data(), shown.data(), len);
  d.name[len] = '\0';
  d.leaf = leaf;
}

struct kept_part {
  std::array<char, part_name_max> name;
  off_t size;
  bool removed; // the unpacker wrote the same bytes
};

// The decoded leaf parts of the message, each looked at as it streams: one
// that starts like a container is written into the work directory, where
// the archive step lists it as it lists the unpacker's files. The unpacker
// drops some parts (a boundary too long for it, nesting too deep), and
// clients show them all the same.
struct decoded_parts {
  unsigned ordinal; // leaf parts so far, from 1
  std::array<unsigned char, container_head_bytes> head;
  std::size_t head_len;
  bool deciding; // the head is still being gathered
  int fd;        // the part's file while it is written, else -1
  off_t size;
  std::size_t buffered;
  int error; // errno of a failed write: the reading goes on, the run defers
  std::size_t kept_count;
  // Bytes the comparisons with the unpacker's files may still read: a
  // message of many parts of one size would otherwise have each compared
  // with each. Honest ones read each kept part and its twin once; past the
  // budget a part is kept and listed twice, which costs time only.
  std::uint64_t compare_left;
  bool over_budget;
  std::uint64_t message_bytes; // of the file read
  std::array<kept_part, decoded_parts_max> kept;
  std::array<char, part_write_bytes> out;
  std::array<char, part_name_max> name; // of the part being written
};

// Static storage, as the reader's.
decoded_parts& kept_parts()
{
  static decoded_parts d;
  return d;
}

int flush_part(decoded_parts* d)
{
  const int r = write_all(d->fd, d->out.data(), d->buffered);
  d->buffered = 0;
  return r;
}

void drop_part(decoded_parts* d)
{
  d->error = errno;
  close(d->fd);
  d->fd = -1;
  unlink(d->name.data());
}

int put_part(decoded_parts* d, const char* bytes, std::size_t n)
{
  d->size += static_cast<off_t>(n);
  while (n > 0) {
    if (d->buffered == d->out.size() && flush_part(d) == -1) return -1;
    const std::size_t take = n < d->out.size() - d->buffered ? n : d->out.size() - d->buffered;
    std::memcpy(d->out.data() + d->buffered, bytes, take);
    d->buffered += take;
    bytes += take;
    n -= take;
  }
  return 0;
}

// Its own name, numbered by its place in the message; one the unpacker
// already took (it names files after the message's words) gets a random
// tail.
int open_part(decoded_parts* d)
{
  std::snprintf(d->name.data(), d->name.size(), "mime-part-%u", d->ordinal);
  int fd = open(d->name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd == -1 && errno == EEXIST) {
    std::snprintf(d->name.data(), d->name.size(), "mime-part-%u.XXXXXX", d->ordinal);
    fd = mkostemp(d->name.data(), O_CLOEXEC);
  }
  return fd;
}

// The head is complete, or the part ended first: keep the part or not.
bool decide(decoded_parts* d)
{
  d->deciding = false;
  if (!container_may_start(d->head.data(), d->head_len)) return false;
  d->fd = open_part(d);
  if (d->fd == -1) {
    d->error = errno;
    return false;
  }
  d->size = 0;
  if (put_part(d, reinterpret_cast<const char*>(d->head.data()), d->head_len) == -1) {
    drop_part(d);
    return false;
  }
  return true;
}

void part_start(void* ctx)
{
  auto* d = static_cast<decoded_parts*>(ctx);
  table_leaf_start();
  ++d->ordinal;
  d->head_len = 0;
  d->deciding = d->error == 0;
  d->buffered = 0;
}

bool part_bytes(void* ctx, const char* bytes, std::size_t n)
{
  auto* d = static_cast<decoded_parts*>(ctx);
  if (d->deciding) {
    const std::size_t take = n < d->head.size() - d->head_len ? n : d->head.size() - d->head_len;
    std::memcpy(d->head.data() + d->head_len, bytes, take);
    d->head_len += take;
    if (d->head_len < d->head.size()) return true;
    if (!decide(d)) return false;
    bytes += take;
    n -= take;
  }
  if (d->fd == -1) return false;
  if (put_part(d, bytes, n) == -1) {
    drop_part(d);
    return false;
  }
  return true;
}

void part_finish(void* ctx)
{
  auto* d = static_cast<decoded_parts*>(ctx);
  table_leaf_end();
  if (d->deciding && d->head_len > 0) decide(d);
  d->deciding = false;
  if (d->fd == -1) return;
  const int fd = d->fd;
  if (flush_part(d) == -1 || close(fd) == -1) {
    d->error = errno;
    unlink(d->name.data());
  } else if (d->kept_count < d->kept.size()) {
    kept_part& k = d->kept[d->kept_count++];
    k.name = d->name;
    k.size = d->size;
    k.removed = false;
  }
  d->fd = -1;
}

// Whether two open files hold the same bytes, read through buffer.
int same_content(int a, int b, std::span<char> buffer, bool* same)
{
  const std::size_t half = buffer.size() / 2;
  for (off_t at = 0;; at += static_cast<off_t>(half)) {
    const ssize_t ga = pread_retry(a, buffer.data(), half, at);
    const ssize_t gb = pread_retry(b, buffer.data() + half, half, at);
    if (ga == -1 || gb == -1) return -1;
    *same = ga == gb && std::memcmp(buffer.data(), buffer.data() + half, static_cast<std::size_t>(ga)) == 0;
    if (!*same || ga == 0) return 0;
  }
}

// The unpacker's file that holds the same bytes as a kept part makes that
// part's file go: each container is listed once.
int drop_if_unpacked(decoded_parts* d, std::span<char> buffer, const char* name)
{
  for (std::size_t k = 0; k < d->kept_count; ++k)
    if (std::strcmp(d->kept[k].name.data(), name) == 0) return 0;
  struct stat st {};
  if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(st.st_mode)) return 0;
  for (std::size_t k = 0; k < d->kept_count; ++k) {
    kept_part& part = d->kept[k];
    if (part.removed || part.size != st.st_size) continue;
    const std::uint64_t cost = std::max(compare_cost_min, 2 * static_cast<std::uint64_t>(st.st_size));
    if (d->compare_left < cost) {
      d->over_budget = true;
      return 0;
    }
    d->compare_left -= cost;
    const int a = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (a == -1) return -1;
    fd_guard ga(a);
    const int b = open(part.name.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (b == -1) return -1;
    fd_guard gb(b);
    bool same = false;
    if (same_content(a, b, buffer, &same) == -1) return -1;
    if (!same) continue;
    if (unlink(part.name.data()) == -1) return -1;
    part.removed = true;
    return 0;
  }
  return 0;
}

struct judged {
  const examination& e;
  verdict* v;
};

int judge_declared(void* ctx, const long_name& name)
{
  const auto* j = static_cast<const judged*>(ctx);
  table_name(name);
  return judge_name(j->e.s, {name_origin::declared, &name, nullptr, nullptr}, j->v) ? 1 : 0;
}

// The reading itself: the outcome, or -1 once v defers. *read counts the
// message's bytes.
int read_message(const examination& e, const char* file, mime_reader& reader, verdict* v, std::uint64_t* read)
{
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    verdict_defer(v, "error reading msg file for declared names errno: %d\n", errno);
    return -1;
  }
  fd_guard guard(fd);
  static_assert(read_block_bytes <= step_buffer_bytes);
  char* const block = e.r.step_buffer.data();
  for (;;) {
    // Names in charsets that are slow to convert make a message slow to
    // read: the limit over the steps holds here too.
    if (deadline_left_ms(e.limit) == 0) {
      verdict_defer(v, "unpacking time limit of %d seconds reached, declared names not all read\n", e.s.unpack_timeout);
      return -1;
    }
    const ssize_t got = read_retry(fd, block, read_block_bytes);
    if (got < 0) {
      verdict_defer(v, "error reading msg file for declared names errno: %d\n", errno);
      return -1;
    }
    if (got == 0) return reader.end();
    *read += static_cast<std::uint64_t>(got);
    const int outcome = reader.feed(block, static_cast<std::size_t>(got));
    if (outcome != declared_none) return outcome;
  }
}

// Reads file and judges each name it declares: true when the reading passed
// and kept parts, which are then to be set against the unpacker's files.
bool read_declared(const examination& e, const char* file, verdict* v)
{
  // Half a megabyte of lines, frames and fields: static storage, whose
  // pages cost a fault only when the message reaches them.
  static mime_reader reader;
  decoded_parts& parts = kept_parts();
  parts.ordinal = 0;
  parts.fd = -1;
  parts.error = 0;
  parts.kept_count = 0;
  table_start();
  const part_sink to_parts{part_start, part_bytes, part_finish, &parts};
  judged j{e, v};
  // Without archives listed, nothing would look into a kept part.
  reader.begin({&j, judge_declared}, e.s.archive_check ? &to_parts : nullptr);
  parts.message_bytes = 0;
  const int outcome = read_message(e, file, reader, v, &parts.message_bytes);
  if (parts.fd != -1) close(parts.fd); // the reading ended inside a kept part
  if (outcome == -1 || outcome == declared_match) return false;
  if (outcome == declared_beyond) {
    verdict_refuse(v, reader.why());
    return false;
  }
  if (parts.error != 0) {
    verdict_defer(v, "error writing decoded part errno: %d\n", parts.error);
    return false;
  }
  // The leaves are followed only with the part sink, as the archive step
  // that asks runs only then.
  declared_table& table = names_table();
  table.ready = e.s.archive_check && !table.beyond;
  if (table.beyond && e.s.shows(debug_progress))
    diag("declared names past their table's limits: no part is taken as a document\n");
  return parts.kept_count > 0;
}

// The kept parts set against every entry of the work directory t holds.
void set_against_unpacked(const examination& e, const part_table& t, verdict* v)
{
  decoded_parts& parts = kept_parts();
  parts.compare_left = 4 * parts.message_bytes + (std::uint64_t{1} << 20);
  parts.over_budget = false;
  const std::span<char> buffer(e.r.step_buffer.data(), e.r.step_buffer.size());
  const auto set_against = [&](const char* name) {
    if (drop_if_unpacked(&parts, buffer, name) == 0) return false;
    verdict_defer(v, "error comparing decoded part with %s errno: %d\n", name, errno);
    return true;
  };
  for (std::size_t k = 0; k < t.count; ++k)
    if (set_against(part_name(t, t.parts[k]))) return;
  parts_past_each(t, e.r, v, set_against);
  if (parts.over_budget && e.s.shows(debug_progress))
    diag("decoded parts past their comparison budget: some are listed twice\n");
}

// Whether a kept part is still in the work directory: one of those not
// remembered may be.
bool kept_parts_stay()
{
  const decoded_parts& parts = kept_parts();
  if (parts.kept_count == parts.kept.size()) return true;
  for (std::size_t k = 0; k < parts.kept_count; ++k)
    if (!parts.kept[k].removed) return true;
  return false;
}

} // namespace

void declared_names(const examination& e, part_table* t, verdict* v)
{
  if (!read_declared(e, e.r.msg_file.data(), v)) return;
  set_against_unpacked(e, *t, v);
  if (v->what == outcome::pass && kept_parts_stay()) (void)parts_build(t, e.r, e.s.archive_check, e.r.step_buffer, v);
}

void declared_names_in(const examination& e, const char* file, part_table* t, verdict* v)
{
  if (!read_declared(e, file, v)) return;
  // The table holds nothing yet of what was unpacked of this entity.
  if (parts_build(t, e.r, e.s.archive_check, e.r.step_buffer, v) == -1) return;
  set_against_unpacked(e, *t, v);
}

bool declared_names_agree(const char* file_name, doc_format f)
{
  const declared_table& table = names_table();
  if (!table.ready || f == doc_format::none) return false;
  std::array<char, attach_name_max + 1> wanted;
  if (std::strlen(file_name) >= wanted.size()) return false;
  std::snprintf(wanted.data(), wanted.size(), "%s", file_name);
  lowercase(wanted.data());
  bool declared = false;
  for (std::size_t k = 0; k < table.count; ++k) {
    const document_name& d = table.names[k];
    if (std::strcmp(d.name.data(), wanted.data()) != 0) continue;
    declared = true;
    if (!table.of_leaf[d.leaf].named || table.of_leaf[d.leaf].agreed != f) return false;
  }
  return declared;
}
