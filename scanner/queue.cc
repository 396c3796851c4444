#include "scanner/queue.h"

#include "common/diag.h"
#include "common/remove.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/ending.h"
#include "scanner/spool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

namespace {

// qmail-queue has given its answer, and that answer is the run's: a 0 means
// the message is queued, and telling the client otherwise because our
// clean-up failed would have it sent, and delivered, twice. A directory
// that stays is reported and left for the administrator.
[[noreturn]] void finish(const settings& s, const run_state& r, int status)
{
  if (s.shows(debug_progress)) diag("qmail-queue exited %d\n", status);
  if (s.keep_files < keep_always && remove_files(r.work_dir.data()) == -1 && s.shows(debug_progress))
    diag("error removing work dir errno: %d\n", errno);
  _exit(status);
}

// The message did not get through whole. Ending now would close the pipe
// and hand qmail-queue a clean end of file, and so a truncated message to
// queue: stop it first (when it has gone already, this only reaps it).
[[noreturn]] void abandon(const settings& s, const run_state& r, pid_t child)
{
  kill(child, SIGKILL);
  int ignored;
  (void)wait_child(child, &ignored);
  exit_error(s, r, exit_temporary);
}

// One spool file into one pipe, every byte, then both closed; a failure
// abandons qmail-queue before the pipe can close on a short copy. what
// names the copy in the line: "msg" or "envelope".
void hand_over(const settings& s, run_state& r, pid_t child, int from, int to, const char* what)
{
  static_assert(copy_chunk_bytes <= step_buffer_bytes);
  char* const chunk = r.step_buffer.data();
  for (;;) {
    const ssize_t got = read_retry(from, chunk, copy_chunk_bytes);
    if (got == 0) break;
    if (got < 0) abandon(s, r, child);
    if (write_all(to, chunk, static_cast<std::size_t>(got)) == -1) {
      if (s.shows(debug_progress)) diag("error writing %s to qmail-queue error: %d\n", what, errno);
      abandon(s, r, child);
    }
  }
  close(to);
  close(from);
}

// No pipe to qmail-queue (mostly: no free descriptor): nothing was handed
// on, so the copy of the message goes as after any failure before the
// hand-off, with the status qmail-queue's callers know for this. The
// descriptors go first: the removal needs one for every level it lists.
[[noreturn]] void pipes_failed(const settings& s, const run_state& r, int msg, int addr, const int* made)
{
  const int err = errno;
  close(msg);
  close(addr);
  if (made != nullptr) {
    close(made[0]);
    close(made[1]);
  }
  fail(s, r, exit_pipe_failed, "error making pipes for qmail-queue errno: %d\n", err);
}

} // namespace

[[noreturn]] void queue_feed(const settings& s, run_state& r, pid_t child, const queue_channels& ch)
{
  hand_over(s, r, child, ch.msg_fd, ch.msg_pipe, "msg");
  // qmail-queue takes the message as whole once the envelope's end item
  // arrives, so the envelope goes only after the last byte of the message:
  // should this process die before, qmail-queue never sees a complete
  // envelope and queues nothing.
  hand_over(s, r, child, ch.addr_fd, ch.env_pipe, "envelope");

  int wstatus;
  if (wait_child(child, &wstatus) == -1) fail(s, r, exit_temporary, "error forking qmail-queue (back in quelmar)\n");
  // Killed by a signal, qmail-queue has queued nothing we know of; reading
  // its status as 0 would tell the client a lost message was accepted.
  if (!WIFEXITED(wstatus)) exit_error(s, r, exit_temporary);
  finish(s, r, WEXITSTATUS(wstatus));
}

[[noreturn]] void run_qmail_queue(const settings& s, run_state& r)
{
  int msg = open(r.msg_file.data(), O_RDONLY | O_CLOEXEC);
  if (msg == -1) fail(s, r, exit_temporary, "could not re-open file: %s\n", r.msg_file.data());
  int addr = open(r.addr_file.data(), O_RDONLY | O_CLOEXEC);
  // The message descriptor is given back first: the removal in exit_error
  // needs a free descriptor for every level it lists.
  if (addr == -1) {
    close(msg);
    fail(s, r, exit_temporary, "could not re-open address: %s\n", r.addr_file.data());
  }
  if (s.shows(debug_progress)) diag("done, execing qmail-queue\n");

  // qmail-queue reads the message on 0 and the envelope on 1, each from a
  // pipe the scanner fills.
  int msg_pipe[2];
  int env_pipe[2];
  if (pipe2(msg_pipe, O_CLOEXEC) == -1) pipes_failed(s, r, msg, addr, nullptr);
  if (pipe2(env_pipe, O_CLOEXEC) == -1) pipes_failed(s, r, msg, addr, msg_pipe);

  char* argv[] = {const_cast<char*>(qmail_queue_path), nullptr};
  const spawn_plan plan{qmail_queue_path, argv, {msg_pipe[0], env_pipe[0], child_keeps}};
  pid_t pid = -1;
  const spawn_outcome started = spawn_child(plan, &pid);
  close(msg_pipe[0]);
  close(env_pipe[0]);
  switch (started) {
  case spawn_outcome::no_resources:
    close(msg_pipe[1]);
    close(env_pipe[1]);
    fail(s, r, exit_temporary, "error forking qmail-queue\n");
  case spawn_outcome::not_executed:
    // Known at once, so nothing is written: this is the answer a child that
    // failed to exec would have given.
    close(msg_pipe[1]);
    close(env_pipe[1]);
    close(msg);
    close(addr);
    finish(s, r, exit_queue_not_run);
  case spawn_outcome::started: break;
  }
  queue_feed(s, r, pid, {msg, msg_pipe[1], addr, env_pipe[1]});
}
