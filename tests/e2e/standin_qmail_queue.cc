// A stand-in for qmail-queue that records what the scanner hands it.
//
// Driven by the environment, which the scanner passes on unchanged:
//   STANDIN_DIR         directory to record into (made if missing); required
//   STANDIN_READ_LIMIT  read at most this many bytes of descriptor 0 (0: exit
//                       without reading) and nothing of descriptor 1, as a
//                       qmail-queue that dies early; unset reads the message
//                       to end of file, then the envelope
//   STANDIN_DIE_AT      SIGKILL itself at this point: "message" (all of it
//                       read, the envelope not yet), "envelope" (all read,
//                       not yet queued) or "commit" (queued, not yet ended)
//   STANDIN_STATUS      exit status (default 0)
//   STANDIN_SIGNAL      kill itself with this signal instead of exiting
//
// Like qmail-queue, it queues (writes "queued") only once the envelope has
// arrived whole, ending in its empty item; an envelope cut short or missing
// ends it with 54, qmail-queue's status for a read error, and nothing
// queued.
//
// Records, each a file in STANDIN_DIR:
//   fds     the descriptors it was started with, "<n> <target>" per line,
//           taken before it opens anything
//   argv    its arguments, each followed by a NUL byte
//   environ its environment, each entry followed by a NUL byte
//   sigign  the SigIgn line of /proc/self/status (inherited ignored signals)
//   msg     the bytes read from descriptor 0
//   env     every byte of descriptor 1 (the envelope)
//   children its own children as it starts, from /proc (the scanner
//           became it by exec: none should be left to it)
//   peak    ru_maxrss of its own process once the message has been read:
//           the largest the process ever was, that is the scanner's peak
//           before it became the stand-in (or the stand-in's own)
//   queued  written at the commit, after a whole envelope
//   done    "exit <status>" or "signal <n>", written last
#include "tests/e2e/test_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t chunk_bytes = 65536;
std::array<char, chunk_bytes> chunk;
std::array<char, 8192> fd_list;
std::array<char, 4096> path_buf;

[[noreturn]] void die(const char* what)
{
  std::fprintf(stderr, "standin_qmail_queue: %s: %s\n", what, std::strerror(errno));
  _exit(120);
}

int open_record(const char* dir, const char* name)
{
  std::snprintf(path_buf.data(), path_buf.size(), "%s/%s", dir, name);
  int fd = open(path_buf.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1) die(path_buf.data());
  return fd;
}

void write_record(const char* dir, const char* name, const char* p, std::size_t n)
{
  int fd = open_record(dir, name);
  if (write_all(fd, p, n) == -1 || close(fd) == -1) die(name);
}

// Listed before anything else is opened, so the list is what was inherited.
std::size_t list_fds()
{
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) die("/proc/self/fd");
  int own = dirfd(d);
  std::size_t used = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    std::array<char, 64> link;
    std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
    std::array<char, 512> target{};
    ssize_t t = readlink(link.data(), target.data(), target.size() - 1);
    if (t < 0) t = 0;
    target[static_cast<std::size_t>(t)] = '\0';
    int n = std::snprintf(fd_list.data() + used, fd_list.size() - used, "%d %s\n", fd, target.data());
    if (n < 0 || static_cast<std::size_t>(n) >= fd_list.size() - used) break;
    used += static_cast<std::size_t>(n);
  }
  closedir(d);
  return used;
}

// Copies the lines of a /proc status file that start with one of the keys.
std::size_t status_lines(const char* file, const char* const* keys, char* out, std::size_t cap)
{
  std::FILE* f = std::fopen(file, "re");
  if (f == nullptr) return 0;
  std::size_t used = 0;
  std::array<char, 512> line;
  while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
    for (const char* const* k = keys; *k != nullptr; ++k) {
      std::size_t kl = std::strlen(*k);
      std::size_t ll = std::strlen(line.data());
      if (std::strncmp(line.data(), *k, kl) == 0 && used + ll < cap) {
        std::memcpy(out + used, line.data(), ll);
        used += ll;
      }
    }
  }
  std::fclose(f);
  return used;
}

