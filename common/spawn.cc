#include "common/spawn.h"

#include "common/sys.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>

// The C library's own, declared by no header we may include.
extern char** environ; // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

namespace {

struct spawn_setup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  spawn_setup() = default;
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  ~spawn_setup()
  {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

int prepare(spawn_setup& s, const spawn_plan& plan)
{
  int err = posix_spawn_file_actions_init(&s.actions);
  if (err != 0) return err;
  s.actions_ready = true;
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[static_cast<unsigned>(target)];
    if (from == child_closed) err = posix_spawn_file_actions_addclose(&s.actions, target);
    else if (from != child_keeps) err = posix_spawn_file_actions_adddup2(&s.actions, from, target);
    if (err != 0) return err;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our own descriptors are close-on-exec already; this also drops any the
  // caller itself inherited.
  err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (err != 0) return err;
#endif

  err = posix_spawnattr_init(&s.attr);
  if (err != 0) return err;
  s.attr_ready = true;
  sigset_t all;
  sigfillset(&all);
  err = posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (plan.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (err == 0) err = posix_spawnattr_setpgroup(&s.attr, 0);
  }
  if (err == 0) err = posix_spawnattr_setflags(&s.attr, flags);
  return err;
}

spawn_outcome outcome_of(int err)
{
  if (err == 0) return spawn_outcome::started;
  errno = err;
  return err == EAGAIN || err == ENOMEM ? spawn_outcome::no_resources : spawn_outcome::not_executed;
}

} // namespace

namespace {

// Every descriptor from 3 up closed; none of them is ours to pass on.
void close_from_3()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  closefrom(3);
#else
  const long open_max = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < open_max && fd <= INT_MAX; ++fd) (void)close(static_cast<int>(fd));
#endif
}

// An ignored signal stays ignored across exec; a handled one does not, but
// setting every one to its default leaves no case to think about.
void signals_to_default()
{
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &default_action, nullptr);
}

// Sets up this process as a child of plan and becomes its program.
// Returns only when that failed: -1 with errno.
int become(const spawn_plan& plan)
{
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[static_cast<unsigned>(target)];
    if (from == child_closed) (void)close(target);
    else if (from != child_keeps && from != target && dup2(from, target) == -1) return -1;
  }
  close_from_3();
  signals_to_default();
  execve(plan.path, plan.argv, plan.envp != nullptr ? plan.envp : environ);
  return -1;
}

// Lowers one limit to at most soft and hard, never raising either.
void lower(int resource, rlim_t soft, rlim_t hard)
{
  struct rlimit now {};
  if (getrlimit(resource, &now) == -1) return;
  if (hard < now.rlim_max) now.rlim_max = hard;
  if (soft < now.rlim_cur) now.rlim_cur = soft;
  if (now.rlim_cur > now.rlim_max) now.rlim_cur = now.rlim_max;
  (void)setrlimit(resource, &now);
}

void apply(const spawn_limits& l)
{
  if (l.address_space > 0) lower(RLIMIT_AS, l.address_space, l.address_space);
  if (l.cpu_seconds > 0) lower(RLIMIT_CPU, l.cpu_seconds, l.cpu_seconds + 1);
  if (l.no_core) lower(RLIMIT_CORE, 0, 0);
}

// Exit statuses of a child of a plan with limits whose exec failed, as a
// shell reports it: the program not found, or found and not run.
constexpr int exec_not_found = 127;
constexpr int exec_not_run = 126;

// The child of a plan with limits. It runs on the parent's memory (vfork):
// nothing here may allocate, take a lock, or write any variable but errno;
// only system calls between vfork and exec.
[[noreturn]] void limited_child(const spawn_plan& plan, const sigset_t& mask)
{
  if (plan.own_group) (void)setpgid(0, 0);
  apply(*plan.limits);
  // Signals were blocked across vfork, so that no handler of the parent's
  // runs here; they are at their defaults before the mask opens again.
  signals_to_default();
  (void)sigprocmask(SIG_SETMASK, &mask, nullptr);
  (void)become(plan);
  _exit(errno == ENOENT || errno == ENOTDIR ? exec_not_found : exec_not_run);
}

// No descriptor is spent on learning whether the exec worked, so that a
// run at a tight descriptor limit can still start its programs: a failed
// exec is the child's exit status.
// vfork, as posix_spawn does underneath: a fork copied the page tables and
// then every page the parent wrote while the child lived faulted, which
// cost an ordinary message more than every other step of its examination.
spawn_outcome spawn_limited(const spawn_plan& plan, pid_t* pid)
{
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &old);
  const pid_t child = vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork)
  if (child == 0) limited_child(plan, old);
  const int fork_err = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (child == -1) return outcome_of(fork_err);
  // Set here too: the caller may end the group before the child has made it.
  if (plan.own_group) (void)setpgid(child, child);
  *pid = child;
  return spawn_outcome::started;
}

} // namespace

spawn_outcome spawn_child(const spawn_plan& plan, pid_t* pid)
{
  if (plan.limits != nullptr) return spawn_limited(plan, pid);
  spawn_setup setup;
  int err = prepare(setup, plan);
  if (err == 0)
    err =
        posix_spawn(pid, plan.path, &setup.actions, &setup.attr, plan.argv, plan.envp != nullptr ? plan.envp : environ);
  return outcome_of(err);
}

