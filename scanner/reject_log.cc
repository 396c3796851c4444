#include "scanner/reject_log.h"

#include "common/diag.h"
#include "common/sys.h"
#include "exam/state.h"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// With 255 recipients of 499 bytes the record runs past 127 kB, so it leaves
// in pieces of this size; a usual record fits one piece and so reaches a
// log pipe in one atomic write.
constexpr std::size_t record_piece_bytes = 4096;

struct record_buffer {
  std::array<char, record_piece_bytes> bytes;
  std::size_t used;

  void flush()
  {
    // The refusal stands even when its record is lost.
    (void)write_all(2, bytes.data(), used);
    used = 0;
  }

  void byte(char c)
  {
    if (used == bytes.size()) flush();
    bytes[used++] = c;
  }

  // Names and addresses come from the sender.
  void text(const char* s)
  {
    for (; *s; ++s) byte(shown_byte(*s));
  }
};

} // namespace

double log_line(const run_state& r, const char* kind, const char* name)
{
  int saved_errno = errno;
  struct timeval now;
  gettimeofday(&now, nullptr);
  const auto& start_time = r.start_time;
  const auto& envelope = r.envelope;
  const double utime = (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0) -
                       (static_cast<double>(start_time.tv_sec) + static_cast<double>(start_time.tv_usec) / 1000000.0);

  const char* client = std::getenv("TCPREMOTEIP");
  if (!client) client = "";

  std::array<char, 64> number;
  record_buffer record;
  record.used = 0;
  std::snprintf(number.data(), number.size(), "quelmar:[%d]:", static_cast<int>(getppid()));
  record.text(number.data());
  record.text(kind);
  std::snprintf(number.data(), number.size(), ":%3.4fs:", utime);
  record.text(number.data());
  record.text(name);
  record.byte(':');
  record.text(client);
  record.byte(':');
  record.text(envelope.sender.data());
  record.byte(':');
  for (int k = 0; k < envelope.recipient_count; ++k) {
    if (k > 0) record.byte(',');
    record.text(envelope.recipients[static_cast<std::size_t>(k)].data());
  }
  record.byte('\n');
  record.flush();
  errno = saved_errno;
  return utime;
}
