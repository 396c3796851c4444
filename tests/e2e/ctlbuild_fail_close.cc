// Preloaded into quelmar-ctlbuild: close(2) of its temporary database fails
// with EIO after really closing it, as a late write error on a network file
// system would be reported.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int close(int fd)
{
  using close_fn = int (*)(int);
  static auto real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  bool temp = false;
  if (n > 0) {
    target[n] = '\0';
    temp = std::strstr(target, "/ql.cdb.tmp.") != nullptr;
  }
  int r = real_close(fd);
  if (temp && r == 0) {
    errno = EIO;
    return -1;
  }
  return r;
}
