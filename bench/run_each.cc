// Runs a queue program once per message, one after another, as qmail-smtpd
// would: the message file on fd 0, the envelope file on fd 1, stderr to
// /dev/null. Prints the wall time, the CPU time of the runs and everything
// they waited for, and how many runs ended with each exit status.
//
// usage: run_each envelope list-of-message-files program [args...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

extern char** environ;

int main(int argc, char** argv)
{
  if (argc < 4) {
    std::fprintf(stderr, "usage: run_each envelope list program [args...]\n");
    return 100;
  }
  std::ifstream list(argv[2]);
  std::map<int, int> statuses;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  int runs = 0;
  for (std::string path; std::getline(list, path);) {
    const int msg = open(path.c_str(), O_RDONLY);
    const int env = open(argv[1], O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    if (msg == -1 || env == -1 || null == -1) {
      std::perror(path.c_str());
      return 1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, msg, 0);
    posix_spawn_file_actions_adddup2(&fa, env, 1);
    posix_spawn_file_actions_adddup2(&fa, null, 2);
    pid_t pid;
    if (posix_spawn(&pid, argv[3], &fa, nullptr, argv + 3, environ) != 0) {
      std::perror(argv[3]);
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(msg);
    close(env);
    close(null);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {}
    ++statuses[WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)];
    ++runs;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  const double wall = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf("%d %.3f %.3f", runs, wall, cpu);
  for (const auto& [status, n] : statuses) std::printf(" exit%d=%d", status, n);
  std::printf("\n");
  return 0;
}
