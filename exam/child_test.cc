// The child-runner over small shell programs: each way a program can end,
// the limits it finds in place, its descriptors, and what it leaves behind.
#include "exam/child.h"

#include "common/spawn.h"
#include "tests/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

char sh_path[] = "/bin/sh";
char sh_c[] = "-c";

// What the reader saw, and when it asks to stop.
struct collected {
  std::string out;
  bool finished = false;
  int stop_on_feed = 0;   // returned by the first feed when not 0
  int stop_on_finish = 0; // returned by finish
};

int collect(void* ctx, const char* bytes, std::size_t len)
{
  auto* c = static_cast<collected*>(ctx);
  c->out.append(bytes, len);
  return c->stop_on_feed;
}

int finish(void* ctx)
{
  auto* c = static_cast<collected*>(ctx);
  c->finished = true;
  return c->stop_on_finish;
}

struct job_options {
  std::uint64_t address_space = child_address_space_bytes;
  std::uint64_t cpu_seconds = 0;
  std::uint64_t max_bytes = std::uint64_t{1} << 20;
  int seconds = 20;
  int in = -1;
  const char* path = sh_path;
};

child_result run_script(const std::string& script, collected* c, const job_options& o = {})
{
  std::string text = script;
  char* argv[] = {sh_path, sh_c, text.data(), nullptr};
  static std::array<char, 4096> chunk;
  const child_output out{c, collect, finish, chunk, o.max_bytes};
  return run_child({o.path, argv, nullptr, o.in, &out, o.address_space, o.cpu_seconds, deadline_after(o.seconds)});
}

