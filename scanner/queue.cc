#include "scanner/queue.h"

#include "scanner/remove.h"
#include "scanner/run.h"
#include "scanner/spool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

extern char** environ;

int fd_move(int to, int from)
{
  if (to == from) return 0;
  if (fcntl(from, F_GETFL) == -1) return -1;
  close(to);
  // The lowest free number not below to is to itself, just closed.
  if (fcntl(from, F_DUPFD, to) == -1) return -1;
  close(from);
  return 0;
}

namespace {

constexpr int spawn_failed = -1;
constexpr int exec_failed = -2;

// Starts qmail-queue reading pipe_read on 0. It inherits 0, 1 and 2 and
// nothing else, and default signal dispositions (the scanner ignores
// SIGPIPE; qmail-queue must not inherit that). Returns the child's pid,
// spawn_failed when no process could be made, exec_failed when the program
// could not be executed.
pid_t spawn_queue(int pipe_read)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return spawn_failed;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return spawn_failed;
  }

  sigset_t all;
  sigfillset(&all);
  int err = posix_spawn_file_actions_adddup2(&actions, pipe_read, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are close-on-exec already; this also drops any the
  // scanner itself inherited.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &all);
  if (err == 0) err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = spawn_failed;
  if (err == 0) {
    char* argv[] = {const_cast<char*>(qmail_queue_path), nullptr};
    err = posix_spawn(&pid, qmail_queue_path, &actions, &attr, argv, environ);
    // Only a process that could not be made fails with these; anything else
    // is the exec (or its set-up in the child) failing.
    if (err == EAGAIN || err == ENOMEM) pid = spawn_failed;
    else if (err != 0) pid = exec_failed;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  errno = err;
  return pid;
}

// qmail-queue has given its answer: pass it on, tidying up as a completed
// hand-off does.
[[noreturn]] void finish(int status)
{
  if (debug_level >= 1) diag("qmail-queue exited %d\n", status);
  if (keep_files <= 1 && remove_files(work_dir.data()) == -1) exit_error(exit_temporary);
  _exit(status);
}

} // namespace

namespace {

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
      if (debug_level >= 1) diag("error writing msg to qmail-queue error: %d\n", errno);
      abandon(child);
    }
  }
  close(pipe_write);
  close(msg_fd);

  int wstatus;
  if (wait_child(child, &wstatus) == -1) {
    if (debug_level >= 1) diag("error forking qmail-queue (back in quelmar)\n");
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
    if (debug_level >= 1) diag("could not re-open file: %s\n", msg_file.data());
    exit_error(exit_temporary);
  }
  // Not close-on-exec: on descriptor 1 it is qmail-queue's envelope.
  int addr = open(addr_file.data(), O_RDONLY);
  // On these failures the message descriptor is given back first: the
  // removal in exit_error needs a free descriptor for every level it lists.
  if (addr == -1) {
    if (debug_level >= 1) diag("could not re-open address: %s\n", addr_file.data());
    close(msg);
    exit_error(exit_temporary);
  }
  if (addr != 1 && fd_move(1, addr) == -1) {
    if (debug_level >= 1) diag("could not fd_move\n");
    close(msg);
    exit_error(exit_temporary);
  }
  if (debug_level >= 1) diag("done, execing qmail-queue\n");

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == -1) _exit(exit_pipe_failed);
  const int pipe_read = pipe_fds[0];
  const int pipe_write = pipe_fds[1];

  const pid_t pid = spawn_queue(pipe_read);
  if (pid == spawn_failed) {
    if (debug_level >= 1) diag("error forking qmail-queue\n");
    close(pipe_read);
    close(pipe_write);
    exit_error(exit_temporary);
  }
  if (pid == exec_failed) {
    // Known at once, so nothing is written: this is the answer a child that
    // failed to exec would have given.
    close(pipe_read);
    close(pipe_write);
    close(msg);
    finish(exit_queue_not_run);
  }
  close(pipe_read);
  queue_feed(pid, msg, pipe_write);
}
