/*
 * Reads the run's settings from the environment, each number read as atoi would but saturated at
 * the int range, then loads the attachment list through the shared buffer.
 */
#include "exam/settings.h"

#include "exam/attach.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// atoi's reading (blanks, sign, digits up to the first other byte, 0 for no
// digits) without its undefined overflow: out-of-range values saturate.
int setting_from_env(const char* name, int current)
{
  const char* text = getenv(name);
  if (text == nullptr) return current;
  // On overflow strtol sets errno to ERANGE and returns LONG_MAX or LONG_MIN, which the clamps
  // below turn into INT_MAX or INT_MIN; the caller's errno is put back.
  const int saved = errno;
  long v = strtol(text, nullptr, 10);
  errno = saved;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

} // namespace

int unpack_timeout_from_env()
{
  const int seconds = setting_from_env("QUELMAR_UNPACK_TIMEOUT", 0);
  // Example: "-5", "abc" and "0" all give 0 or less and so the default 120, while "3601" becomes
  // 3600.
  if (seconds <= 0) return unpack_timeout_default;
  return seconds > unpack_timeout_max ? unpack_timeout_max : seconds;
}

void read_settings(settings* s, step_buffer_t& buffer)
{
  s->debug_level = setting_from_env("QUELMAR_DEBUG", 0);
  s->keep_files = setting_from_env("QUELMAR_DEBUG_FILES", 0);
  s->unpack_timeout = unpack_timeout_from_env();
  const char* archives = getenv("QUELMAR_ARCHIVES");
  s->archive_check = archives == nullptr || strcmp(archives, "0") != 0;
  const char* opaque = getenv("QUELMAR_OPAQUE");
  s->opaque = opaque != nullptr && strcmp(opaque, "refuse") == 0 ? opaque_policy::refuse : opaque_policy::pass;
  s->opaque_invalid = opaque != nullptr && s->opaque == opaque_policy::pass && strcmp(opaque, "pass") != 0;
  load_attach_list(&s->list, buffer, s->shows(debug_progress));
}