int exec_in_place(const spawn_plan& plan) { return become(plan); }

namespace {

constexpr long ms_per_s = 1000;
constexpr long ns_per_ms = 1000000;
constexpr long ns_per_s = ms_per_s * ns_per_ms;
// Without pidfds (kernels before 5.3) a child is looked at this often.
constexpr long poll_interval_ms = 10;

} // namespace

int await_readable(int fd, const deadline& d)
{
  for (;;) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int r = poll(&p, 1, deadline_left_ms(d));
    if (r == 1) return 0;
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

int await_end_by_looking(pid_t pid, const deadline& d)
{
  for (;;) {
    siginfo_t info{};
    // WNOWAIT: seen, not reaped, so the pid stays ours for the sweep.
    const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return 0;
    if (r == -1 && errno != EINTR) return -1;
    const int left = deadline_left_ms(d);
    if (left == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const long nap = left < poll_interval_ms ? left : poll_interval_ms;
    const struct timespec pause {
      0, nap* ns_per_ms
    };
    nanosleep(&pause, nullptr);
  }
}

namespace {

// Waits until pid has ended, leaving it unreaped.
int await_end(pid_t pid, const deadline& d)
{
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    fd_guard guard(pidfd);
    return await_readable(pidfd, d); // a pidfd is readable once the child has ended
  }
#endif
  return await_end_by_looking(pid, d);
}

} // namespace

deadline deadline_after(int seconds)
{
  deadline d{};
  clock_gettime(CLOCK_MONOTONIC, &d.at);
  d.at.tv_sec += seconds;
  return d;
}

deadline deadline_after_ms(int ms, const deadline& bound)
{
  deadline d{};
  clock_gettime(CLOCK_MONOTONIC, &d.at);
  d.at.tv_sec += ms / ms_per_s;
  d.at.tv_nsec += static_cast<long>(ms % ms_per_s) * ns_per_ms;
  if (d.at.tv_nsec >= ns_per_s) {
    d.at.tv_sec += 1;
    d.at.tv_nsec -= ns_per_s;
  }
  const bool later =
      d.at.tv_sec > bound.at.tv_sec || (d.at.tv_sec == bound.at.tv_sec && d.at.tv_nsec > bound.at.tv_nsec);
  return later ? bound : d;
}

int deadline_left_ms(const deadline& d)
{
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long left =
      (static_cast<long long>(d.at.tv_sec) - now.tv_sec) * ms_per_s + (d.at.tv_nsec - now.tv_nsec) / ns_per_ms;
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int wait_child_until(pid_t pid, const deadline& d, int* status, struct rusage* usage)
{
  if (await_end(pid, d) == -1) return -1;
  // Until it is reaped, the ended child's pid cannot be taken by another
  // process, so its group is still its own: whatever it left behind there
  // goes now. A child without a group of its own leads none: nothing to do.
  kill(-pid, SIGKILL);
  if (usage == nullptr) return wait_child(pid, status);
  pid_t r;
  do r = wait4(pid, status, 0, usage);
  while (r == -1 && errno == EINTR);
  return r == -1 ? -1 : 0;
}

void end_child_group(pid_t pid)
{
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int ignored;
  (void)wait_child(pid, &ignored);
}

namespace {

// A pass over the children ends them all, but their own children then
// become ours: a later pass ends those. Every pass ends at least one
// process that can make no more, so this bound is never reached but by a
// process table in a state no run can fix.
constexpr int stray_passes_max = 4096;
constexpr std::size_t children_path_max = 64;
constexpr std::size_t children_chunk = 512;

// One pass: kills and reaps every pid /proc lists as a child of this
// process. How many it ended; -1 when the list cannot be read.
int end_listed_children()
{
  std::array<char, children_path_max> path;
  std::snprintf(path.data(), path.size(), "/proc/self/task/%ld/children", static_cast<long>(getpid()));
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  fd_guard guard(fd);
  std::array<char, children_chunk> chunk;
  int ended = 0;
  long pid = 0;
  for (;;) {
    const ssize_t got = read_retry(fd, chunk.data(), chunk.size());
    if (got == -1) return -1;
    for (ssize_t i = 0; i <= got; ++i) {
      const bool digit =
          i < got && chunk[static_cast<std::size_t>(i)] >= '0' && chunk[static_cast<std::size_t>(i)] <= '9';
      if (digit) {
        pid = pid * 10 + (chunk[static_cast<std::size_t>(i)] - '0');
        continue;
      }
      // The end of a chunk may cut a number: only a separator ends one.
      if (i == got && got > 0) break;
      if (pid > 0) {
        // Not reaped yet, so the pid is still this child's alone.
        kill(static_cast<pid_t>(pid), SIGKILL);
        int ignored;
        (void)wait_child(static_cast<pid_t>(pid), &ignored);
        ++ended;
      }
      pid = 0;
    }
    if (got == 0) return ended;
  }
}

} // namespace

void end_strays()
{
  for (int pass = 0; pass < stray_passes_max; ++pass)
    if (end_listed_children() <= 0) return;
}
