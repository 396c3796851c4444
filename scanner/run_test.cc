/*
 * Tests diag's output line, make_work_dir_name's derived names, enter_work_dir on a name already
 * taken, and exit_error's choice between removing and keeping the work directory. EXPECT_EXIT runs
 * the code that calls _exit in a child process. The parent then checks the exit status and the
 * stderr text against a regex, and afterwards looks at the files left behind.
 */
#include "scanner/run.h"

#include "common/diag.h"
#include "scanner/ending.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The prefix diag puts on each line: the parent's pid, then ": ".
std::string prefix() { return "quelmar:[" + std::to_string(getppid()) + "]: "; }

TEST(Diag, LineShape)
{
  // Three times the limit, so the cut must happen.
  const std::string long_text(3 * diag_line_max, 'x');
  struct diag_case {
    const char* name;
    bool bare;
    const char* fmt;
    const char* arg;
    std::string expected;
  };
  // In the overlong case the cut line, newline included, is diag_line_max - 1 bytes long and still
  // ends in a newline.
  const diag_case cases[] = {
      {"prefix with the parent pid", false, "hello %s\n", "there", prefix() + "hello there\n"},
      {"control bytes and DEL become ?", false, "a%sc\n", "\t\x01\x7f\r\n\x1b", prefix() + "a??????c\n"},
      {"bytes above 127 kept", false, "%s\n", "\xc3\xa4", prefix() + "\xc3\xa4\n"},
      {"bare line has no prefix", true, "quelmar: %s\n", "x", "quelmar: x\n"},
      {"overlong line cut, still one line", false, "%s\n", long_text.c_str(),
       prefix() + std::string(diag_line_max - 2 - prefix().size(), 'x') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    // diag_bare writes the format as given, with no prefix.
    if (c.bare) diag_bare(c.fmt, c.arg);
    else diag(c.fmt, c.arg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(Diag, ErrnoSurvivesEvenAFailedWrite)
{
  errno = EDOM;
  testing::internal::CaptureStderr();
  // Even a write that succeeds must leave errno as the caller set it.
  diag("x\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EDOM);

  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  // With descriptor 2 closed, diag's write fails, and errno must still read ERANGE afterwards.
  close(2);
  errno = ERANGE;
  diag("nowhere\n");
  const int after = errno;
  // Stderr is restored before the check so that a failure can still be reported.
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(after, ERANGE);
}

TEST(MakeWorkDirName, NamesFromTimeAndPid)
{
  static run_state r;
  struct Case {
    struct timeval now;
    pid_t pid;
    std::string unique;
  };
  // The last case shows that the seconds, microseconds and pid all appear in full, with no width
  // limit.
  const Case cases[] = {
      // No zero padding: 100 s and 42 us read "100.42.<pid>".
      {{100, 42}, 7, "100.42.7"},
      {{1765000000, 999999}, 4194304, "1765000000.999999.4194304"},
      {{0, 0}, 1, "0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unique);
    make_work_dir_name(&r, c.now, c.pid);
    EXPECT_EQ(r.unique_name.data(), c.unique);
    // Only work_dir is absolute; msg and addr names are relative and are opened after the chdir
    // into it.
    EXPECT_EQ(r.work_dir.data(), std::string(work_root) + "/" + c.unique);
    EXPECT_EQ(r.msg_file.data(), "msg." + c.unique);
    EXPECT_EQ(r.addr_file.data(), "addr." + c.unique);
  }
}

// The name holds seconds, microseconds and the pid, so two runs meet only
// if the clock stands still; when they do, the directory belongs to the
// other run: left exactly as it was, whatever keep_files says.
TEST(EnterWorkDir, ANameAlreadyTakenIsLeftAlone)
{
  static settings s;
  static run_state r;
  // With the root present, mkdir fails with EEXIST and not ENOENT.
  std::filesystem::create_directories(work_root);
  make_work_dir_name(&r, {1700000000, 123456}, getpid());
  const std::string dir = r.work_dir.data();
  const std::string other = dir + "/msg.other";
  // Made as another run would have made it, with a file inside.
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  FILE* f = fopen(other.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("another run", f);
  fclose(f);
  // Even keep_files 0 must leave the file: the mkdir failure calls _exit directly and never
  // reaches exit_error's removal.
  for (int keep : {0, 2}) {
    SCOPED_TRACE("keep_files " + std::to_string(keep));
    s.keep_files = keep;
    s.debug_level = 1;
    // Status 71 is exit_temporary; errno 17 is EEXIST on Linux. debug_level 1 makes the line
    // appear.
    EXPECT_EXIT(enter_work_dir(s, r), testing::ExitedWithCode(71),
                "^quelmar:\\[[0-9]+\\]: error making work dir, exit 400, errno: 17\n$");
    char text[32] = {};
    f = fopen(other.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // "another run" is 11 bytes; a complete read shows the file untouched.
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 11u);
    fclose(f);
    EXPECT_STREQ(text, "another run");
  }
  unlink(other.c_str());
  rmdir(dir.c_str());
}

// exit_error in a child per case; the parent looks at what is left.
TEST(ExitError, RemovalAndLineFollowTheSettings)
{
  struct exit_case {
    const char* name;
    int keep;
    int level;
    int status;
    bool dir_left;
    const char* line_regex;
  };
  // keep 0 and keep -3 remove the directory, keep 1 and keep 2 leave it; level 0 prints nothing,
  // hence "^$".
  const exit_case cases[] = {
      {"keep 0, level 1: removed, line", 0, 1, 54, false, "^quelmar:\\[[0-9]+\\]: exit error code: 54\n$"},
      {"keep -3, level 0: removed, silent", -3, 0, 91, false, "^$"},
      {"keep 1: left in place", 1, 1, 31, true, "exit error code: 31\n"},
      {"keep 2: left in place", 2, 0, 71, true, "^$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, outside work_root, so that removing it can harm nothing else.
    char tmpl[] = "/tmp/exit_error_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string inner = dir + "/msg.1";
    int fd = open(inner.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(
        {
          static settings s;
          static run_state r;
          snprintf(r.work_dir.data(), r.work_dir.size(), "%s", dir.c_str());
          s.keep_files = c.keep;
          s.debug_level = c.level;
          exit_error(s, r, c.status);
        },
        testing::ExitedWithCode(c.status), c.line_regex);
    struct stat st;
    // The directory is cleaned up here only when exit_error left it in place.
    EXPECT_EQ(stat(dir.c_str(), &st) == 0, c.dir_left);
    if (c.dir_left) {
      unlink(inner.c_str());
      rmdir(dir.c_str());
    }
  }
}

} // namespace
