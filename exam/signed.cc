#include "exam/signed.h"

#include "common/sys.h"
#include "exam/attach.h"
#include "exam/declared_names.h"
#include "exam/unpack.h"
#include "readers/pkcs7.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The entity's own file lives only while it is unpacked and read; mkostemp
// makes its tail unique.
constexpr char entity_pattern[] = "signed-entity.XXXXXX";

struct signed_part {
  std::array<char, NAME_MAX + 1> name;
  ino_t ino; // all of them lie in the one directory
};

struct signed_parts {
  std::array<ino_t, signed_parts_max> opened;
  std::size_t opened_count;
  // Found by the latest walk and not opened before; one more than fits is
  // kept to be named over budget.
  std::array<signed_part, signed_parts_max + 1> found;
  std::size_t found_count;
};

bool was_opened(const signed_parts& p, ino_t ino)
{
  for (std::size_t k = 0; k < p.opened_count; ++k)
    if (p.opened[k] == ino) return true;
  return false;
}

// Whether the entry is a regular file that starts as signed data: 0 with
// *is_signed and *ino, or -1 with errno. The table has sniffed its own
// entries; this is for those it had no room for.
int sniff(const char* name, bool* is_signed, ino_t* ino)
{
  *is_signed = false;
  struct stat st {};
  if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == -1) return -1;
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(pkcs7_head_min)) return 0;
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) return -1;
  fd_guard guard(fd);
  std::array<unsigned char, pkcs7_head_bytes> head;
  const ssize_t got = pread_retry(fd, head.data(), head.size(), 0);
  if (got == -1) return -1;
  *is_signed = pkcs7_signed_start(head.data(), static_cast<std::size_t>(got));
  *ino = st.st_ino;
  return 0;
}

// Keeps a signed part not opened before; true once found is full.
bool take_signed(signed_parts* p, const char* name, ino_t ino)
{
  if (was_opened(*p, ino)) return false;
  signed_part& part = p->found[p->found_count++];
  const std::size_t len = strnlen(name, part.name.size() - 1);
  std::memcpy(part.name.data(), name, len);
  part.name[len] = '\0';
  part.ino = ino;
  return p->found_count == p->found.size();
}

// The signed parts the work directory (as t holds it) holds that were not
// opened yet, in the table's order.
void find_signed(const examination& e, const part_table& t, signed_parts* p, verdict* v)
{
  p->found_count = 0;
  for (std::size_t k = 0; k < t.count; ++k) {
    const part& q = t.parts[k];
    if (q.signed_data && take_signed(p, part_name(t, q), q.ino)) return;
  }
  parts_past_each(t, e.r, v, [&](const char* name) {
    bool is_signed = false;
    ino_t ino = 0;
    if (sniff(name, &is_signed, &ino) == -1) {
      verdict_defer(v, "error reading unpacked file %s errno: %d\n", name, errno);
      return true;
    }
    return is_signed && take_signed(p, name, ino);
  });
}

struct copying {
  int from;
  int to;
  step_buffer_t& buffer;
};

int copy_range(void* context, std::uint64_t at, std::uint64_t len)
{
  const auto* c = static_cast<const copying*>(context);
  while (len > 0) {
    const std::size_t want = len < c->buffer.size() ? static_cast<std::size_t>(len) : c->buffer.size();
    const ssize_t got = pread_retry(c->from, c->buffer.data(), want, static_cast<off_t>(at));
    if (got == -1) return -1;
    if (got == 0) {
      errno = EIO; // the file shrank under the reader
      return -1;
    }
    if (write_all(c->to, c->buffer.data(), static_cast<std::size_t>(got)) == -1) return -1;
    at += static_cast<std::uint64_t>(got);
    len -= static_cast<std::uint64_t>(got);
  }
  return 0;
}

// The entity file goes however its reading ends.
struct entity_file {
  std::array<char, sizeof entity_pattern> name;
  int fd;
  entity_file() : name{}, fd(-1)
  {
    std::memcpy(name.data(), entity_pattern, sizeof entity_pattern);
    fd = mkostemp(name.data(), O_CLOEXEC);
  }
  entity_file(const entity_file&) = delete;
  entity_file& operator=(const entity_file&) = delete;
  ~entity_file()
  {
    const int saved = errno;
    if (fd != -1) close(fd);
    if (name[0] != '\0') unlink(name.data());
    errno = saved;
  }
};

// Writes the entity of one signed part and has it read: what ripmime
// writes of it joins the work directory, its declared names are judged.
void open_part(const examination& e, part_table* t, const char* name, verdict* v)
{
  const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd == -1) return verdict_defer(v, "error reading signed part %s errno: %d\n", name, errno);
  fd_guard guard(fd);
  struct stat st {};
  if (fstat(fd, &st) == -1) return verdict_defer(v, "error reading signed part %s errno: %d\n", name, errno);
  entity_file entity;
  if (entity.fd == -1) {
    entity.name[0] = '\0';
    return verdict_defer(v, "error writing signed entity errno: %d\n", errno);
  }
  copying c{fd, entity.fd, e.r.step_buffer};
  pkcs7_found found = pkcs7_found::none;
  if (pkcs7_signed_content({fd, 0, static_cast<std::uint64_t>(st.st_size)}, {copy_range, &c}, &found) == -1)
    return verdict_defer(v, "error copying signed entity of %s errno: %d\n", name, errno);
  if (found == pkcs7_found::none) return;
  if (found == pkcs7_found::damaged) {
    judge_opaque(e.s, name, opaque_reason::signed_damaged, v);
    return;
  }
  const int closing = close(entity.fd);
  entity.fd = -1;
  if (closing == -1) return verdict_defer(v, "error writing signed entity errno: %d\n", errno);
  // A status of ripmime's own is about the entity, which the outer
  // message's unpacking did not meet: the message is judged, not deferred
  // for ever. What it wrote before it gave up is still judged.
  const int status = run_ripmime_on(e.s, e.r, entity.name.data(), e.limit);
  if (status == -1) return verdict_defer(v, "ripmime error on the signed entity of %s\n", name);
  if (status != 0 && judge_opaque(e.s, name, opaque_reason::signed_damaged, v)) return;
  declared_names_in(e, entity.name.data(), t, v);
}

} // namespace

void open_signed(const examination& e, part_table* t, verdict* v)
{
  static signed_parts parts;
  parts.opened_count = 0;
  // Each reading of the table finds what the level before wrote: the depth
  // is the readings'.
  for (int depth = 0;; ++depth) {
    find_signed(e, *t, &parts, v);
    if (v->what != outcome::pass || parts.found_count == 0) return;
    for (std::size_t k = 0; k < parts.found_count; ++k) {
      const signed_part& part = parts.found[k];
      if (depth == signed_depth_max) {
        if (judge_opaque(e.s, part.name.data(), opaque_reason::signed_too_deep, v)) return;
        continue;
      }
      if (parts.opened_count == signed_parts_max) {
        judge_opaque(e.s, part.name.data(), opaque_reason::over_budget, v);
        return;
      }
      parts.opened[parts.opened_count++] = part.ino;
      open_part(e, t, part.name.data(), v);
      if (v->what != outcome::pass) return;
    }
    if (depth == signed_depth_max) return;
    // What this level unpacked joins the table; its entities' files are gone.
    if (parts_build(t, e.r, e.s.archive_check, e.r.step_buffer, v) == -1) return;
  }
}
