#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace harness {

std::string sandbox_root() { return SANDBOX_ROOT; }
std::string qmail_home() { return sandbox_root() + "/var/qmail"; }
std::string work_root() { return qmail_home() + "/quelmar"; }
std::string control_dir() { return qmail_home() + "/control"; }
std::string queue_path() { return qmail_home() + "/bin/qmail-queue"; }
std::string ripmime_path() { return sandbox_root() + "/usr/bin/ripmime"; }
std::string record_dir() { return sandbox_root() + "/standin"; }
std::string scanner_path() { return QUELMAR_SANDBOX_BIN; }
std::string standin_path() { return STANDIN_QMAIL_QUEUE; }

namespace {

[[noreturn]] void fail(const std::string& what)
{
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Tests that drop privileges leave trees root could remove anyway, but a
// non-root tester needs the owner bits back first.
void make_removable(const fs::path& p)
{
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::directory) return;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::directory_iterator it(p, ec), e; !ec && it != e; it.increment(ec))
    make_removable(it->path());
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
// nothing is left behind and the name cannot be reached by the scanner.
int bytes_as_file(const std::string& bytes)
{
  std::string tmpl = sandbox_root() + "/input.XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd == -1) fail("mkostemp " + tmpl);
  if (write_all(fd, bytes.data(), bytes.size()) == -1) fail("write input");
  int ro = open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro == -1) fail("open " + tmpl);
  unlink(tmpl.c_str());
  close(fd);
  return ro;
}

// The scanner's end of one descriptor (-1: leave it closed) and, for pipes,
// the harness's end.
struct endpoint {
  int child = -1;
  int ours = -1;
  bool is_file = false;
};

endpoint make_endpoint(const input& in, bool for_output)
{
  endpoint e;
  int p[2];
  switch (in.how) {
  case delivery::file:
    e.child = bytes_as_file(in.bytes);
    e.ours = fcntl(e.child, F_DUPFD_CLOEXEC, 3);
    e.is_file = true;
    break;
  case delivery::pipe:
  case delivery::capture:
    if (pipe2(p, O_CLOEXEC) == -1) fail("pipe2");
    if (in.how == delivery::capture || for_output) {
      e.child = p[1];
      e.ours = p[0];
    } else {
      e.child = p[0];
      e.ours = p[1];
    }
    break;
  case delivery::closed:
    break;
  }
  return e;
}

} // namespace

void reset_sandbox()
{
  const fs::path root = sandbox_root();
  for (const char* top : {"var", "usr", "standin"}) {
    make_removable(root / top);
    std::error_code ec;
    fs::remove_all(root / top, ec);
    if (ec) throw std::runtime_error("cannot clear " + (root / top).string() + ": " + ec.message());
  }
  fs::create_directories(work_root());
  fs::create_directories(control_dir());
  fs::create_directories(qmail_home() + "/bin");
  fs::create_directories(sandbox_root() + "/usr/bin");
  fs::create_directories(record_dir());
  // A copy, not a link, so tests may change its mode without touching the build.
  fs::copy_file(standin_path(), queue_path());
  chmod(queue_path().c_str(), 0755);
  fs::create_symlink("/usr/bin/ripmime", ripmime_path());
  for (const std::string& d : {sandbox_root(), sandbox_root() + "/var", qmail_home(), work_root(),
                               control_dir(), qmail_home() + "/bin", record_dir()})
    chmod(d.c_str(), 0755);
}

void install_script(const std::string& path, const std::string& body)
{
  std::error_code ec;
  fs::remove(path, ec);
  write_file(path, "#!/bin/sh\n" + body, 0755);
}

void install_queue_script(const std::string& body) { install_script(queue_path(), body); }
void install_ripmime_script(const std::string& body) { install_script(ripmime_path(), body); }

void remove_queue_program()
{
  if (unlink(queue_path().c_str()) == -1) fail("unlink " + queue_path());
}

void remove_ripmime()
{
  if (unlink(ripmime_path().c_str()) == -1) fail("unlink " + ripmime_path());
}

void write_attach_list(const std::string& text) { write_file(control_dir() + "/qlattach", text, 0644); }

