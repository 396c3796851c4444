#include "check/examine.h"

#include "common/sys.h"
#include "scanner/archive.h"
#include "scanner/attach.h"
#include "scanner/declared.h"
#include "scanner/diag.h"
#include "scanner/run.h"
#include "scanner/state.h"
#include "scanner/unpack.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void set_text(verdict* out, verdict_kind kind, const char* text)
{
  out->kind = kind;
  std::size_t n = std::strlen(text);
  if (n >= out->text.size()) n = out->text.size() - 1;
  std::memcpy(out->text.data(), text, n);
  out->text[n] = '\0';
}

off_t log_position() { return lseek(2, 0, SEEK_CUR); }

// The last line a step wrote to the log since from, without the
// "quelmar:[pid]: " prefix and the newline; false when it wrote none.
bool last_line_since(off_t from, verdict* out)
{
  const off_t end = log_position();
  if (from < 0 || end <= from) return false;
  static std::array<char, diag_line_max + 1> tail;
  const off_t span = end - from;
  const std::size_t want = span < static_cast<off_t>(diag_line_max) ? static_cast<std::size_t>(span) : diag_line_max;
  const ssize_t got = pread_retry(2, tail.data(), want, end - static_cast<off_t>(want));
  if (got <= 0) return false;
  std::size_t n = static_cast<std::size_t>(got);
  if (tail[n - 1] == '\n') --n;
  tail[n] = '\0';
  const char* line = std::strrchr(tail.data(), '\n');
  line = line ? line + 1 : tail.data();
  if (std::strncmp(line, "quelmar:[", 9) == 0) {
    const char* after = std::strstr(line, "]: ");
    if (after) line = after + 3;
  }
  set_text(out, verdict_kind::defer, line);
  return true;
}

// A failing step's own line when it wrote one, else the driver's; the
// driver's line is logged as the scanner logs it.
void defer(verdict* out, off_t step_began, const char* driver_line)
{
  const bool own = last_line_since(step_began, out);
  if (driver_line == nullptr) {
    if (!own) set_text(out, verdict_kind::defer, "examination failed");
    return;
  }
  if (debug_level >= debug_progress) diag("%s\n", driver_line);
  if (!own) set_text(out, verdict_kind::defer, driver_line);
}

void refuse(verdict* out) { set_text(out, verdict_kind::refuse, attach_name.data()); }

} // namespace

void examine_read_settings()
{
  unpack_timeout = unpack_timeout_from_env();
  const char* archives = std::getenv("QUELMAR_ARCHIVES");
  archive_check = archives == nullptr || std::strcmp(archives, "0") != 0;
}

void examine_message(const deadline& limit, verdict* out)
{
  std::array<char, 64> line;
  off_t began = log_position();
  if (run_ripmime(limit) != 0) return defer(out, began, "ripmime error");

  began = log_position();
  const int unpacked = check_attach();
  if (unpacked == attach_unexamined) {
    std::snprintf(line.data(), line.size(), "error listing work dir errno: %d", errno);
    return defer(out, began, line.data());
  }
  if (unpacked > 0) return refuse(out);

  began = log_position();
  const int declared = check_declared();
  if (declared == -1) {
    std::snprintf(line.data(), line.size(), "error reading msg file for declared names errno: %d", errno);
    return defer(out, began, line.data());
  }
  if (declared != declared_none) return refuse(out);

  began = log_position();
  const int in_archives = archive_check ? check_archives(limit) : 0;
  if (in_archives < 0) return defer(out, began, nullptr);
  if (in_archives > 0) return refuse(out);
  set_text(out, verdict_kind::pass, "");
}