// Whether env holds exactly one envelope as qmail-queue reads it: the
// sender item, recipient items, the empty item last.
bool complete_envelope(const std::string& env)
{
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const std::size_t nul = env.find('\0', at);
    if (nul == std::string::npos) return false;
    if (nul == at) return !first && nul + 1 == env.size();
    if (env[at] != (first ? 'F' : 'T')) return false;
    at = nul + 1;
  }
}

void die_at(const char* point)
{
  const char* chosen = std::getenv("STANDIN_DIE_AT");
  if (chosen != nullptr && std::strcmp(chosen, point) == 0) {
    signal(SIGKILL, SIG_DFL);
    kill(getpid(), SIGKILL);
    pause();
  }
}

// Copies descriptor from into the record file, at most limit bytes
// (limit < 0: to end of file).
void copy_to_record(const char* dir, const char* name, int from, long long limit)
{
  int out = open_record(dir, name);
  long long left = limit;
  while (limit < 0 || left > 0) {
    std::size_t want = chunk.size();
    if (limit >= 0 && static_cast<long long>(want) > left) want = static_cast<std::size_t>(left);
    ssize_t r = read(from, chunk.data(), want);
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) break;
    if (write_all(out, chunk.data(), static_cast<std::size_t>(r)) == -1) die(name);
    left -= r;
  }
  if (close(out) == -1) die(name);
}

long long env_number(const char* name, long long otherwise)
{
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return otherwise;
  return std::atoll(v);
}

} // namespace

int main(int argc, char** argv)
{
  std::size_t fds_used = list_fds();

  const char* dir = std::getenv("STANDIN_DIR");
  if (dir == nullptr || *dir == '\0') {
    errno = EINVAL;
    die("STANDIN_DIR not set");
  }
  if (mkdir(dir, 0755) == -1 && errno != EEXIST) die(dir);

  write_record(dir, "fds", fd_list.data(), fds_used);

  int out = open_record(dir, "argv");
  for (int i = 0; i < argc; ++i)
    if (write_all(out, argv[i], std::strlen(argv[i]) + 1) == -1) die("argv");
  close(out);

  out = open_record(dir, "environ");
  for (char** e = environ; *e != nullptr; ++e)
    if (write_all(out, *e, std::strlen(*e) + 1) == -1) die("environ");
  close(out);

  std::array<char, 1024> lines;
  const char* const sig_keys[] = {"SigIgn:", nullptr};
  write_record(dir, "sigign", lines.data(), status_lines("/proc/self/status", sig_keys, lines.data(), lines.size()));

  const std::string children = read_file("/proc/self/task/" + std::to_string(getpid()) + "/children");
  write_record(dir, "children", children.data(), children.size());

  const long long read_limit = env_number("STANDIN_READ_LIMIT", -1);
  copy_to_record(dir, "msg", 0, read_limit);

  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  const std::string peak = std::to_string(self.ru_maxrss) + "\n";
  write_record(dir, "peak", peak.data(), peak.size());
  die_at("message");

  int sig = static_cast<int>(env_number("STANDIN_SIGNAL", 0));
  int status = static_cast<int>(env_number("STANDIN_STATUS", 0));
  // The envelope is read once the message has ended: a qmail-queue that
  // stopped early never gets to it.
  if (read_limit < 0) {
    copy_to_record(dir, "env", 1, -1);
    die_at("envelope");
    if (complete_envelope(read_file(std::string(dir) + "/env"))) {
      write_record(dir, "queued", "", 0);
      die_at("commit");
    } else {
      sig = 0;
      status = 54;
    }
  }
  std::array<char, 64> done;
  int n = sig > 0 ? std::snprintf(done.data(), done.size(), "signal %d\n", sig)
                  : std::snprintf(done.data(), done.size(), "exit %d\n", status);
  write_record(dir, "done", done.data(), static_cast<std::size_t>(n));

  if (sig > 0) {
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
    pause();
  }
  return status;
}
