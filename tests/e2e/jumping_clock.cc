// Preloaded into one scanner run: once the file named by CLOCK_JUMP_WHEN
// exists, the monotonic clock runs an hour ahead. A stand-in creates it to
// make the steps after it start past any time limit, without the test
// waiting for one. Unset, the real clock answers.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
  const int r = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  const char* marker = std::getenv("CLOCK_JUMP_WHEN");
  struct stat st;
  if (r == 0 && clock == CLOCK_MONOTONIC && marker != nullptr && stat(marker, &st) == 0) ts->tv_sec += 3600;
  return r;
}
