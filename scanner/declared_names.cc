#include "scanner/declared_names.h"

#include "common/sys.h"
#include "scanner/declared.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr std::size_t read_block_bytes = 16384;

struct judged {
  const examination& e;
  verdict* v;
};

bool judge_declared(void* ctx, const long_name& name)
{
  const auto* j = static_cast<const judged*>(ctx);
  return judge_name(j->e.s, {name_origin::declared, &name, nullptr, nullptr}, j->v);
}

} // namespace

void declared_names(const examination& e, verdict* v)
{
  const int fd = open(e.r.msg_file.data(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return verdict_defer(v, "error reading msg file for declared names errno: %d\n", errno);
  fd_guard guard(fd);
  static_assert(read_block_bytes <= step_buffer_bytes);
  char* const block = e.r.step_buffer.data();
  // Half a megabyte of lines, frames and fields: static storage, whose
  // pages cost a fault only when the message reaches them.
  static mime_reader reader;
  judged j{e, v};
  reader.begin({judge_declared, &j});
  int outcome = declared_none;
  for (;;) {
    // Names in charsets that are slow to convert make a message slow to
    // read: the limit over the steps holds here too.
    if (deadline_left_ms(e.limit) == 0)
      return verdict_defer(v, "unpacking time limit of %d seconds reached, declared names not all read\n",
                           e.s.unpack_timeout);
    const ssize_t got = read_retry(fd, block, read_block_bytes);
    if (got < 0) return verdict_defer(v, "error reading msg file for declared names errno: %d\n", errno);
    if (got == 0) break;
    outcome = reader.feed(block, static_cast<std::size_t>(got));
    if (outcome != declared_none) break;
  }
  if (outcome == declared_none) outcome = reader.end();
  if (outcome == declared_beyond) verdict_refuse(v, reader.why());
}
