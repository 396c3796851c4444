#include "scanner/run.h"

#include "common/diag.h"
#include "common/signals.h"
#include "common/spawn.h"
#include "common/sys.h"
#include "exam/examine.h"
#include "exam/settings.h"
#include "scanner/ending.h"
#include "scanner/envelope.h"
#include "scanner/queue.h"
#include "scanner/reject_log.h"
#include "scanner/spool.h"
#include "scanner/sweep.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr rlim_t nproc_soft_cap = 1024;
constexpr mode_t run_umask = 027;

// Diagnostics must never land in a spool file that happened to get
// descriptor 2, so a closed 2 is filled with /dev/null first; 0 and 1 stay
// closed if they were, so that reading them still fails as it should.
int ensure_stderr_open()
{
  if (fcntl(2, F_GETFD) != -1) return 0;
  int fd = open("/dev/null", O_WRONLY);
  if (fd == -1) return -1;
  return fd_move(2, fd);
}

// Start-up before anything is read: a safe descriptor 2, signals, limits.
void prepare_process()
{
  // Nothing may be written before stderr is known to be stderr; without a
  // safe 2 the run cannot report anything, so it asks to be retried.
  if (ensure_stderr_open() == -1) _exit(exit_temporary);

  // qmail-queue closing its end early, or a message larger than the file
  // size limit (softlimit -f), must fail a write, not kill the run before it
  // can clean up and answer. Children get default dispositions.
  (void)signals_ignore({SIGPIPE, SIGXFSZ});
  // An ignored SIGCHLD, inherited from whoever started us, has the kernel
  // reap our children itself, and no wait for one could then succeed.
  (void)signals_default({SIGCHLD});
  // A descendant of ripmime or a lister that starts a session of its own
  // escapes the process group ended with it; as a subreaper the run
  // inherits it, and ends it when the step ends.
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1);

  // A cap on runaway children, never a raise: an administrator's lower
  // limit stands.
  struct rlimit nproc {};
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur > nproc_soft_cap) {
    nproc.rlim_cur = nproc_soft_cap;
    (void)setrlimit(RLIMIT_NPROC, &nproc);
  }
}

} // namespace

void enter_work_dir(const settings& s, const run_state& r)
{
  umask(run_umask);
  if (mkdir(r.work_dir.data(), work_dir_mode) == -1) {
    // Not ours to remove: it may be another run's directory. The text,
    // "exit 400" included, stays as it is: log filters may match it.
    if (s.shows(debug_progress)) diag("error making work dir, exit 400, errno: %d\n", errno);
    _exit(exit_temporary);
  }
  if (chdir(r.work_dir.data()) == -1)
    fail(s, r, exit_temporary, "error changing directory to workdir errno: %d\n", errno);
}

int quelmar_main(int argc, char** argv)
{
  if (argc >= 2 && strcmp(argv[1], "-v") == 0) {
    printf("quelmar version: %s\n", version_text);
    return 0;
  }
  prepare_process();

  // One run's settings and state, in static storage: zeroed, no heap, and
  // the settings read-only once read.
  static settings run_settings;
  static run_state the_run;
  run_state& r = the_run;
  gettimeofday(&r.start_time, nullptr);
  read_settings(&run_settings, r.step_buffer);
  const settings& s = run_settings;
  make_work_dir_name(&r, r.start_time, getpid());
  if (s.shows(debug_progress)) diag("starting: work dir: %s\n", r.work_dir.data());
  if (s.opaque_invalid && s.shows(debug_progress))
    diag("QUELMAR_OPAQUE is neither pass nor refuse: opaque archives pass\n");
  // Before this run's own directory exists: it never is a candidate.
  (void)sweep_leftovers(s, r.start_time);

  enter_work_dir(s, r);
  spool_message(s, r);
  read_envelope(s, r);
  // One limit for unpacking and everything that examines the parts after it.
  const verdict v = examine(s, r, deadline_after(s.unpack_timeout));
  switch (v.what) {
  case outcome::pass: break;
  case outcome::refuse: log_line(r, "ATTACH", v.attach_name.data()); exit_error(s, r, exit_refused);
  case outcome::defer: fail(s, r, exit_temporary, "%s", v.line.data());
  }
  run_qmail_queue(s, r);
}