void give_to_unprivileged(const std::string& path)
{
  if (geteuid() != 0) return; // the tester is unprivileged already, and owns it
  if (chown(path.c_str(), unprivileged_uid, unprivileged_gid) == -1) fail("chown " + path);
}

std::string unprivileged_cannot_run()
{
  if (geteuid() != 0) return "";
  const std::string program = scanner_path();
  const std::string root = work_root();
  pid_t pid = fork();
  if (pid == -1) return "fork failed";
  if (pid == 0) {
    if (setgroups(0, nullptr) == -1 || setgid(unprivileged_gid) == -1 || setuid(unprivileged_uid) == -1)
      _exit(2);
    _exit(access(program.c_str(), X_OK) == 0 && access(root.c_str(), F_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {}
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "uid " + std::to_string(unprivileged_uid) + " cannot reach " + program + " and " + root +
         " (is the checkout below a private directory?)";
}

run_result run_scanner(const run_options& opts)
{
  // The feeders must see EPIPE, not die, when the scanner stops reading.
  signal(SIGPIPE, SIG_IGN);

  const std::string program = opts.program.empty() ? scanner_path() : opts.program;
  std::vector<std::string> args{program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> envs{"PATH=/usr/bin:/bin",
                                "STANDIN_DIR=" + (opts.record_dir.empty() ? record_dir() : opts.record_dir)};
  for (const auto& [k, v] : opts.env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  endpoint in0 = make_endpoint(opts.message, false);
  endpoint in1 = make_endpoint(opts.envelope, false);
  endpoint err;
  if (!opts.stderr_closed) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == -1) fail("pipe2");
    err.child = p[1];
    err.ours = p[0];
  }

  pid_t pid = fork();
  if (pid == -1) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int want[3] = {in0.child, in1.child, err.child};
    for (int fd = 0; fd < 3; ++fd) {
      if (want[fd] >= 0) {
        if (dup2(want[fd], fd) == -1) _exit(126);
      } else {
        close(fd);
      }
    }
    // Whatever the test process inherited (ctest's descriptors, say) is not
    // the scanner's business; it starts with exactly what the case sets up.
    close_range(3, ~0U, 0);
    for (int fd : opts.extra_fds) {
      int n = open("/dev/null", O_RDONLY);
      if (n == -1 || (n != fd && (dup2(n, fd) == -1 || close(n) == -1))) _exit(126);
    }
    if (opts.fsize_limit >= 0) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigaction(SIGXFSZ, &ign, nullptr);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(opts.fsize_limit);
      if (setrlimit(RLIMIT_FSIZE, &rl) == -1) _exit(126);
    }
    if (opts.nofile_limit >= 0) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(opts.nofile_limit);
      if (setrlimit(RLIMIT_NOFILE, &rl) == -1) _exit(126);
    }
    if (opts.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) == -1 || setgid(unprivileged_gid) == -1 || setuid(unprivileged_uid) == -1)
        _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  for (int fd : {in0.child, in1.child, err.child})
    if (fd >= 0) close(fd);

  std::vector<std::thread> feeders;
  if (opts.message.how == delivery::pipe) feeders.emplace_back(feed_pipe, in0.ours, std::cref(opts.message));
  if (opts.envelope.how == delivery::pipe) feeders.emplace_back(feed_pipe, in1.ours, std::cref(opts.envelope));

  run_result r;
  // Collect stderr (and captured stdout) until every writer is gone; the
  // stand-in inherits stderr, so this also waits for it.
  struct source {
    int fd;
    std::string* into;
  };
  std::vector<source> sources;
  if (err.ours >= 0) sources.push_back({err.ours, &r.err});
  if (opts.envelope.how == delivery::capture) sources.push_back({in1.ours, &r.out});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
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
  while (wait4(pid, &wstatus, 0, &ru) == -1) {
    if (errno != EINTR) fail("wait4");
  }
  for (std::thread& t : feeders) t.join();

  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.max_rss_kb = ru.ru_maxrss;
  if (in0.is_file) {
    r.message_offset = lseek(in0.ours, 0, SEEK_CUR);
    close(in0.ours);
  }
  if (in1.is_file) {
    r.envelope_offset = lseek(in1.ours, 0, SEEK_CUR);
    close(in1.ours);
  }
  return r;
}

