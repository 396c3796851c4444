#include "scanner/reject_log.h"

#include "scanner/envelope.h"
#include "common/sys.h"
#include "scanner/diag.h"
#include "scanner/state.h"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

double utime;

namespace {

// With 255 recipients of 499 bytes the record runs past 127 kB, so it leaves
// in pieces of this size; a usual record fits one piece and so reaches a
// log pipe in one atomic write.
constexpr std::size_t record_piece_bytes = 4096;

std::array<char, record_piece_bytes> record;
std::size_t record_used;

void record_flush()
{
  // The refusal stands even when its record is lost.
  (void)write_all(2, record.data(), record_used);
  record_used = 0;
}

void record_byte(char c)
{
  if (record_used == record.size()) record_flush();
  record[record_used++] = c;
}

// Names and addresses come from the sender.
void record_text(const char* s)
{
  for (; *s; ++s) record_byte(shown_byte(*s));
}

} // namespace

void log_line(const char* kind, const char* name)
{
  int saved_errno = errno;
  struct timeval now;
  gettimeofday(&now, nullptr);
  utime = (static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0) -
          (static_cast<double>(start_time.tv_sec) + static_cast<double>(start_time.tv_usec) / 1000000.0);

  const char* client = std::getenv("TCPREMOTEIP");
  if (!client) client = "";

  std::array<char, 64> number;
  record_used = 0;
  std::snprintf(number.data(), number.size(), "quelmar:[%d]:", static_cast<int>(getppid()));
  record_text(number.data());
  record_text(kind);
  std::snprintf(number.data(), number.size(), ":%3.4fs:", utime);
  record_text(number.data());
  record_text(name);
  record_byte(':');
  record_text(client);
  record_byte(':');
  record_text(envelope.sender.data());
  record_byte(':');
  for (int k = 0; k < envelope.recipient_count; ++k) {
    if (k > 0) record_byte(',');
    record_text(envelope.recipients[static_cast<std::size_t>(k)].data());
  }
  record_byte('\n');
  record_flush();
  errno = saved_errno;
}
