// The unpacking time limit: an unpacker that hangs on a message is stopped,
// with everything it started, and the message is deferred; one that ends
// in time is not disturbed.
#include "tests/e2e/harness.h"

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace harness;

namespace {

class ScannerTimeout : public scanner_fixture {};

const std::string forbidding_list = ".exe\n.scr\n";

// Live (not yet dead) processes whose process group is pgid, or whose
// command line holds text when text is not empty.
std::vector<pid_t> live_processes(pid_t pgid, const std::string& text = "")
{
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* e = readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string stat = read_file(base + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    char state = stat[paren + 2];
    long ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + paren + 3, "%ld %ld", &ppid, &group) != 2) continue;
    if (state == 'Z' || state == 'X') continue;
    const bool in_group = pgid > 0 && group == pgid;
    const bool named = !text.empty() && read_file(base + "/cmdline").find(text) != std::string::npos;
    if (in_group || named) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// An unpacker that writes its pid (its process group, which the scanner
// gives it) to a file, then does what body says.
std::string pid_file() { return sandbox_root() + "/unpacker.pid"; }
void install_unpacker(const std::string& body)
{
  install_ripmime_script("echo $$ > " + quote(pid_file()) + "\n" + body + "\n");
}

pid_t unpacker_group() { return static_cast<pid_t>(std::atol(read_file(pid_file()).c_str())); }

// SIGKILL is delivered when the target next runs, so a process the scanner
// has just killed may show as alive for a moment on a busy machine: only
// one still alive after 10 s was left running.
std::vector<pid_t> left_running(pid_t pgid, const std::string& text = "")
{
  std::vector<pid_t> alive = live_processes(pgid, text);
  for (int i = 0; i < 1000 && !alive.empty(); ++i) {
    usleep(10000);
    alive = live_processes(pgid, text);
  }
  return alive;
}

run_options limited_run(const std::string& message, const char* level, const char* keep, const char* limit = "2")
{
  run_options o = basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", level}, {"QUELMAR_DEBUG_FILES", keep}});
  if (limit != nullptr) o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", limit);
  o.timeout_ms = 30000; // far beyond the limit: a hang shows as timed_out
  return o;
}

std::vector<std::string> stopped_lines(int seconds)
{
  return {"unpacking time limit of " + std::to_string(seconds) + " seconds reached, ripmime stopped", "ripmime error",
          exit_line(71)};
}

// Debian's ripmime loops for good on an Office attachment whose DIFAT
// fields are all ones.
TEST_F(ScannerTimeout, RealRipmimeHangingOnAnOfficeAttachmentIsStopped)
{
  write_attach_list(forbidding_list);
  run_result r = run_scanner(limited_run(fixture("ripmime-hangs-ole.eml"), "1", "0"));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 71);
  const std::string dir = started_work_dir(r.err);
  ASSERT_FALSE(dir.empty()) << r.err;
  EXPECT_EQ(r.err, started_lines(dir, stopped_lines(2)));
  EXPECT_EQ(left_running(0, dir), std::vector<pid_t>{}) << "an unpacker of this run is still alive";
  EXPECT_FALSE(load_record().ran);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

TEST_F(ScannerTimeout, UnpackerPastTheLimitIsStoppedWithEverythingItStarted)
{
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"sleeps", "exec sleep 300"},
      {"spins on the processor", "while :; do :; done"},
      {"waits for a child of its own", "sleep 300 & wait"},
      {"waits for a child that ignores SIGTERM", "(trap '' TERM; exec sleep 300) & wait"},
  };
  for (const Case& c : cases) {
    for (const auto& [level, keep] : {std::pair{"0", "0"}, std::pair{"1", "1"}}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + level + ", keep " + keep);
      reset_sandbox();
      write_attach_list(forbidding_list);
      install_unpacker(c.body);
      run_result r = run_scanner(limited_run(message_with_attachment("Invoice.EXE"), level, keep));
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 71);
      const std::string dir = started_work_dir(r.err);
      if (std::string(level) == "1") EXPECT_EQ(r.err, started_lines(dir, stopped_lines(2)));
      else EXPECT_EQ(r.err, "");
      EXPECT_EQ(left_running(unpacker_group()), std::vector<pid_t>{});
      EXPECT_FALSE(load_record().ran);
      EXPECT_EQ(work_root_entries().size(), std::string(keep) == "1" ? 1u : 0u);
    }
  }
}

// What the unpacker leaves behind when it ends in time goes too: a
// background child would otherwise outlive the run.
TEST_F(ScannerTimeout, UnpackerEndingInTimeIsUndisturbed)
{
  struct Case {
    const char* name;
    std::string body;
    const char* limit;
  };
  const Case cases[] = {
      {"a second inside a 2 s limit", "sleep 1; exec /usr/bin/ripmime \"$@\"", "2"},
      {"leaves a background child", "(sleep 300 &); exec /usr/bin/ripmime \"$@\"", "2"},
      // A setting that reads as 0 or less must not mean "no time at all".
      {"unset", "sleep 1; exec /usr/bin/ripmime \"$@\"", nullptr},
      {"empty", "sleep 1; exec /usr/bin/ripmime \"$@\"", ""},
      {"not a number", "sleep 1; exec /usr/bin/ripmime \"$@\"", "abc"},
      {"zero", "sleep 1; exec /usr/bin/ripmime \"$@\"", "0"},
      {"negative", "sleep 1; exec /usr/bin/ripmime \"$@\"", "-5"},
      {"above the maximum", "sleep 1; exec /usr/bin/ripmime \"$@\"", "99999"},
  };
  const std::string message = message_with_attachment("report.pdf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    write_attach_list(forbidding_list);
    install_unpacker(c.body);
    run_result r = run_scanner(limited_run(message, "1", "0", c.limit));
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(queued_unchanged(r, message, started_lines(started_work_dir(r.err), {"done, execing qmail-queue"})));
    EXPECT_EQ(left_running(unpacker_group()), std::vector<pid_t>{});
  }
}

} // namespace
