// Stand-in for qmail-queue in the benchmark: reads the message on fd 0 and
// the envelope on fd 1 to their ends, as the real one does, and exits 0 only
// when the whole message arrived (BENCH_EXPECT_BYTES) and the envelope is
// terminated, so that a fast but broken run can never count.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

static char buf[65536];

static long long drain(int fd, char* last)
{
  long long total = 0;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return total;
    total += r;
    *last = buf[r - 1];
  }
}

int main()
{
  char last_msg = 0, last_env = 1;
  long long msg = drain(0, &last_msg);
  long long env = drain(1, &last_env);
  const char* want = std::getenv("BENCH_EXPECT_BYTES");
  if (msg < 0 || env <= 0 || last_env != 0) return 81;
  if (want && msg != std::atoll(want)) return 81;
  return 0;
}
