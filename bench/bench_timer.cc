// Times whole programs run as qmail-smtpd runs a queue program: the message
// file on fd 0, the envelope file on fd 1. The programs take turns, in
// alternating order, so that drift of the machine hits all of them alike;
// every run must exit 0 or the benchmark stops.
//
// usage: bench_timer runs message envelope -- name prog args... [-- name prog args...]...
// A name written name=file runs that program on the message in file instead,
// so that one program can be timed on two messages.
// Prints each program's median, minimum and maximum wall time and its
// median per-round ratio (with the smallest and largest) to each program
// named after it (one round runs every program once); then the same for CPU
// time, user and system, of the program and the children it waited for,
// which a busy machine disturbs far less.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

struct program {
  std::string name;
  std::string message;
  std::vector<char*> argv;
  std::vector<double> ms;
  std::vector<double> cpu_ms;
};

static double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static double ms_of(const timeval& t)
{
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

// Returns the wall time; the CPU time goes to *cpu.
static double run_once(program& p, const char* msg, const char* env, double* cpu)
{
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, msg, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, env, O_RDONLY, 0);
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid;
  if (posix_spawn(&pid, p.argv[0], &fa, nullptr, p.argv.data(), environ) != 0) {
    std::perror(p.argv[0]);
    std::exit(2);
  }
  int status;
  rusage ru;
  wait4(pid, &status, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_timer: %s failed (wait status %d)\n", p.name.c_str(), status);
    std::exit(2);
  }
  *cpu = ms_of(ru.ru_utime) + ms_of(ru.ru_stime);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

static void report(const std::vector<program>& progs, std::vector<double> program::*times, const char* kind)
{
  for (size_t a = 0; a < progs.size(); ++a) {
    const std::vector<double>& t = progs[a].*times;
    std::printf("  %-12s %s median %8.3f ms  min %8.3f ms  max %8.3f ms", progs[a].name.c_str(), kind, median(t),
                *std::min_element(t.begin(), t.end()), *std::max_element(t.begin(), t.end()));
    for (size_t b = a + 1; b < progs.size(); ++b) {
      const std::vector<double>& u = progs[b].*times;
      std::vector<double> ratios;
      for (size_t i = 0; i < t.size(); ++i) ratios.push_back(t[i] / u[i]);
      std::printf("  ratio to %s %.3f (%.3f-%.3f)", progs[b].name.c_str(), median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    }
    std::printf("\n");
  }
}

int main(int argc, char** argv)
{
  if (argc < 7 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: bench_timer runs message envelope -- name prog args... [-- ...]\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  const char* msg = argv[2];
  const char* env = argv[3];
  std::vector<program> progs;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      progs.push_back({});
      if (++i < argc) {
        const std::string spec = argv[i];
        const std::size_t eq = spec.find('=');
        progs.back().name = spec.substr(0, eq);
        progs.back().message = eq == std::string::npos ? msg : spec.substr(eq + 1);
      }
      continue;
    }
    progs.back().argv.push_back(argv[i]);
  }
  for (auto& p : progs) p.argv.push_back(nullptr);

  const int warmup = 3;
  for (int r = 0; r < warmup + runs; ++r) {
    for (size_t k = 0; k < progs.size(); ++k) {
      program& p = progs[r % 2 ? progs.size() - 1 - k : k];
      // The queue stand-in checks that every byte arrived.
      int fd = open(p.message.c_str(), O_RDONLY);
      off_t size = lseek(fd, 0, SEEK_END);
      close(fd);
      setenv("BENCH_EXPECT_BYTES", std::to_string(size).c_str(), 1);
      double cpu;
      double ms = run_once(p, p.message.c_str(), env, &cpu);
      if (r >= warmup) {
        p.ms.push_back(ms);
        p.cpu_ms.push_back(cpu);
      }
    }
  }

  report(progs, &program::ms, "wall");
  report(progs, &program::cpu_ms, "cpu ");
  return 0;
}
