// The system layer under both programs: every rule about interrupted calls,
// partial writes, children and descriptors lives here, so that the steps
// above read as plain sequences and no loop is written twice.
#pragma once

#include <sys/types.h>

#include <dirent.h>

#include <cerrno>
#include <cstddef>

// read(2), retried when a signal interrupts it before any byte moved. A
// retried read that then succeeds leaves errno as it was, so callers that
// judge a run by errno never see the interruption.
ssize_t read_retry(int fd, void* buf, std::size_t len);

// pread(2), retried the same way.
ssize_t pread_retry(int fd, void* buf, std::size_t len, off_t at);

// The loop under every complete write: op has write(2)'s contract (bytes
// written, or -1 with errno) and is called until all len bytes are out,
// again after EINTR. An op that makes no progress fails with EIO instead of
// spinning for ever. 0, or -1 with errno.
template <typename Op>
int write_fully_with(Op op, const char* bytes, std::size_t len)
{
  const int saved = errno;
  while (len > 0) {
    const auto w = op(bytes, len);
    if (w == -1) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w <= 0) {
      errno = EIO;
      return -1;
    }
    bytes += w;
    len -= static_cast<std::size_t>(w);
  }
  errno = saved;
  return 0;
}

// write(2) until all len bytes are out; 0, or -1 with errno.
int write_all(int fd, const void* buf, std::size_t len);

// waitpid(2) for one child, blocking, retried when a signal interrupts it;
// 0 with *status, or -1 with errno.
int wait_child(pid_t pid, int* status);

// Leaves the open file of from on descriptor to (from is closed); 0, or -1
// with errno and nothing changed when from is not open.
int fd_move(int to, int from);

// Closes a descriptor when the scope ends without losing the errno that an
// early return is reporting.
struct fd_guard {
  int fd;
  explicit fd_guard(int f) : fd(f) {}
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard();
  int release()
  {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// The same for a directory listing.
struct dir_guard {
  DIR* dir;
  explicit dir_guard(DIR* d) : dir(d) {}
  dir_guard(const dir_guard&) = delete;
  dir_guard& operator=(const dir_guard&) = delete;
  ~dir_guard();
};
