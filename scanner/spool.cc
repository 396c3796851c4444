#include "scanner/spool.h"

#include "common/diag.h"
#include "common/sys.h"
#include "scanner/ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

void spool_message(const settings& s, run_state& r)
{
  // Close-on-exec: no child of the run has any business with it.
  int fd = open(r.msg_file.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) fail(s, r, exit_temporary, "error opening msg file %s errnostr: %d\n", r.msg_file.data(), errno);

  static_assert(copy_chunk_bytes <= step_buffer_bytes);
  char* const chunk = r.step_buffer.data();
  bool read_failed = false;
  for (;;) {
    const ssize_t got = read_retry(0, chunk, copy_chunk_bytes);
    if (got == 0) break;
    if (got < 0) {
      read_failed = true;
      break;
    }
    // Completing short writes: the spool is what gets unpacked and queued,
    // so it must hold every byte.
    if (write_all(fd, chunk, static_cast<std::size_t>(got)) == -1) {
      const int err = errno;
      close(fd);
      fail(s, r, exit_temporary, "error writing msg error: %d\n", err);
    }
  }

  if (close(fd) == -1) fail(s, r, exit_temporary, "error closing email file errno: %d\n", errno);
  if (read_failed) exit_error(s, r, exit_temporary);
}
