#include "scanner/queue.h"

#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/diag.h"
#include "scanner/remove.h"
#include "scanner/spool.h"
#include "scanner/state.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace {

// qmail-queue has given its answer: pass it on, tidying up as a completed
// hand-off does.
[[noreturn]] void finish(int status)
{
  if (debug_level >= debug_progress) diag("qmail-queue exited %d\n", status);
  if (keep_files < keep_always && remove_files(work_dir.data()) == -1) exit_error(exit_temporary);
  _exit(status);
}

// The message did not get through whole. Ending now would close the pipe
// and hand qmail-queue a clean end of file, and so a truncated message to
// queue: stop it first (when it has gone already, this only reaps it).
[[noreturn]] void abandon(pid_t child)
{
  kill(child, SIGKILL);
  int ignored;
  (void)wait_child(child, &ignored);
  exit_error(exit_temporary);
}

} // namespace

[[noreturn]] void queue_feed(pid_t child, int msg_fd, int pipe_write)
{
  static std::array<char, copy_chunk_bytes> chunk;
  for (;;) {
    ssize_t r = read_retry(msg_fd, chunk.data(), chunk.size());
    if (r == 0) break;
    if (r < 0) abandon(child);
    if (write_all(pipe_write, chunk.data(), static_cast<std::size_t>(r)) == -1) {
      if (debug_level >= debug_progress) diag("error writing msg to qmail-queue error: %d\n", errno);
      abandon(child);
    }
  }
  close(pipe_write);
  close(msg_fd);

  int wstatus;
  if (wait_child(child, &wstatus) == -1) {
    if (debug_level >= debug_progress) diag("error forking qmail-queue (back in quelmar)\n");
    exit_error(exit_temporary);
  }
  // Killed by a signal, qmail-queue has queued nothing we know of; reading
  // its status as 0 would tell the client a lost message was accepted.
  if (!WIFEXITED(wstatus)) exit_error(exit_temporary);
  finish(WEXITSTATUS(wstatus));
}

[[noreturn]] void run_qmail_queue()
{
  int msg = open(msg_file.data(), O_RDONLY | O_CLOEXEC);
  if (msg == -1) {
    if (debug_level >= debug_progress) diag("could not re-open file: %s\n", msg_file.data());
    exit_error(exit_temporary);
  }
  // Not close-on-exec: on descriptor 1 it is qmail-queue's envelope.
  int addr = open(addr_file.data(), O_RDONLY);
  // On these failures the message descriptor is given back first: the
  // removal in exit_error needs a free descriptor for every level it lists.
  if (addr == -1) {
    if (debug_level >= debug_progress) diag("could not re-open address: %s\n", addr_file.data());
    close(msg);
    exit_error(exit_temporary);
  }
  if (addr != 1 && fd_move(1, addr) == -1) {
    if (debug_level >= debug_progress) diag("could not fd_move\n");
    close(msg);
    exit_error(exit_temporary);
  }
  if (debug_level >= debug_progress) diag("done, execing qmail-queue\n");

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == -1) _exit(exit_pipe_failed);
  const int pipe_read = pipe_fds[0];
  const int pipe_write = pipe_fds[1];

  char* argv[] = {const_cast<char*>(qmail_queue_path), nullptr};
  const spawn_plan plan{qmail_queue_path, argv, {pipe_read, child_keeps, child_keeps}};
  pid_t pid = -1;
  switch (spawn_child(plan, &pid)) {
  case spawn_outcome::no_resources:
    if (debug_level >= debug_progress) diag("error forking qmail-queue\n");
    close(pipe_read);
    close(pipe_write);
    exit_error(exit_temporary);
  case spawn_outcome::not_executed:
    // Known at once, so nothing is written: this is the answer a child that
    // failed to exec would have given.
    close(pipe_read);
    close(pipe_write);
    close(msg);
    finish(exit_queue_not_run);
  case spawn_outcome::started:
    break;
  }
  close(pipe_read);
  queue_feed(pid, msg, pipe_write);
}
