#include "tests/e2e/process.h"

#include "tests/e2e/test_io.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Async-signal-safe: also called between fork and exec.
bool become_unprivileged()
{
  return setgroups(0, nullptr) == 0 && setgid(unprivileged_gid) == 0 && setuid(unprivileged_uid) == 0;
}

// Feeds one pipe and closes it. A reader that goes away early is normal
// (the scanner may stop reading on purpose): EPIPE just ends the feed.
void feed_pipe(int fd, const input& in)
{
  if (in.stream) {
    std::vector<char> buf(65536);
    for (;;) {
      std::size_t n = in.stream(buf.data(), buf.size());
      if (n == 0 || write_all(fd, buf.data(), n) == -1) break;
    }
  } else if (in.pieces.empty()) {
    write_all(fd, in.bytes.data(), in.bytes.size());
  } else {
    std::size_t at = 0;
    for (std::size_t i = 0; at < in.bytes.size(); ++i) {
      std::size_t n = std::min(in.pieces[i % in.pieces.size()], in.bytes.size() - at);
      if (write_all(fd, in.bytes.data() + at, n) == -1) break;
      at += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  close(fd);
}

// A file holding the bytes, opened read-only and already unlinked, so
// nothing is left behind and the name cannot be reached by the child.
int bytes_as_file(const std::string& bytes, const std::string& dir)
{
  std::string tmpl = dir + "/input.XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd == -1) fail("mkostemp " + tmpl);
  if (write_all(fd, bytes.data(), bytes.size()) == -1) fail("write input");
  int ro = open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro == -1) fail("open " + tmpl);
  unlink(tmpl.c_str());
  close(fd);
  return ro;
}

// The child's end of one descriptor (-1: leave it closed) and ours: the
// other end of a pipe, or a duplicate of a file to read its offset from.
struct endpoint {
  int child = -1;
  int ours = -1;
};
using endpoints = std::array<endpoint, 3>;

endpoint make_endpoint(const input& in, const std::string& scratch_dir)
{
  endpoint e;
  int p[2];
  switch (in.how) {
  case delivery::file:
    e.child = bytes_as_file(in.bytes, scratch_dir);
    e.ours = fcntl(e.child, F_DUPFD_CLOEXEC, 3);
    break;
  case delivery::pipe:
  case delivery::capture:
    if (pipe2(p, O_CLOEXEC) == -1) fail("pipe2");
    e.child = in.how == delivery::pipe ? p[0] : p[1];
    e.ours = in.how == delivery::pipe ? p[1] : p[0];
    break;
  case delivery::closed: break;
  }
  return e;
}

// argv and envp laid out before the fork, since the child may not allocate.
struct exec_args {
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

exec_args exec_args_of(const process_spec& spec)
{
  exec_args x;
  x.args.push_back(spec.argv0.empty() ? spec.program : spec.argv0);
  x.args.insert(x.args.end(), spec.args.begin(), spec.args.end());

  std::vector<std::pair<std::string, std::string>> set = spec.env;
  if (!spec.preload.empty()) set.emplace_back("LD_PRELOAD", spec.preload);
  if (spec.inherit_environment) {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (std::none_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; }))
        x.envs.push_back(entry);
    }
  }
  for (const auto& [k, v] : set) x.envs.push_back(k + "=" + v);

  for (std::string& a : x.args) x.argv.push_back(a.data());
  x.argv.push_back(nullptr);
  for (std::string& e : x.envs) x.envp.push_back(e.data());
  x.envp.push_back(nullptr);
  return x;
}

bool set_limit(int resource, long value)
{
  if (value < 0) return true;
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(value);
  return setrlimit(resource, &rl) == 0;
}

bool set_soft_limit(int resource, long value)
{
  struct rlimit rl;
  if (value < 0) return true;
  if (getrlimit(resource, &rl) == -1) return false;
  rl.rlim_cur = static_cast<rlim_t>(value);
  return setrlimit(resource, &rl) == 0;
}

