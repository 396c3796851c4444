// Size and limits: a large message streams through untouched with flat
// memory; the scanner's own process cap lowers and never raises.
#include "tests/e2e/harness.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

using namespace harness;

namespace {

class ScannerLimits : public scanner_fixture {};

constexpr std::uint64_t big_message_bytes = 100ull * 1000 * 1000;
constexpr long peak_rss_bound_kb = 8 * 1024;

// The scanner becomes qmail-queue by exec, so the stand-in reads the peak
// of its own process (ru_maxrss), which holds the scanner's. That figure
// also counts the image the process was forked from: a shell that forks
// for the scanner, as qmail-smtpd does, makes that a small shell rather
// than this test program.
run_options through_shell(run_options o)
{
  o.program = "/bin/sh";
  o.args = {"-c", "\"$0\"; exit $?", scanner_path()};
  return o;
}

TEST_F(ScannerLimits, HundredMegabytesPassWithFlatMemory)
{
  const std::string envelope = sender("big@example.org") + recipient("r@example.org") + end();

  // The same run with a tiny message gives the scanner's own baseline.
  run_options small;
  small.message.bytes = "x\n";
  small.envelope.bytes = envelope;
  ASSERT_EQ(run_scanner(through_shell(small)).status, 0);
  const long small_hwm_kb = load_record(record_dir(), false).peak_kb;
  ASSERT_GT(small_hwm_kb, 0) << "the stand-in could not read its process's peak";

  reset_sandbox();
  run_options o;
  o.message.how = delivery::pipe;
  o.message.stream = random_stream(42, big_message_bytes);
  o.envelope.bytes = envelope;
  o.timeout_ms = 240000;
  const auto start = std::chrono::steady_clock::now();
  run_result r = run_scanner(through_shell(o));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  standin_record q = load_record(record_dir(), false);
  EXPECT_EQ(compare_file_with_stream(record_dir() + "/msg", random_stream(42, big_message_bytes)), "");
  EXPECT_TRUE(q.env == envelope);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});

  // The process's peak as the stand-in saw it once the whole message had
  // gone through the pipe: the scanner's, or the stand-in's own if larger,
  // unlike wait4's ru_maxrss of the shell, which counts this test program.
  // The sanitizer runtime's own pages alone come near the bound: under it
  // only the growth with the message says anything.
#ifndef QUELMAR_SANITIZED
  EXPECT_LT(q.peak_kb, peak_rss_bound_kb);
#endif
  EXPECT_LT(q.peak_kb - small_hwm_kb, 1024) << "peak memory grows with the message";
  std::printf("100 MB run: %.2f s, scanner peak RSS %ld kB (tiny message: %ld kB), wait4 ru_maxrss %ld kB\n", seconds,
              q.peak_kb, small_hwm_kb, r.max_rss_kb);
}

// The scanner caps its soft process limit so that a message cannot make its
// children fork without end; an administrator's lower limit is kept, and
// the hard limit is never touched. Read by the unpacker, its child.
TEST_F(ScannerLimits, ProcessLimitIsOnlyEverLowered)
{
  struct rlimit own {};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 4096) GTEST_SKIP() << "hard process limit below 4096";
  const std::string seen = sandbox_root() + "/limits";
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  struct Case {
    long soft;
    std::string expected;
  };
  const Case cases[] = {{50, "50"}, {1024, "1024"}, {4096, "1024"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soft);
    reset_sandbox();
    install_ripmime_script("grep '^Max processes' /proc/$PPID/limits > " + quote(seen) +
                           "\nexec /usr/bin/ripmime \"$@\"\n");
    run_options o = basic_run("Subject: x\n\nbody\n");
    o.nproc_soft_limit = c.soft;
    ASSERT_EQ(run_scanner(o).status, 0);
    std::istringstream words(read_file(seen));
    std::string max, processes, soft, hard_seen;
    words >> max >> processes >> soft >> hard_seen;
    EXPECT_EQ(soft, c.expected);
    EXPECT_EQ(hard_seen, hard);
  }
}

} // namespace
