#include "common/spawn.h"

#include "common/sys.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

char sleep_path[] = "/bin/sleep";
char sleep_arg[] = "30";
char* sleep_argv[] = {sleep_path, sleep_arg, nullptr};

// What a running child holds on each descriptor, by /proc.
std::set<int> open_fds(pid_t pid)
{
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::atoi(e.path().filename().c_str()));
  return fds;
}

std::string fd_target(pid_t pid, int fd)
{
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

std::string status_field(pid_t pid, const std::string& field)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return "";
}

// Once the child sleeps it has done all its start-up opening and closing.
bool settled(pid_t pid)
{
  for (int i = 0; i < 200; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
    std::string wchan;
    std::getline(in, wchan);
    if (wchan.find("nanosleep") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

// The standard signals the child ignores; glibc keeps its own real-time
// signals (from 32 on) to itself.
unsigned long ignored_standard_signals(pid_t pid)
{
  return std::stoul(status_field(pid, "SigIgn"), nullptr, 16) & 0x7fffffffUL;
}

void end(pid_t pid)
{
  kill(pid, SIGKILL);
  int status;
  wait_child(pid, &status);
}

// A plan with limits forks instead of calling posix_spawn: every start is
// tried both ways, and must look the same from the child and the caller.
const spawn_limits no_limits{0, 0, false};
const spawn_limits* const start_ways[] = {nullptr, &no_limits};

TEST(Spawn, ChildGetsThePlannedDescriptorsAndDefaultSignals)
{
  // Descriptors the parent holds without close-on-exec must not leak either.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GT(stray, 2);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

  struct Case {
    const char* name;
    std::array<int, 3> stdio;
    std::set<int> open;
  };
  const Case cases[] = {
      {"pipe on 0, 1 and 2 kept", {p[0], child_keeps, child_keeps}, {0, 1, 2}},
      {"1 and 2 closed", {child_keeps, child_closed, child_closed}, {0}},
      {"pipe on 1, 0 closed", {child_closed, p[1], child_keeps}, {1, 2}},
  };
  for (const auto* limits : start_ways)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(limits == nullptr ? "posix_spawn" : "fork");
      spawn_plan plan{sleep_path, sleep_argv, c.stdio};
      plan.limits = limits;
      pid_t pid = -1;
      ASSERT_EQ(spawn_child(plan, &pid), spawn_outcome::started);
      ASSERT_TRUE(settled(pid));
      EXPECT_EQ(open_fds(pid), c.open);
      for (int fd = 0; fd < 3; ++fd) {
        const int from = c.stdio[static_cast<unsigned>(fd)];
        const int same_as = from == child_keeps ? fd : from;
        if (same_as >= 0) {
          EXPECT_EQ(fd_target(pid, fd), fd_target(getpid(), same_as)) << fd;
        }
      }
      EXPECT_EQ(ignored_standard_signals(pid), 0UL);
      end(pid);
    }
  sigaction(SIGPIPE, &old, nullptr);
  close(p[0]);
  close(p[1]);
  close(stray);
}

TEST(Spawn, ProgramThatCannotRunIsNotExecuted)
{
  const std::string dir = ::testing::TempDir() + "spawn_test";
  fs::create_directories(dir);
  const std::string not_executable = dir + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  chmod(not_executable.c_str(), 0644);
  const std::string not_a_program = dir + "/garbage";
  std::ofstream(not_a_program) << "\x7f"
                                  "ELF but nothing more";
  chmod(not_a_program.c_str(), 0755);

  struct Case {
    const char* name;
    std::string path;
    int err;
    int exit_code; // a plan with limits: the child's, as a shell's
  };
  const Case cases[] = {
      {"missing", dir + "/missing", ENOENT, 127},
      {"not executable", not_executable, EACCES, 126},
      {"not a program", not_a_program, ENOEXEC, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spawn_plan plan{c.path.c_str(), sleep_argv, {child_keeps, child_keeps, child_keeps}};
    pid_t pid = -1;
    errno = 0;
    EXPECT_EQ(spawn_child(plan, &pid), spawn_outcome::not_executed);
    EXPECT_EQ(errno, c.err);
    plan.limits = &no_limits;
    ASSERT_EQ(spawn_child(plan, &pid), spawn_outcome::started);
    int status = -1;
    ASSERT_EQ(wait_child(pid, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_code) << status;
  }
  fs::remove_all(dir);
}

// With the process table closed to it, the start is a shortage, not a
// program that cannot run: callers answer the two differently.
TEST(Spawn, NoRoomForAProcessIsNoResources)
{
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user whose process limit is enforced";
  pid_t tester = fork();
  ASSERT_NE(tester, -1);
  if (tester == 0) {
    struct rlimit none {
      0, 0
    };
    if (setgid(65534) == -1 || setuid(65534) == -1 || setrlimit(RLIMIT_NPROC, &none) == -1) _exit(2);
    pid_t pid = -1;
    errno = 0;
    const spawn_outcome o = spawn_child({sleep_path, sleep_argv, {child_keeps, child_keeps, child_keeps}}, &pid);
    if (o != spawn_outcome::no_resources || errno != EAGAIN) _exit(1);
    spawn_plan limited{sleep_path, sleep_argv, {child_keeps, child_keeps, child_keeps}};
    limited.limits = &no_limits;
    errno = 0;
    const spawn_outcome forked = spawn_child(limited, &pid);
    _exit(forked == spawn_outcome::no_resources && errno == EAGAIN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(wait_child(tester, &status), 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

char sh_path[] = "/bin/sh";
char sh_c[] = "-c";

// A shell started in its own group that runs script; its pid.
pid_t start_group(const std::string& script, const spawn_limits* limits = nullptr)
{
  static std::string text;
  text = script;
  char* argv[] = {sh_path, sh_c, text.data(), nullptr};
  spawn_plan plan{sh_path, argv, {child_keeps, child_keeps, child_keeps}};
  plan.own_group = true;
  plan.limits = limits;
  pid_t pid = -1;
  EXPECT_EQ(spawn_child(plan, &pid), spawn_outcome::started);
  return pid;
}

// Whether any process of the group still runs; one that is killed may stay
// a zombie until its new parent reaps it, but it runs no more.
bool group_alive(pid_t group)
{
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// A killed process dies as soon as it is scheduled, not at once.
bool group_gone_soon(pid_t group)
{
  for (int i = 0; i < 200; ++i) {
    if (!group_alive(group)) return true;
    usleep(10000);
  }
  return false;
}

TEST(SpawnDeadline, EndsAChildThatOutlivesItAndEverythingItStarted)
{
  for (const auto* limits : start_ways) {
    SCOPED_TRACE(limits == nullptr ? "posix_spawn" : "fork");
    pid_t pid = start_group("sleep 100 & sleep 100", limits);
    int status = 0;
    errno = 0;
    EXPECT_EQ(wait_child_until(pid, deadline_after(1), &status), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_TRUE(group_alive(pid)); // left running for the caller to decide
    end_child_group(pid);
    EXPECT_TRUE(group_gone_soon(pid));
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1); // reaped
  }
}

TEST(SpawnDeadline, AChildThatEndsInTimeIsReapedAndLeavesNothingBehind)
{
  struct Case {
    const char* name;
    std::string script;
    int code;
  };
  const Case cases[] = {
      {"exits at once", "exit 7", 7},
      {"exits just inside the limit", "sleep 0.5; exit 0", 0},
      {"leaves a straggler in its group", "sleep 100 & exit 3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = start_group(c.script);
    int status = -1;
    ASSERT_EQ(wait_child_until(pid, deadline_after(2), &status), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_TRUE(group_gone_soon(pid));
  }
}

// Kernels without pidfds: the same answers by looking.
TEST(SpawnDeadline, LookingWithoutPidfdsAnswersTheSame)
{
  pid_t quick = start_group("exit 5");
  EXPECT_EQ(await_end_by_looking(quick, deadline_after(2)), 0);
  int status = -1;
  ASSERT_EQ(waitpid(quick, &status, WNOHANG), quick); // seen, not reaped
  EXPECT_EQ(WEXITSTATUS(status), 5);

  pid_t slow = start_group("sleep 100");
  errno = 0;
  EXPECT_EQ(await_end_by_looking(slow, deadline_after(1)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  end_child_group(slow);
  EXPECT_TRUE(group_gone_soon(slow));
}

} // namespace
