/*
 * Reads at most encoded_scan_bytes of a part, in preads of at most step_buffer_bytes, and feeds
 * them to the encoded reader. Each name it yields is judged by judge_name as an encoded file's
 * name under the part. When judge_name returns true, the sink returns 1 and the reading ends with
 * v as judged. A pread error defers v.
 */
#include "exam/encoded.h"

#include "common/sys.h"
#include "readers/encoded.h"

#include <cerrno>

namespace {

struct encoded_run {
  const examination& e;
  verdict* v;
  const char* part;
  bool found;
};

int judge_encoded(void* ctx, const long_name& name)
{
  auto* run = static_cast<encoded_run*>(ctx);
  run->found = true;
  return judge_name(run->e.s, {name_origin::encoded, &name, run->part, nullptr}, run->v) ? 1 : 0;
}

} // namespace

void encoded_part(const examination& e, const char* name, const dir_file& file, verdict* v)
{
  static encoded_reader reader;
  encoded_start(&reader);
  encoded_run run{e, v, name, false};
  const name_sink sink{&run, judge_encoded};
  const std::uint64_t end = file.size < encoded_scan_bytes ? file.size : encoded_scan_bytes;
  char* const buffer = e.r.step_buffer.data();
  for (std::uint64_t at = 0; at < end;) {
    const std::uint64_t left = end - at;
    const std::size_t want = left < step_buffer_bytes ? static_cast<std::size_t>(left) : step_buffer_bytes;
    const ssize_t got = pread_retry(file.fd, buffer, want, static_cast<off_t>(file.base + at));
    if (got == -1) return verdict_defer(v, "error reading %s errno: %d\n", name, errno);
    if (got == 0) break;
    if (encoded_feed(&reader, buffer, static_cast<std::size_t>(got), sink) == 1) return;
    at += static_cast<std::uint64_t>(got);
  }
  if (encoded_finish(&reader, sink) == 1) return;
  // When a name was found, bytes past the scanned 16 MiB were never read, so the part is judged
  // opaque as over-budget.
  if (run.found && file.size > end) (void)judge_opaque(e.s, name, opaque_reason::over_output, v);
}
