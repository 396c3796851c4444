// Preloaded into one scanner run: gettimeofday answers the time given in
// FIXED_CLOCK ("<seconds>.<microseconds>"), so the run's work directory name
// can be known, and taken, before it starts. Unset, the real clock answers.
#include <sys/syscall.h>
#include <sys/time.h>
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
