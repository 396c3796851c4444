/*
 * Wrappers over read, pread, write and waitpid that retry after EINTR, a descriptor move for
 * placing a child's 0 to 2, and guard destructors that close without disturbing errno.
 */
#include "common/sys.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

ssize_t read_retry(int fd, void* buf, std::size_t len)
{
  const int saved = errno;
  ssize_t r;
  do r = read(fd, buf, len);
  while (r == -1 && errno == EINTR);
  if (r != -1) errno = saved;
  return r;
}

ssize_t pread_retry(int fd, void* buf, std::size_t len, off_t at)
{
  const int saved = errno;
  ssize_t r;
  do r = pread(fd, buf, len, at);
  while (r == -1 && errno == EINTR);
  if (r != -1) errno = saved;
  return r;
}

int write_all(int fd, const void* buf, std::size_t len)
{
  return write_fully_with([fd](const char* p, std::size_t n) { return write(fd, p, n); }, static_cast<const char*>(buf),
                          len);
}

int wait_child(pid_t pid, int* status)
{
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r == -1 && errno == EINTR);
  // waitpid returns the child's pid on success; callers get 0 instead.
  return r == -1 ? -1 : 0;
}

int fd_move(int to, int from)
{
  if (to == from) return 0;
  // Checking from first means a closed source fails with EBADF before to is closed, so nothing
  // changes.
  if (fcntl(from, F_GETFL) == -1) return -1;
  close(to);
  // The lowest free number not below to is to itself, just closed.
  if (fcntl(from, F_DUPFD, to) == -1) return -1;
  close(from);
  return 0;
}

fd_guard::~fd_guard()
{
  if (fd < 0) return;
  const int e = errno;
  close(fd);
  errno = e;
}

dir_guard::~dir_guard()
{
  if (dir == nullptr) return;
  const int e = errno;
  closedir(dir);
  errno = e;
}
