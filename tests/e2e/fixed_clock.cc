// Preloaded into one scanner run: gettimeofday answers the time given in
// FIXED_CLOCK ("<seconds>.<microseconds>"), so the run's work directory name
// can be known, and taken, before it starts. Unset, the real clock answers.
//
// With CLOCK_JUMP_WHEN set to a path, the monotonic clock runs an hour ahead
// once that file exists: a stand-in creates it to make a step of the run
// start past any time limit, without the test waiting for one.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict tz) noexcept
{
  const char* fixed = std::getenv("FIXED_CLOCK");
  if (fixed == nullptr)
    return static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
  char* rest = nullptr;
  tv->tv_sec = std::strtol(fixed, &rest, 10);
  tv->tv_usec = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
  return 0;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept
{
  const int r = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  const char* marker = std::getenv("CLOCK_JUMP_WHEN");
  struct stat st;
  if (r == 0 && clock == CLOCK_MONOTONIC && marker != nullptr && stat(marker, &st) == 0) ts->tv_sec += 3600;
  return r;
}
