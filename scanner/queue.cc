#include "scanner/queue.h"

#include "common/diag.h"
#include "common/remove.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/ending.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A spool file the unpacker replaced by something else must not reach
// qmail-queue: a directory opens but cannot be read, and qmail-queue would
// take its read error for a message cut short. Known here, it is a plain
// failure.
bool regular(int fd)
{
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
    // counts, and a directory left here is a leftover like any other. The
    // open spool files outlive their names.
    if (remove_files(r.work_dir.data()) == -1 && s.shows(debug_progress))
      diag("error removing work dir errno: %d\n", errno);
  } else {
    mark_kept(r);
  }
  // Not the work directory: it is gone, or kept for the administrator.
  (void)chdir(qmail_home);
  // The run's children have all ended; qmail-queue must not become the
  // adopter of whatever else loses its parent below it.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
  char* argv[] = {const_cast<char*>(qmail_queue_path), nullptr};
  const spawn_plan plan{qmail_queue_path, argv, {child_keeps, child_keeps, child_keeps}};
  (void)exec_in_place(plan);
  // The lines and statuses a start by posix_spawn gave for the same causes.
  if (errno == EAGAIN || errno == ENOMEM) fail(s, r, exit_temporary, "error forking qmail-queue\n");
  queue_not_run(s, r);
}

} // namespace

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
  // before descriptors 0 and 1 are given up; the run ends as a start that
  // failed always did.
  if (access(qmail_queue_path, X_OK) == -1) {
    close(msg);
    close(addr);
    queue_not_run(s, r);
  }
  // qmail-queue reads its descriptor 0 to the end, then its descriptor 1:
  // freshly opened files at offset 0 are all it needs, and the process
  // qmail-smtpd started is qmail-queue with exactly the bytes spooled. Our
  // own input is read to its end and no longer needed. The moves free the
  // two numbers above 2 that the removal may need, and leave the files open
  // across the exec.
  if (fd_move(0, msg) == -1 || fd_move(1, addr) == -1)
    fail(s, r, exit_temporary, "error handing the spool files to qmail-queue errno: %d\n", errno);
  become_qmail_queue(s, r);
}
