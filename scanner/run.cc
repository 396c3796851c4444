#include "scanner/run.h"

#include "scanner/attach.h"
#include "scanner/envelope.h"
#include "scanner/queue.h"
#include "scanner/reject_log.h"
#include "scanner/remove.h"
#include "scanner/spool.h"
#include "scanner/unpack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int debug_level;
int keep_files;
struct timeval start_time;
std::array<char, unique_name_max> unique_name;
std::array<char, work_dir_max> work_dir;
std::array<char, spool_name_max> msg_file;
std::array<char, spool_name_max> addr_file;

namespace {

constexpr rlim_t nproc_soft_cap = 1024;
constexpr mode_t run_umask = 027;
constexpr mode_t work_dir_mode = 0750;

// A rare interrupted read must not look like a failure to callers that judge
// by errno, so errno is put back when the retry succeeds.
template <typename Call>
ssize_t retry_eintr(Call call)
{
  const int saved = errno;
  ssize_t r;
  do r = call(); while (r == -1 && errno == EINTR);
  if (r != -1) errno = saved;
  return r;
}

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

void diag_emit(bool with_prefix, const char* fmt, va_list ap)
{
  const int saved = errno;
  static std::array<char, diag_line_max> line;
  std::size_t len = 0;
  if (with_prefix) {
    int n = snprintf(line.data(), line.size(), "quelmar:[%d]: ", static_cast<int>(getppid()));
    if (n > 0) len = static_cast<std::size_t>(n);
  }
  if (len < line.size()) {
    int n = vsnprintf(line.data() + len, line.size() - len, fmt, ap);
    if (n > 0) len += static_cast<std::size_t>(n);
  }
  // Cut to fit, but a cut line still ends the event.
  if (len >= line.size()) {
    len = line.size() - 1;
    line[len - 1] = '\n';
  }
  if (len == 0) {
    errno = saved;
    return;
  }
  const std::size_t body = line[len - 1] == '\n' ? len - 1 : len;
  for (std::size_t i = 0; i < body; ++i) line[i] = shown_byte(line[i]);
  (void)write_all(2, line.data(), len);
  errno = saved;
}

// Diagnostics must never land in a spool file that happened to get
// descriptor 2, so a closed 2 is filled with /dev/null first; 0 and 1 stay
// closed if they were, so that reading them still fails as it should.
int ensure_stderr_open()
{
  if (fcntl(2, F_GETFD) != -1) return 0;
  int fd = open("/dev/null", O_WRONLY);
  if (fd == -1) return -1;
  if (fd == 2) return 0;
  int r = dup2(fd, 2);
  close(fd);
  return r == -1 ? -1 : 0;
}

} // namespace

ssize_t read_retry(int fd, void* buf, std::size_t len)
{
  return retry_eintr([&] { return read(fd, buf, len); });
}

int wait_child(pid_t pid, int* status)
{
  pid_t r;
  do r = waitpid(pid, status, 0); while (r == -1 && errno == EINTR);
  return r == -1 ? -1 : 0;
}

int write_all(int fd, const void* buf, std::size_t len)
{
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t w = retry_eintr([&] { return write(fd, p, len); });
    if (w == -1) return -1;
    if (w == 0) {
      // No progress and no error: give up rather than spin.
      errno = EIO;
      return -1;
    }
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return 0;
}

void diag(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  diag_emit(true, fmt, ap);
  va_end(ap);
}

void diag_bare(const char* fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  diag_emit(false, fmt, ap);
  va_end(ap);
}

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

[[noreturn]] void exit_error(int status)
{
  if (keep_files <= 0) (void)remove_files(work_dir.data());
  if (debug_level >= 1) diag("exit error code: %d\n", status);
  _exit(status);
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

  // qmail-queue closing its end early must fail a write, not kill the run
  // before it can clean up and answer. Children get default dispositions.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, nullptr);

  struct rlimit nproc {};
  (void)getrlimit(RLIMIT_NPROC, &nproc);
  nproc.rlim_cur = nproc_soft_cap;
  (void)setrlimit(RLIMIT_NPROC, &nproc);

  gettimeofday(&start_time, nullptr);
  debug_level = setting_from_env("QUELMAR_DEBUG", debug_level);
  keep_files = setting_from_env("QUELMAR_DEBUG_FILES", keep_files);

  load_attach_list();

  make_work_dir_name();
  if (debug_level >= 1) diag("starting: work dir: %s\n", work_dir.data());

  umask(run_umask);
  if (mkdir(work_dir.data(), work_dir_mode) == -1) {
    // Not ours to remove: it may be another run's directory.
    if (debug_level >= 1) diag("error making work dir, exit 400, errno: %d\n", errno);
    _exit(exit_temporary);
  }
  if (chdir(work_dir.data()) == -1) {
    if (debug_level >= 1) diag("error changing directory to workdir errno: %d\n", errno);
    exit_error(exit_temporary);
  }

  spool_message();
  read_envelope();

  if (run_ripmime() != 0) {
    if (debug_level >= 1) diag("ripmime error\n");
    exit_error(exit_temporary);
  }
  if (check_attach() > 0) {
    log_line("ATTACH", attach_name.data());
    exit_error(exit_refused);
  }

  run_qmail_queue();
}
