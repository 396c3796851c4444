#include "scanner/queue.h"

#include "common/diag.h"
#include "common/remove.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/ending.h"
#include "scanner/spool.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// One spool file into one pipe, every byte, then the pipe closed; -1 at a
// failed read or write, the pipe left open for the caller to close without
// anything more written. what names the copy in the line: "msg" or
// "envelope".
int hand_over(const settings& s, run_state& r, int from, int to, const char* what)
{
  static_assert(copy_chunk_bytes <= step_buffer_bytes);
  char* const chunk = r.step_buffer.data();
  for (;;) {
    const ssize_t got = read_retry(from, chunk, copy_chunk_bytes);
    if (got == 0) break;
    if (got < 0) {
      if (s.shows(debug_progress)) diag("error reading %s for qmail-queue errno: %d\n", what, errno);
      return -1;
    }
    if (write_all(to, chunk, static_cast<std::size_t>(got)) == -1) {
      if (s.shows(debug_progress)) diag("error writing %s to qmail-queue error: %d\n", what, errno);
      return -1;
    }
  }
  // Every byte is in the pipe: a close can lose none of them.
  (void)close(to);
  return 0;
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

// A spool file the unpacker replaced by something else must not reach
// qmail-queue: a directory opens but cannot be read, and the feeder would
// hand on a message cut short. Known here, it is a plain failure.
bool regular(int fd)
{
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The feeder is a grandchild: its parent ends at once, so qmail-queue,
// which this process becomes, has no child it did not start itself, and
// the feeder is reaped by whoever adopts it. 0 once it runs; -1 when no
// process could be made. In the feeder, never returns.
int start_feeder(const settings& s, run_state& r, const queue_channels& ch, const int* read_ends)
{
  // The feeder's lines carry qmail-smtpd's pid, as every line of the run.
  // No longer a subreaper: the orphaned feeder goes to whoever adopts
  // orphans above us, and qmail-queue is not left with the role.
  diag_keep_tag();
  (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
  const pid_t middle = fork();
  if (middle == -1) return -1;
  if (middle == 0) {
    const pid_t feeder = fork();
    if (feeder != 0) _exit(feeder == -1 ? 1 : 0);
    // Only qmail-queue may hold the read ends: once it is gone, a write
    // must fail rather than wait for a reader that never comes.
    close(read_ends[0]);
    close(read_ends[1]);
    close(0);
    close(1);
    _exit(queue_feed(s, r, ch) == 0 ? 0 : 1);
  }
  int status = 0;
  if (wait_child(middle, &status) == -1 || status != 0) return -1;
  return 0;
}

// qmail-queue could not be executed: the answer a child that failed to
// exec gave, and the line it always had. The directory goes as after a
// hand-off, before which it may have gone already.
[[noreturn]] void queue_not_run(const settings& s, const run_state& r)
{
  if (s.shows(debug_progress)) diag("qmail-queue exited %d\n", exit_queue_not_run);
  if (s.keep_files < keep_always) (void)remove_files(r.work_dir.data());
  else mark_kept(r);
  _exit(exit_queue_not_run);
}

[[noreturn]] void become_qmail_queue(const settings& s, const run_state& r)
{
  if (s.keep_files < keep_always) {
    // The message goes on all the same: qmail-queue's answer is what
    // counts, and a directory left here is a leftover like any other.
    if (remove_files(r.work_dir.data()) == -1 && s.shows(debug_progress))
      diag("error removing work dir errno: %d\n", errno);
  } else {
    mark_kept(r);
  }
  // Not the work directory: it is gone, or kept for the administrator.
  (void)chdir(qmail_home);
  char* argv[] = {const_cast<char*>(qmail_queue_path), nullptr};
  const spawn_plan plan{qmail_queue_path, argv, {child_keeps, child_keeps, child_keeps}};
  (void)exec_in_place(plan);
  // The lines and statuses a start by posix_spawn gave for the same causes.
  if (errno == EAGAIN || errno == ENOMEM) fail(s, r, exit_temporary, "error forking qmail-queue\n");
  queue_not_run(s, r);
}

} // namespace

int queue_feed(const settings& s, run_state& r, const queue_channels& ch)
{
  int result = hand_over(s, r, ch.msg_fd, ch.msg_pipe, "msg");
  // qmail-queue takes the message as whole once the envelope's end item
  // arrives, so the envelope goes only after the last byte of the message:
  // should the feeder die or fail before, qmail-queue never sees a
  // complete envelope and queues nothing.
  if (result == -1) close(ch.msg_pipe);
  else result = hand_over(s, r, ch.addr_fd, ch.env_pipe, "envelope");
  if (result == -1) close(ch.env_pipe);
  close(ch.msg_fd);
  close(ch.addr_fd);
  return result;
}

[[noreturn]] void run_qmail_queue(const settings& s, run_state& r)
{
  int msg = open(r.msg_file.data(), O_RDONLY | O_CLOEXEC);
  if (msg == -1) fail(s, r, exit_temporary, "could not re-open file: %s\n", r.msg_file.data());
  if (!regular(msg)) {
    close(msg);
    fail(s, r, exit_temporary, "could not re-open file: %s\n", r.msg_file.data());
  }
  int addr = open(r.addr_file.data(), O_RDONLY | O_CLOEXEC);
  // The message descriptor is given back first: the removal in exit_error
  // needs a free descriptor for every level it lists.
  if (addr == -1 || !regular(addr)) {
    if (addr != -1) close(addr);
    close(msg);
    fail(s, r, exit_temporary, "could not re-open address: %s\n", r.addr_file.data());
  }
  if (s.shows(debug_progress)) diag("done, execing qmail-queue\n");
  // The usual reasons an exec fails (missing, not executable) are known
  // before a feeder starts writing to a reader that will never come; the
  // run ends as a start that failed always did.
  if (access(qmail_queue_path, X_OK) == -1) {
    close(msg);
    close(addr);
    queue_not_run(s, r);
  }

  int msg_pipe[2];
  int env_pipe[2];
  if (pipe2(msg_pipe, O_CLOEXEC) == -1) pipes_failed(s, r, msg, addr, nullptr);
  if (pipe2(env_pipe, O_CLOEXEC) == -1) pipes_failed(s, r, msg, addr, msg_pipe);

  const int read_ends[2] = {msg_pipe[0], env_pipe[0]};
  const int started = start_feeder(s, r, {msg, msg_pipe[1], addr, env_pipe[1]}, read_ends);
  close(msg);
  close(addr);
  close(msg_pipe[1]);
  close(env_pipe[1]);
  if (started == -1) {
    close(msg_pipe[0]);
    close(env_pipe[0]);
    fail(s, r, exit_temporary, "error forking qmail-queue\n");
  }
  // From here a death of this process, before or after the exec, closes
  // the read ends: the feeder's next write fails, and what qmail-queue got
  // ends without an envelope.
  if (fd_move(0, msg_pipe[0]) == -1 || fd_move(1, env_pipe[0]) == -1)
    fail(s, r, exit_pipe_failed, "error making pipes for qmail-queue errno: %d\n", errno);
  become_qmail_queue(s, r);
}
