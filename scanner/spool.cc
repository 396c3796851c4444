#include "scanner/spool.h"

#include "common/sys.h"
#include "scanner/diag.h"
#include "scanner/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

void spool_message()
{
  // Close-on-exec: no child of the run has any business with it.
  int fd = open(msg_file.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) {
    if (debug_level >= debug_progress) diag("error opening msg file %s errnostr: %d\n", msg_file.data(), errno);
    exit_error(exit_temporary);
  }

  static_assert(copy_chunk_bytes <= step_buffer_bytes);
  char* const chunk = step_buffer.data();
  bool read_failed = false;
  for (;;) {
    ssize_t r = read_retry(0, chunk, copy_chunk_bytes);
    if (r == 0) break;
    if (r < 0) {
      read_failed = true;
      break;
    }
    // Completing short writes: the spool is what gets unpacked and queued,
    // so it must hold every byte.
    if (write_all(fd, chunk, static_cast<std::size_t>(r)) == -1) {
      if (debug_level >= debug_progress) diag("error writing msg error: %d\n", errno);
      close(fd);
      exit_error(exit_temporary);
    }
  }

  if (close(fd) == -1) {
    if (debug_level >= debug_progress) diag("error closing email file errno: %d\n", errno);
    exit_error(exit_temporary);
  }
  if (read_failed) exit_error(exit_temporary);
}
