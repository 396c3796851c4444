#include "scanner/run.h"

#include "common/spawn.h"
#include "common/sys.h"
#include "scanner/archive.h"
#include "scanner/attach.h"
#include "scanner/declared.h"
#include "scanner/diag.h"
#include "scanner/documents.h"
#include "scanner/envelope.h"
#include "scanner/queue.h"
#include "scanner/reject_log.h"
#include "scanner/spool.h"
#include "scanner/state.h"
#include "scanner/unpack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr rlim_t nproc_soft_cap = 1024;
constexpr mode_t run_umask = 027;
constexpr mode_t work_dir_mode = 0750;

// atoi's reading (blanks, sign, digits up to the first other byte, 0 for no
// digits) without its undefined overflow: out-of-range values saturate.
int setting_from_env(const char* name, int current)
{
  const char* text = getenv(name);
  if (text == nullptr) return current;
  const int saved = errno;
  long v = strtol(text, nullptr, 10);
  errno = saved;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

} // namespace

int unpack_timeout_from_env()
{
  const int seconds = setting_from_env("QUELMAR_UNPACK_TIMEOUT", 0);
  if (seconds <= 0) return unpack_timeout_default;
  return seconds > unpack_timeout_max ? unpack_timeout_max : seconds;
}

namespace {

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

} // namespace

void make_work_dir_name()
{
  struct timeval now {};
  gettimeofday(&now, nullptr);
  snprintf(unique_name.data(), unique_name.size(), "%ld.%ld.%ld", static_cast<long>(now.tv_sec),
           static_cast<long>(now.tv_usec), static_cast<long>(getpid()));
  snprintf(work_dir.data(), work_dir.size(), "%s/%s", work_root, unique_name.data());
  snprintf(msg_file.data(), msg_file.size(), "msg.%s", unique_name.data());
  snprintf(addr_file.data(), addr_file.size(), "addr.%s", unique_name.data());
}

int quelmar_main(int argc, char** argv)
{
  if (argc >= 2 && strcmp(argv[1], "-v") == 0) {
    printf("quelmar version: %s\n", version_text);
    return 0;
  }

  // Nothing may be written before stderr is known to be stderr; without a
  // safe 2 the run cannot report anything, so it asks to be retried.
  if (ensure_stderr_open() == -1) _exit(exit_temporary);

  // qmail-queue closing its end early, or a message larger than the file
  // size limit (softlimit -f), must fail a write, not kill the run before it
  // can clean up and answer. Children get default dispositions.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);
  (void)sigaction(SIGXFSZ, &ignore, nullptr);

  // A cap on runaway children, never a raise: an administrator's lower
  // limit stands.
  struct rlimit nproc {};
  if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur > nproc_soft_cap) {
    nproc.rlim_cur = nproc_soft_cap;
    (void)setrlimit(RLIMIT_NPROC, &nproc);
  }

  gettimeofday(&start_time, nullptr);
  debug_level = setting_from_env("QUELMAR_DEBUG", debug_level);
  keep_files = setting_from_env("QUELMAR_DEBUG_FILES", keep_files);
  unpack_timeout = unpack_timeout_from_env();
  const char* archives = getenv("QUELMAR_ARCHIVES");
  archive_check = archives == nullptr || strcmp(archives, "0") != 0;

  load_attach_list();

  make_work_dir_name();
  if (debug_level >= debug_progress) diag("starting: work dir: %s\n", work_dir.data());

  umask(run_umask);
  if (mkdir(work_dir.data(), work_dir_mode) == -1) {
    // Not ours to remove: it may be another run's directory. The text,
    // "exit 400" included, stays as it is: log filters may match it.
    if (debug_level >= debug_progress) diag("error making work dir, exit 400, errno: %d\n", errno);
    _exit(exit_temporary);
  }
  if (chdir(work_dir.data()) == -1) {
    if (debug_level >= debug_progress) diag("error changing directory to workdir errno: %d\n", errno);
    exit_error(exit_temporary);
  }

  spool_message();
  read_envelope();

  // One limit for unpacking and everything that examines the parts after it.
  const deadline examined_by = deadline_after(unpack_timeout);
  if (run_ripmime(examined_by) != 0) {
    if (debug_level >= debug_progress) diag("ripmime error\n");
    exit_error(exit_temporary);
  }
  const int unpacked = check_attach();
  if (unpacked == attach_unexamined) {
    if (debug_level >= debug_progress) diag("error listing work dir errno: %d\n", errno);
    exit_error(exit_temporary);
  }
  if (unpacked > 0) {
    log_line("ATTACH", attach_name.data());
    exit_error(exit_refused);
  }
  // Cheapest first: the declared names cost a read of the spool file, the
  // archives a lister process each.
  const int declared = check_declared();
  if (declared == -1) {
    if (debug_level >= debug_progress) diag("error reading msg file for declared names errno: %d\n", errno);
    exit_error(exit_temporary);
  }
  if (declared != declared_none) {
    log_line("ATTACH", attach_name.data());
    exit_error(exit_refused);
  }
  const int in_archives = archive_check ? check_archives(examined_by) : 0;
  if (in_archives < 0) exit_error(exit_temporary);
  if (in_archives > 0) {
    log_line("ATTACH", attach_name.data());
    exit_error(exit_refused);
  }
  const int in_documents = check_documents(examined_by);
  if (in_documents < 0) exit_error(exit_temporary);
  if (in_documents > 0) {
    log_line("ATTACH", attach_name.data());
    exit_error(exit_refused);
  }

  run_qmail_queue();
}
