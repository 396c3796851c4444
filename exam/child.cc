#include "exam/child.h"

#include "common/spawn.h"
#include "common/sys.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// Exit statuses of a program that never started: found but not run (the
// shell's), and not found (the loader's, a shared library among them).
constexpr int exit_cannot_execute = 126;
constexpr int exit_not_found = 127;

constexpr long ms_per_s = 1000;

// Whether a program killed by this signal raised it itself, on its input:
// a failed assertion, a bad access. Any other signal came from outside and
// says nothing of the input.
bool self_inflicted(int sig)
{
  switch (sig) {
  case SIGABRT:
  case SIGSEGV:
  case SIGBUS:
  case SIGFPE:
  case SIGILL:
  case SIGTRAP:
  case SIGSYS: return true;
  default: return false;
  }
}

std::uint64_t cpu_seconds_for(const child_job& job)
{
  if (job.cpu_seconds > 0) return job.cpu_seconds;
  const long left_ms = deadline_left_ms(job.until);
  return static_cast<std::uint64_t>((left_ms + ms_per_s - 1) / ms_per_s) + 1;
}

child_result ended(child_end end, int status = 0)
{
  child_result r{};
  r.end = end;
  r.status = status;
  return r;
}

// Reads the program's output until its end, handing it to the reader: the
// program's own end is still to be waited for (exited, with no status yet),
// or why it was ended here.
child_result read_output(int from, const child_output& out, const deadline& until)
{
  std::uint64_t total = 0;
  for (;;) {
    // A program that writes faster than this reads keeps the pipe readable
    // for good, so waiting alone would never see the deadline pass.
    if (deadline_left_ms(until) == 0) return ended(child_end::over_time);
    if (await_readable(from, until) == -1)
      return errno == ETIMEDOUT ? ended(child_end::over_time) : ended(child_end::failed);
    const ssize_t got = read_retry(from, out.chunk.data(), out.chunk.size());
    if (got == -1) return ended(child_end::failed);
    int value = 0;
    if (got == 0) {
      value = out.finish(out.ctx);
      if (value == 0) return ended(child_end::exited);
    } else {
      total += static_cast<std::uint64_t>(got);
      if (total > out.max_bytes) return ended(child_end::over_output);
      value = out.feed(out.ctx, out.chunk.data(), static_cast<std::size_t>(got));
      if (value == 0) continue;
    }
    child_result r = ended(child_end::stopped);
    r.value = value;
    return r;
  }
}

// What the wait status of a program that ran says, with what it used.
child_result judge_status(int status, const struct rusage& usage, const spawn_limits& limits)
{
  child_result r{};
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    r = code == exit_cannot_execute || code == exit_not_found ? ended(child_end::not_started)
                                                              : ended(child_end::exited, code);
  } else {
    const int sig = WTERMSIG(status);
    const std::uint64_t cpu = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
    // The hard limit's SIGKILL comes a second after the soft one's SIGXCPU,
    // which a program may catch or ignore.
    const bool cpu_spent = sig == SIGXCPU || (sig == SIGKILL && limits.cpu_seconds > 0 && cpu >= limits.cpu_seconds);
    if (cpu_spent) r = ended(child_end::over_cpu, sig);
    else r = ended(self_inflicted(sig) ? child_end::crashed : child_end::killed, sig);
  }
  const bool bad_end = r.end == child_end::crashed || (r.end == child_end::exited && r.status != 0);
  const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  r.near_memory_limit = bad_end && limits.address_space > 0 && peak >= limits.address_space / child_memory_share;
  return r;
}

child_result run(const child_job& job)
{
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null == -1) return ended(child_end::failed);
  fd_guard null_guard(null);
  int pipe_fds[2] = {-1, -1};
  if (job.out != nullptr && pipe2(pipe_fds, O_CLOEXEC) == -1) return ended(child_end::failed);
  fd_guard out_read(pipe_fds[0]);
  fd_guard out_write(pipe_fds[1]);

  spawn_limits limits{job.address_space, cpu_seconds_for(job), true};
#ifdef QUELMAR_SANITIZED
  limits.address_space = 0;
#endif
  spawn_plan plan{job.path, job.argv, {job.in == -1 ? null : job.in, job.out == nullptr ? null : pipe_fds[1], null}};
  plan.own_group = true;
  plan.envp = job.envp;
  plan.limits = &limits;
  pid_t pid = -1;
  switch (spawn_child(plan, &pid)) {
  case spawn_outcome::no_resources: return ended(child_end::failed);
  case spawn_outcome::not_executed: return ended(child_end::not_started);
  case spawn_outcome::started: break;
  }
  // Its end of file is the program's end.
  if (job.out != nullptr) close(out_write.release());

  if (job.out != nullptr) {
    const child_result r = read_output(pipe_fds[0], *job.out, job.until);
    if (r.end != child_end::exited) {
      const int saved = errno;
      end_child_group(pid);
      errno = saved;
      return r;
    }
  }
  // A program that closed its output and goes on is ended at its deadline
  // all the same.
  int status = 0;
  struct rusage usage {};
  if (wait_child_until(pid, job.until, &status, &usage) == -1) {
    const int saved = errno;
    end_child_group(pid);
    errno = saved;
    return ended(saved == ETIMEDOUT ? child_end::over_time : child_end::failed);
  }
  return judge_status(status, usage, limits);
}

} // namespace

child_result run_child(const child_job& job)
{
  const child_result r = run(job);
  const int saved = errno;
  end_strays();
  errno = saved;
  return r;
}