// The child from fork to exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const process_spec& spec, const exec_args& x, const endpoints& ends, const int gate[2])
{
  if (gate[0] >= 0) {
    close(gate[1]);
    char go;
    if (read(gate[0], &go, 1) != 1) _exit(126);
  }
  setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  // As a supervisor leaves it: a write past a file size limit kills a
  // program that does not ignore the signal itself.
  sigaction(SIGXFSZ, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int fd = 0; fd < 3; ++fd) {
    if (ends[fd].child >= 0) {
      if (dup2(ends[fd].child, fd) == -1) _exit(126);
    } else {
      close(fd);
    }
  }
  // Whatever the test process inherited (ctest's descriptors, say) is not
  // the program's business; it starts with exactly what the case sets up.
  close_range(3, ~0U, 0);
  for (int fd : spec.extra_fds) {
    int n = open("/dev/null", O_RDONLY);
    if (n == -1 || (n != fd && (dup2(n, fd) == -1 || close(n) == -1))) _exit(126);
  }
  if (spec.umask_bits >= 0) umask(static_cast<mode_t>(spec.umask_bits));
  if (!set_limit(RLIMIT_FSIZE, spec.fsize_limit) || !set_limit(RLIMIT_NOFILE, spec.nofile_limit) ||
      !set_limit(RLIMIT_DATA, spec.data_limit) || !set_limit(RLIMIT_AS, spec.as_limit) ||
      !set_soft_limit(RLIMIT_NPROC, spec.nproc_soft_limit))
    _exit(126);
  if (spec.unprivileged && geteuid() == 0 && !become_unprivileged()) _exit(126);
  execve(spec.program.c_str(), x.argv.data(), x.envp.data());
  _exit(127);
}

void reap(pid_t pid, int* wstatus, struct rusage* ru)
{
  while (wait4(pid, wstatus, 0, ru) == -1) {
    if (errno != EINTR) fail("wait4");
  }
}

// Forks the child; with spec.prepare, it waits for the callback to be done.
pid_t launch(const process_spec& spec, const exec_args& x, const endpoints& ends)
{
  int gate[2] = {-1, -1};
  if (spec.prepare && pipe2(gate, O_CLOEXEC) == -1) fail("pipe2");
  pid_t pid = fork();
  if (pid == -1) fail("fork");
  if (pid == 0) exec_child(spec, x, ends, gate);

  for (const endpoint& e : ends)
    if (e.child >= 0) close(e.child);
  if (spec.prepare) {
    close(gate[0]);
    try {
      spec.prepare(pid);
    } catch (...) {
      close(gate[1]); // the child, seeing no go, ends without its exec
      int ignored;
      reap(pid, &ignored, nullptr);
      throw;
    }
    if (write(gate[1], "g", 1) != 1) fail("write gate");
    close(gate[1]);
  }
  return pid;
}

// Gathers the captured outputs until every writer is gone, then the child's
// status. The scanner's qmail-queue inherits its stderr, so this also waits
// for that.
void collect(pid_t pid, const process_spec& spec, const descriptors& fds, const endpoints& ends, process_result& r)
{
  struct source {
    int fd;
    std::string* into;
  };
  std::vector<source> sources;
  if (fds[1].how == delivery::capture) sources.push_back({ends[1].ours, &r.out});
  if (fds[2].how == delivery::capture) sources.push_back({ends[2].ours, &r.err});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeout_ms);
  char buf[65536];
  while (!sources.empty()) {
    std::vector<pollfd> pfds;
    for (const source& s : sources) pfds.push_back({s.fd, POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(pfds.data(), pfds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n == -1 && errno != EINTR) fail("poll");
    for (std::size_t i = pfds.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = read(sources[i].fd, buf, sizeof buf);
      if (got > 0) {
        sources[i].into->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(sources[i].fd);
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const source& s : sources) close(s.fd);

  int wstatus = 0;
  struct rusage ru {};
  reap(pid, &wstatus, &ru);
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.max_rss_kb = ru.ru_maxrss;
  r.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  for (std::size_t fd = 0; fd < fds.size(); ++fd) {
    if (fds[fd].how != delivery::file) continue;
    r.offsets[fd] = lseek(ends[fd].ours, 0, SEEK_CUR);
    close(ends[fd].ours);
  }
}

} // namespace

process_result run_process(const process_spec& spec, const descriptors& fds)
{
  // The feeders must see EPIPE, not die, when the child stops reading.
  signal(SIGPIPE, SIG_IGN);

  const exec_args x = exec_args_of(spec);
  endpoints ends;
  for (std::size_t fd = 0; fd < fds.size(); ++fd) ends[fd] = make_endpoint(fds[fd], spec.scratch_dir);

  process_result r;
  r.pid = launch(spec, x, ends);
  std::vector<std::thread> feeders;
  for (std::size_t fd = 0; fd < fds.size(); ++fd)
    if (fds[fd].how == delivery::pipe) feeders.emplace_back(feed_pipe, ends[fd].ours, std::cref(fds[fd]));
  collect(r.pid, spec, fds, ends, r);
  for (std::thread& t : feeders) t.join();
  return r;
}

std::string unprivileged_cannot_reach(const std::string& program, const std::string& dir)
{
  if (geteuid() != 0) return "";
  pid_t pid = fork();
  if (pid == -1) return "fork failed";
  if (pid == 0) {
    if (!become_unprivileged()) _exit(2);
    _exit(access(program.c_str(), X_OK) == 0 && access(dir.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "uid " + std::to_string(unprivileged_uid) + " cannot reach " + program + " and " + dir +
         " (is the checkout below a private directory?)";
}

} // namespace harness