std::string line(const std::string& text)
{
  return "quelmar:[" + std::to_string(getpid()) + "]: " + text + "\n";
}

std::string lines(const std::vector<std::string>& texts)
{
  std::string all;
  for (const std::string& t : texts) all += line(t);
  return all;
}

std::string started_work_dir(const std::string& err)
{
  const std::string marker = "]: starting: work dir: ";
  std::size_t at = err.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return err.substr(at, err.find('\n', at) - at);
}

std::vector<std::string> work_root_entries()
{
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(work_root()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> tree(const std::string& dir)
{
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), e; !ec && it != e; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

std::vector<std::string> split_at_nul(const std::string& all)
{
  std::vector<std::string> items;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t nul = all.find('\0', at);
    items.push_back(all.substr(at, nul - at));
    at = nul == std::string::npos ? all.size() : nul + 1;
  }
  return items;
}

} // namespace

standin_record load_record(const std::string& dir_in, bool with_message)
{
  const std::string dir = dir_in.empty() ? record_dir() : dir_in;
  standin_record r;
  r.ran = exists(dir + "/done");
  r.done = read_file(dir + "/done");
  if (!r.done.empty() && r.done.back() == '\n') r.done.pop_back();
  if (with_message) r.msg = read_file(dir + "/msg");
  r.env = read_file(dir + "/env");
  r.fd_targets = read_file(dir + "/fds");
  std::istringstream fds(r.fd_targets);
  for (std::string l; std::getline(fds, l);) r.fds.push_back(std::atoi(l.c_str()));
  std::sort(r.fds.begin(), r.fds.end());
  r.argv = split_at_nul(read_file(dir + "/argv"));
  r.environ_entries = split_at_nul(read_file(dir + "/environ"));
  std::sort(r.environ_entries.begin(), r.environ_entries.end());
  std::string sig = read_file(dir + "/sigign");
  if (std::size_t at = sig.find(':'); at != std::string::npos)
    r.ignored_signals = std::strtoull(sig.c_str() + at + 1, nullptr, 16);
  std::string parent = read_file(dir + "/parent");
  if (std::size_t at = parent.find("VmHWM:"); at != std::string::npos)
    r.parent_hwm_kb = std::atol(parent.c_str() + at + 6);
  return r;
}

std::string compare_file_with_stream(const std::string& path,
                                     const std::function<std::size_t(char*, std::size_t)>& stream)
{
  std::ifstream f(path, std::ios::binary);
  if (!f) return "cannot open " + path;
  std::vector<char> want(65536), got(65536);
  std::uint64_t at = 0;
  for (;;) {
    std::size_t n = stream(want.data(), want.size());
    f.read(got.data(), static_cast<std::streamsize>(n == 0 ? 1 : n));
    std::size_t g = static_cast<std::size_t>(f.gcount());
    if (n == 0) return g == 0 ? "" : "file longer than the stream: more than " + std::to_string(at) + " bytes";
    for (std::size_t i = 0; i < std::min(n, g); ++i)
      if (want[i] != got[i]) return "first difference at byte " + std::to_string(at + i);
    if (g < n) return "file ends at byte " + std::to_string(at + g);
    at += n;
  }
}

std::function<std::size_t(char*, std::size_t)> random_stream(std::uint64_t seed, std::uint64_t length)
{
  struct state {
    std::uint64_t x;
    std::uint64_t left;
  };
  auto s = std::make_shared<state>(state{seed | 1, length});
  return [s](char* buf, std::size_t cap) -> std::size_t {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, s->left));
    for (std::size_t i = 0; i < n; ++i) {
      // xorshift64: cheap, deterministic, every byte value occurs.
      s->x ^= s->x << 13;
      s->x ^= s->x >> 7;
      s->x ^= s->x << 17;
      buf[i] = static_cast<char>(s->x >> 56);
    }
    s->left -= n;
    return n;
  };
}

std::string sender(const std::string& address) { return "F" + address + std::string(1, '\0'); }
std::string recipient(const std::string& address) { return "T" + address + std::string(1, '\0'); }
std::string end() { return std::string(1, '\0'); }

void scanner_fixture::SetUp() { reset_sandbox(); }

} // namespace harness
