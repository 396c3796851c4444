#include "scanner/run.h"

#include "scanner/diag.h"
#include "scanner/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string prefix() { return "quelmar:[" + std::to_string(getppid()) + "]: "; }

TEST(Diag, LineShape)
{
  const std::string long_text(3 * diag_line_max, 'x');
  struct diag_case {
    const char* name;
    bool bare;
    const char* fmt;
    const char* arg;
    std::string expected;
  };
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
    if (c.bare)
      diag_bare(c.fmt, c.arg);
    else
      diag(c.fmt, c.arg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(Diag, ErrnoSurvivesEvenAFailedWrite)
{
  errno = EDOM;
  testing::internal::CaptureStderr();
  diag("x\n");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EDOM);

  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  close(2);
  errno = ERANGE;
  diag("nowhere\n");
  const int after = errno;
  dup2(saved, 2);
  close(saved);
  EXPECT_EQ(after, ERANGE);
}

TEST(MakeWorkDirName, NamesFromTimeAndPid)
{
  make_work_dir_name();
  long sec = -1, usec = -1, pid = -1;
  ASSERT_EQ(sscanf(unique_name.data(), "%ld.%ld.%ld", &sec, &usec, &pid), 3);
  EXPECT_EQ(pid, static_cast<long>(getpid()));
  EXPECT_GE(usec, 0);
  EXPECT_LT(usec, 1000000);
  // No zero padding: 100 s and 42 us read "100.42.<pid>".
  const std::string u = std::to_string(sec) + "." + std::to_string(usec) + "." + std::to_string(pid);
  EXPECT_EQ(unique_name.data(), u);
  EXPECT_EQ(work_dir.data(), std::string(work_root) + "/" + u);
  EXPECT_EQ(msg_file.data(), "msg." + u);
  EXPECT_EQ(addr_file.data(), "addr." + u);
}

// exit_error in a child per case; the parent looks at what is left.
TEST(UnpackTimeout, SettingIsReadAndClamped)
{
  struct Case {
    const char* value; // nullptr: unset
    int seconds;
  };
  const Case cases[] = {
    {nullptr, 120}, {"", 120}, {"abc", 120}, {"0", 120}, {"-5", 120}, {"2", 2}, {" 30s", 30},
    {"3600", 3600}, {"3601", 3600}, {"99999", 3600}, {"99999999999999999999", 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) unsetenv("QUELMAR_UNPACK_TIMEOUT");
    else setenv("QUELMAR_UNPACK_TIMEOUT", c.value, 1);
    EXPECT_EQ(unpack_timeout_from_env(), c.seconds);
  }
  unsetenv("QUELMAR_UNPACK_TIMEOUT");
}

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
  const exit_case cases[] = {
      {"keep 0, level 1: removed, line", 0, 1, 54, false, "^quelmar:\\[[0-9]+\\]: exit error code: 54\n$"},
      {"keep -3, level 0: removed, silent", -3, 0, 91, false, "^$"},
      {"keep 1: left in place", 1, 1, 31, true, "exit error code: 31\n"},
      {"keep 2: left in place", 2, 0, 71, true, "^$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char tmpl[] = "/tmp/exit_error_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string inner = dir + "/msg.1";
    int fd = open(inner.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(
        {
          snprintf(work_dir.data(), work_dir.size(), "%s", dir.c_str());
          keep_files = c.keep;
          debug_level = c.level;
          exit_error(c.status);
        },
        testing::ExitedWithCode(c.status), c.line_regex);
    struct stat st;
    EXPECT_EQ(stat(dir.c_str(), &st) == 0, c.dir_left);
    if (c.dir_left) {
      unlink(inner.c_str());
      rmdir(dir.c_str());
    }
  }
}

} // namespace
