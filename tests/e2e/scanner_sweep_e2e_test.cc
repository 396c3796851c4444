// Leftovers of killed runs: a run removes, a few at a time, the work
// directories no live run can own, and nothing else.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

class ScannerSweep : public scanner_fixture {};

// Well past twice the default unpacking limit of 120 s.
constexpr long old_seconds = 1000;

// A pid that no process has: a child that has ended and been reaped.
pid_t dead_pid()
{
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string run_name(long sec, long usec, pid_t pid)
{
  return std::to_string(sec) + "." + std::to_string(usec) + "." + std::to_string(pid);
}

// A directory in the work root as a killed run leaves it: its spool files
// and a part below, last changed age seconds ago.
void make_leftover(const std::string& name, long age, bool kept = false)
{
  const std::string dir = work_root() + "/" + name;
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0) << dir;
  write_file(dir + "/msg." + name, "Subject: left\n\nbody\n");
  write_file(dir + "/addr." + name, standard_envelope());
  ASSERT_EQ(mkdir((dir + "/part").c_str(), 0750), 0);
  write_file(dir + "/part/x", "x");
  if (kept) {
    ASSERT_EQ(chmod(dir.c_str(), 01750), 0);
  }
  const struct timespec then[2] = {{std::time(nullptr) - age, 0}, {std::time(nullptr) - age, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), then, 0), 0);
}

// The sweep's lines of a level-1 run, sorted: they follow listing order.
std::vector<std::string> sweep_lines(const std::string& err)
{
  std::vector<std::string> found;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);)
    if (l.find("dead run") != std::string::npos) found.push_back(l + "\n");
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(ScannerSweep, OnlyOldDirectoriesOfDeadRunsGo)
{
  const long now = std::time(nullptr);
  const pid_t dead = dead_pid();
  const std::string swept = run_name(now - old_seconds, 1, dead);
  struct Kept {
    const char* why;
    std::string name;
    long age; // of its last change
    bool marked;
  };
  const Kept kept[] = {
      {"a live run's", run_name(now - old_seconds, 2, getpid()), old_seconds, false},
      {"a young dead run's", run_name(now - 5, 3, dead), 5, false},
      {"named old, changed lately", run_name(now - old_seconds, 4, dead), 5, false},
      {"kept on purpose", run_name(now - old_seconds, 5, dead), old_seconds, true},
      {"a name that does not parse", "leftover", old_seconds, false},
      {"three parts, one not digits", std::to_string(now - old_seconds) + ".6.x" + std::to_string(dead), old_seconds,
       false},
      {"four parts", run_name(now - old_seconds, 7, dead) + ".1", old_seconds, false},
  };
  make_leftover(swept, old_seconds);
  std::vector<std::string> left;
  for (const Kept& k : kept) {
    make_leftover(k.name, k.age, k.marked);
    left.push_back(k.name);
  }
  // Named like a dead run, but a file: never a run's directory.
  const std::string file = run_name(now - old_seconds, 8, dead);
  write_file(work_root() + "/" + file, "not a directory");
  left.push_back(file);
  std::sort(left.begin(), left.end());

  run_result r = run_scanner(level1_run("m\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sweep_lines(r.err),
            std::vector<std::string>{line("removed work dir of a dead run: " + work_root() + "/" + swept)});
  EXPECT_EQ(work_root_entries(), left);
  EXPECT_TRUE(load_record().queued);
}

// A backlog drains a few directories per run: a run never holds up its
// message for the removal of many.
TEST_F(ScannerSweep, AtMostFourPerRun)
{
  const long now = std::time(nullptr);
  const pid_t dead = dead_pid();
  for (long i = 0; i < 6; ++i) make_leftover(run_name(now - old_seconds, i, dead), old_seconds);
  const std::size_t after_each[] = {2, 0};
  for (std::size_t expected : after_each) {
    run_result r = run_scanner(level1_run("m\n"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(work_root_entries().size(), expected);
    EXPECT_EQ(sweep_lines(r.err).size(), expected == 2 ? 4u : 2u);
  }
}

// The run's own unpacking limit sets the age: twice QUELMAR_UNPACK_TIMEOUT.
TEST_F(ScannerSweep, AgeIsTwiceTheUnpackingLimit)
{
  const long now = std::time(nullptr);
  const pid_t dead = dead_pid();
  const std::string name = run_name(now - 100, 1, dead);
  make_leftover(name, 100);
  run_options o = level1_run("m\n");
  o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "60");
  EXPECT_EQ(run_scanner(o).status, 0);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{name}) << "100 s is younger than 2 x 60 s";
  o.env.back().second = "40";
  EXPECT_EQ(run_scanner(o).status, 0);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{}) << "100 s is older than 2 x 40 s";
}

} // namespace
