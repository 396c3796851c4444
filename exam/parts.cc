/*
 * Builds the table of parts from the work directory. Each entry's name is copied into one shared
 * names buffer, and the entry is opened without following links or blocking, then sniffed once
 * from a single head read for document kind, signed data and, when asked, container kind. Entries
 * past the part slots or name bytes are only counted in past. The table is then sorted bytewise so
 * parts_hold can binary-search it, and part_name_judged hands one entry's name to the judge as an
 * unpacked file.
 */
#include "exam/parts.h"

#include "common/sys.h"
#include "exam/attach.h"
#include "readers/name.h"
#include "readers/ole2.h"
#include "readers/pdf_probe.h"
#include "readers/pkcs7.h"
#include "readers/rtf_objects.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>

// Every reader decides its kind from the same one head read, so that read must cover each reader's
// window.
static_assert(part_head_bytes >= pdf_head_bytes && part_head_bytes >= ole2_head_bytes &&
              part_head_bytes >= rtf_head_bytes && part_head_bytes >= pkcs7_head_bytes);
// name_at is 32 bits, so every name offset must fit it.
static_assert(parts_max <= UINT32_MAX && part_names_bytes <= UINT32_MAX);

document_kind document_kind_of(const char* head, std::size_t len)
{
  // The first kind recognised wins, so a head matching two kinds takes the earlier check's kind.
  if (ole2_recognised(head, len)) return document_kind::compound;
  if (rtf_recognised(head, len)) return document_kind::rtf;
  if (len >= 4 && std::memcmp(head, "PK\x03\x04", 4) == 0) return document_kind::zip;
  if (pdf_recognised(head, len)) return document_kind::pdf;
  return document_kind::none;
}

namespace {

// Sniffs the entry p names, once: what it is, its size, its kinds. 0, or
// -1 with errno when it could be opened or read but not to its end.
int sniff(part* p, const char* name, bool sniff_containers, step_buffer_t& buffer)
{
  // O_NONBLOCK: a FIFO must not stop the run; O_NOFOLLOW: a link is not
  // something the unpacking wrote, and is judged by its name alone.
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // These errors leave the part unsniffed and non-regular instead of deferring the run; any other
  // open failure is an error.
  if (fd == -1) return errno == ELOOP || errno == ENOENT || errno == ENXIO ? 0 : -1;
  fd_guard guard(fd);
  struct stat st {};
  if (fstat(fd, &st) == -1) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  p->regular = true;
  p->size = static_cast<std::uint64_t>(st.st_size);
  p->ino = st.st_ino;
  // An empty file has no head, so its kinds stay none.
  if (p->size == 0) return 0;
  std::array<char, part_head_bytes> head;
  const ssize_t got = pread_retry(fd, head.data(), head.size(), 0);
  if (got == -1) return -1;
  const auto have = static_cast<std::size_t>(got);
  p->document = document_kind_of(head.data(), have);
  p->signed_data =
      have >= pkcs7_head_min && pkcs7_signed_start(reinterpret_cast<const unsigned char*>(head.data()), have);
  if (!sniff_containers) return 0;
  // The container sniffer sees at most container_head_bytes of the head.
  const std::size_t container_have = have < container_head_bytes ? have : container_head_bytes;
  return container_kind_of({fd, 0, p->size}, reinterpret_cast<const unsigned char*>(head.data()), container_have,
                           std::span<char>(buffer.data(), buffer.size()), &p->container);
}

} // namespace

int parts_build(part_table* t, const run_state& r, bool sniff_containers, step_buffer_t& buffer, verdict* v)
{
  t->count = 0;
  t->names_used = 0;
  t->past = 0;
  int failed = 0;
  walk_work_dir(r, v, [&](const char* name) {
    const std::size_t len = std::strlen(name) + 1;
    // A full table still lets the walk go on (false), so every further entry is counted in past.
    if (t->count == t->parts.size() || t->names.size() - t->names_used < len) {
      ++t->past;
      return false;
    }
    part& p = t->parts[t->count];
    p = part{static_cast<std::uint32_t>(t->names_used), false, 0, container_kind{}, document_kind::none, false, 0};
    std::memcpy(t->names.data() + t->names_used, name, len);
    // names_used advances only after a successful sniff, so a failed entry's copied name is never
    // kept.
    if (sniff(&p, name, sniff_containers, buffer) == -1) {
      verdict_defer(v, "error reading %s errno: %d\n", name, errno);
      failed = -1;
      return true;
    }
    t->names_used += len;
    ++t->count;
    return false;
  });
  // walk_work_dir may itself defer v, which also ends the build.
  if (failed == -1 || v->what != outcome::pass) return -1;
  const char* names = t->names.data();
  // parts_hold's binary search relies on this strcmp order.
  std::sort(t->parts.begin(), t->parts.begin() + static_cast<std::ptrdiff_t>(t->count),
            [names](const part& a, const part& b) { return std::strcmp(names + a.name_at, names + b.name_at) < 0; });
  return 0;
}

bool parts_hold(const part_table& t, const char* name)
{
  const char* names = t.names.data();
  const auto end = t.parts.begin() + static_cast<std::ptrdiff_t>(t.count);
  const auto at = std::lower_bound(t.parts.begin(), end, name, [names](const part& p, const char* n) {
    return std::strcmp(names + p.name_at, n) < 0;
  });
  return at != end && std::strcmp(names + at->name_at, name) == 0;
}

bool part_name_judged(const examination& e, const char* d_name, verdict* v)
{
  // ripmime keeps the blank after the colon of a header value it names a
  // part by (Content-Location: x); blanks there are not part of the name.
  const char* from = d_name + std::strspn(d_name, " \t");
  // static reuse keeps the name out of the stack; the name is cut to attach_name_max bytes.
  static long_name name;
  long_name_clear(&name);
  long_name_add(&name, std::string_view(from, strnlen(from, attach_name_max)));
  return judge_name(e.s, {name_origin::unpacked_file, &name, nullptr, from}, v);
}