TEST(Child, EachWayOfEndingIsTold)
{
  struct Case {
    const char* name;
    std::string script;
    job_options o;
    int stop_on_feed;
    int stop_on_finish;
    child_end end;
    int status; // exited: the code; crashed, killed: the signal
    int value;
  };
  const Case cases[] = {
      {"exits 0", "echo hello", {}, 0, 0, child_end::exited, 0, 0},
      {"exits 3", "exit 3", {}, 0, 0, child_end::exited, 3, 0},
      {"exit 126: found, not run", "exit 126", {}, 0, 0, child_end::not_started, 0, 0},
      {"exit 127: not found", "exit 127", {}, 0, 0, child_end::not_started, 0, 0},
      {"aborts", "kill -ABRT $$", {}, 0, 0, child_end::crashed, SIGABRT, 0},
      {"bad access", "kill -SEGV $$", {}, 0, 0, child_end::crashed, SIGSEGV, 0},
      {"terminated from outside", "kill -TERM $$", {}, 0, 0, child_end::killed, SIGTERM, 0},
      {"killed from outside", "kill -KILL $$", {}, 0, 0, child_end::killed, SIGKILL, 0},
      {"hangs past the deadline", "sleep 30", {.seconds = 1}, 0, 0, child_end::over_time, 0, 0},
      {"closes its output, then hangs", "exec >&-; sleep 30", {.seconds = 1}, 0, 0, child_end::over_time, 0, 0},
      {"floods without end", "exec yes", {.seconds = 30}, 0, 0, child_end::over_output, 0, 0},
      {"the reader stops it", "echo a; sleep 30", {}, 7, 0, child_end::stopped, 0, 7},
      {"the reader stops it at the end", "echo a", {}, 0, 9, child_end::stopped, 0, 9},
      {"spins past its CPU limit", "while :; do :; done", {.cpu_seconds = 1}, 0, 0, child_end::over_cpu, 0, 0},
      {"ignores SIGXCPU, spins on to the hard limit",
       "trap '' XCPU; while :; do :; done",
       {.cpu_seconds = 1},
       0,
       0,
       child_end::over_cpu,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collected got;
    got.stop_on_feed = c.stop_on_feed;
    got.stop_on_finish = c.stop_on_finish;
    const child_result r = run_script(c.script, &got, c.o);
    EXPECT_EQ(r.end, c.end);
    if (c.end == child_end::exited || c.end == child_end::crashed || c.end == child_end::killed) {
      EXPECT_EQ(r.status, c.status);
    }
    if (c.end == child_end::stopped) {
      EXPECT_EQ(r.value, c.value);
    }
    EXPECT_FALSE(r.near_memory_limit);
  }
}

// Output up to the cap is all handed on; one byte past it ends the program
// before the reader sees that chunk.
TEST(Child, OutputCapCountsBytesRead)
{
  struct Case {
    const char* name;
    std::uint64_t bytes;
    child_end end;
  };
  const std::uint64_t cap = 100000;
  const Case cases[] = {
      {"one under the cap", cap - 1, child_end::exited},
      {"at the cap", cap, child_end::exited},
      {"one past the cap", cap + 1, child_end::over_output},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collected got;
    job_options o;
    o.max_bytes = cap;
    const child_result r = run_script("head -c " + std::to_string(c.bytes) + " /dev/zero", &got, o);
    EXPECT_EQ(r.end, c.end);
    if (c.end == child_end::exited) {
      EXPECT_EQ(got.out.size(), c.bytes);
      EXPECT_TRUE(got.finished);
    } else {
      EXPECT_LE(got.out.size(), cap);
      EXPECT_FALSE(got.finished);
    }
  }
}

// A program that cannot be started is not_started, whether exec failed or
// the loader gave up (which a shell's exit 127 stands for above).
TEST(Child, ProgramThatCannotStart)
{
  const std::string dir = ::testing::TempDir() + "child_test";
  std::filesystem::create_directories(dir);
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  for (const std::string& path : {dir + "/missing", plain}) {
    SCOPED_TRACE(path);
    collected got;
    job_options o;
    o.path = path.c_str();
    EXPECT_EQ(run_script("exit 0", &got, o).end, child_end::not_started);
  }
  std::filesystem::remove_all(dir);
}

// Its standard input is the descriptor given, or /dev/null; its standard
// error /dev/null; nothing else of ours is open in it.
TEST(Child, DescriptorsAsStated)
{
  const std::string file = ::testing::TempDir() + "child_input";
  std::ofstream(file) << "from the file\n";
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int stray = open("/dev/null", O_RDONLY); // not close-on-exec
  ASSERT_GE(stray, 0);
  // ls lists the descriptors of the process it is, its own listing
  // taking the lowest free one: 3 when nothing else is open.
  const std::string script = "cat; readlink /proc/$$/fd/2; exec ls /proc/self/fd";
  struct Case {
    const char* name;
    int in;
    std::string want;
  };
  const Case cases[] = {
      {"a file", fd, "from the file\n/dev/null\n0\n1\n2\n3\n"},
      {"none", -1, "/dev/null\n0\n1\n2\n3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lseek(fd, 0, SEEK_SET);
    collected got;
    job_options o;
    o.in = c.in;
    const child_result r = run_script(script, &got, o);
    EXPECT_EQ(r.end, child_end::exited);
    EXPECT_EQ(got.out, c.want);
  }
  close(stray);
  close(fd);
  std::remove(file.c_str());
}

// The soft and hard values of one limit in /proc/<pid>/limits text.
std::string limit_values(const std::string& limits, const std::string& name)
{
  const std::size_t at = limits.find(name);
  if (at == std::string::npos) return "<no " + name + ">";
  std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
  std::string soft;
  std::string hard;
  line >> soft >> hard;
  return soft + " " + hard;
}

// The limits are in place when the program starts, each as asked, and a
// lower one the caller already has is never raised.
TEST(Child, LimitsAreSetBeforeTheProgramRuns)
{
  const std::string script = "cat /proc/$$/limits";
  collected got;
  job_options o;
  o.address_space = std::uint64_t{200} << 20;
  o.cpu_seconds = 7;
  ASSERT_EQ(run_script(script, &got, o).end, child_end::exited);
#ifdef QUELMAR_SANITIZED
  EXPECT_EQ(limit_values(got.out, "Max address space"), "unlimited unlimited");
#else
  const std::string as = std::to_string(std::uint64_t{200} << 20);
  EXPECT_EQ(limit_values(got.out, "Max address space"), as + " " + as);
#endif
  EXPECT_EQ(limit_values(got.out, "Max cpu time"), "7 8");
  EXPECT_EQ(limit_values(got.out, "Max core file size"), "0 0");

  // With lower limits of its own, the caller's child keeps them: in a
  // process of its own, since a lowered hard limit stays lowered.
  const pid_t tester = fork();
  ASSERT_NE(tester, -1);
  if (tester == 0) {
    const struct rlimit cpu {
      3, 5
    };
    if (setrlimit(RLIMIT_CPU, &cpu) == -1) _exit(2);
#ifdef QUELMAR_SANITIZED
    // A sanitizer's shadow memory is past any such limit: CPU alone there.
    const std::string space_wanted = "unlimited unlimited";
#else
    const struct rlimit space {
      100 << 20, 150 << 20
    };
    if (setrlimit(RLIMIT_AS, &space) == -1) _exit(2);
    const std::string space_wanted = "104857600 157286400";
#endif
    collected low;
    (void)run_script(script, &low, o);
    const bool as_kept = limit_values(low.out, "Max address space") == space_wanted;
    _exit(limit_values(low.out, "Max cpu time") == "3 5" && as_kept ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A program that grows until its address space runs out fails near the
// limit: told apart from a failure with memory to spare.
TEST(Child, MemoryLimitIsToldApart)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "a sanitized build sets no address-space limit";
#endif
  struct Case {
    const char* name;
    std::string script;
    bool near;
  };
  const Case cases[] = {
      {"grows to the limit", "exec /usr/bin/perl -e '$x .= q(x) x 1048576 while 1'", true},
      {"fails with room to spare", "exec /usr/bin/perl -e 'exit 1'", false},
      {"crashes with room to spare", "kill -ABRT $$", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collected got;
    job_options o;
    o.address_space = std::uint64_t{64} << 20;
    const child_result r = run_script(c.script, &got, o);
    EXPECT_TRUE(r.end == child_end::exited || r.end == child_end::crashed);
    EXPECT_EQ(r.near_memory_limit, c.near);
  }
}

// What a program leaves in its group, or in a session of its own, is ended
// with it, whichever way it ended.
TEST(Child, NothingItStartedOutlivesIt)
{
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Case {
    const char* name;
    std::string tail;
    job_options o;
  };
  const Case cases[] = {
      {"exits", "exit 0", {}},
      {"runs past its deadline", "exec sleep 30", {.seconds = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    collected got;
    // Away from its descriptors, so that its output ends with the script.
    const std::string script = "sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
                               "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; " +
                               c.tail;
    run_script(script, &got, c.o);
    const pid_t in_group = static_cast<pid_t>(std::atol(got.out.c_str()));
    const pid_t in_session = static_cast<pid_t>(std::atol(got.out.c_str() + got.out.find('\n') + 1));
    ASSERT_GT(in_group, 0);
    ASSERT_GT(in_session, 0);
    EXPECT_FALSE(test_proc::still_running(in_group));
    EXPECT_FALSE(test_proc::still_running(in_session));
  }
  (void)prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
