// The yardstick for the scanner's per-message cost: a filter that does only
// the work no filter of this kind can avoid, with nothing of the scanner's
// own code, limits or diagnostics. It spools fd 0 and fd 1 into a fresh
// directory, runs ripmime there, lists the directory, pipes the message to
// the queue program with the spooled envelope on its fd 1, waits, removes
// the directory and exits with the queue program's status. It copies in
// 64 KiB pieces, a pipe's full capacity, which is as fast as read/write get;
// a smaller piece can be asked for, to tell the cost of the piece size from
// the cost of everything else.
//
// usage: minimal_filter work_root ripmime qmail-queue [chunk_bytes]
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

char buf[65536];
size_t chunk = sizeof buf;

void die(const char* what)
{
  std::fprintf(stderr, "minimal_filter: %s: %s\n", what, std::strerror(errno));
  _exit(71);
}

int write_all(int fd, const char* p, size_t n)
{
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void copy(int from, int to)
{
  for (;;) {
    ssize_t r = read(from, buf, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) die("read");
    if (r == 0) return;
    if (write_all(to, buf, static_cast<size_t>(r)) < 0) die("write");
  }
}

void spool(int from, const char* name)
{
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) die(name);
  copy(from, fd);
  if (close(fd) < 0) die("close");
}

int wait_for(pid_t pid)
{
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) die("waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void remove_tree(const char* name)
{
  struct stat st;
  if (lstat(name, &st) < 0) die("lstat");
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(name) < 0) die("unlink");
    return;
  }
  if (chdir(name) < 0) die("chdir");
  DIR* d = opendir(".");
  if (!d) die("opendir");
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    remove_tree(e->d_name);
  }
  closedir(d);
  if (chdir("..") < 0) die("chdir ..");
  rmdir(name);
}

} // namespace

int main(int argc, char** argv)
{
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: minimal_filter work_root ripmime qmail-queue [chunk_bytes]\n");
    return 100;
  }
  if (argc == 5) {
    long c = std::atol(argv[4]);
    if (c < 1 || c > static_cast<long>(sizeof buf)) return 100;
    chunk = static_cast<size_t>(c);
  }
  const char* root = argv[1];
  signal(SIGPIPE, SIG_IGN);
  umask(027);

  timeval tv;
  gettimeofday(&tv, nullptr);
  char dir[4096];
  std::snprintf(dir, sizeof dir, "%s/%ld.%ld.%ld", root, static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec),
                static_cast<long>(getpid()));
  if (mkdir(dir, 0750) < 0) die("mkdir");
  if (chdir(dir) < 0) die("chdir");

  spool(0, "msg");
  spool(1, "addr");

  char arg0[] = "ripmime", arg1[] = "--disable-qmail-bounce", arg2[] = "-i", arg3[] = "msg", arg4[] = "-d";
  char* rip_argv[] = {arg0, arg1, arg2, arg3, arg4, dir, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 1);
  posix_spawn_file_actions_addclose(&fa, 2);
  pid_t pid;
  if (posix_spawn(&pid, argv[2], &fa, nullptr, rip_argv, environ) != 0) die("spawn ripmime");
  posix_spawn_file_actions_destroy(&fa);
  if (wait_for(pid) != 0) _exit(71);

  // A real filter would compare these names; listing them is the part that
  // costs system calls.
  DIR* d = opendir(".");
  if (!d) die("opendir");
  unsigned names = 0;
  while (readdir(d)) ++names;
  closedir(d);
  if (names < 4) _exit(71);

  int msg = open("msg", O_RDONLY | O_CLOEXEC);
  int addr = open("addr", O_RDONLY | O_CLOEXEC);
  int p[2];
  if (msg < 0 || addr < 0 || pipe2(p, O_CLOEXEC) < 0) die("open");
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, addr, 1);
  char* qq_argv[] = {argv[3], nullptr};
  if (posix_spawn(&pid, argv[3], &fa, nullptr, qq_argv, environ) != 0) die("spawn qmail-queue");
  posix_spawn_file_actions_destroy(&fa);
  close(p[0]);
  copy(msg, p[1]);
  close(p[1]);
  close(msg);
  int status = wait_for(pid);
  if (status < 0) _exit(71);

  if (chdir(root) < 0) die("chdir root");
  remove_tree(dir);
  _exit(status);
}
