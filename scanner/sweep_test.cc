#include "scanner/sweep.h"

#include <gtest/gtest.h>

namespace {

// Only the names make_work_dir_name writes are ever read as a run's: any
// other name in the work root is no run's and is never swept.
TEST(WorkDirName, OnlyTheRunsOwnFormParses)
{
  struct Case {
    const char* name;
    int result;
    long sec, usec;
    pid_t pid;
  };
  const Case cases[] = {
      {"1765000000.123456.4242", 0, 1765000000, 123456, 4242},
      {"0.0.1", 0, 0, 0, 1},
      {"1765000000.999999.2147483647", 0, 1765000000, 999999, 2147483647},
      {"1765000000.1000000.4242", -1, 0, 0, 0}, // no such microsecond
      {"1765000000.1.2147483648", -1, 0, 0, 0}, // no such pid
      {"1765000000.1.0", -1, 0, 0, 0},
      {"1765000000.1", -1, 0, 0, 0},
      {"1765000000.1.2.3", -1, 0, 0, 0},
      {"1765000000..42", -1, 0, 0, 0},
      {".1.42", -1, 0, 0, 0},
      {"1.1.", -1, 0, 0, 0},
      {"-1.1.42", -1, 0, 0, 0},
      {"1.1.42 ", -1, 0, 0, 0},
      {"1.1.+42", -1, 0, 0, 0},
      {"99999999999999999999.1.42", -1, 0, 0, 0},
      {"msg.1.1.42", -1, 0, 0, 0},
      {"", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_dir_name parsed{-7, -7, -7};
    EXPECT_EQ(parse_work_dir_name(c.name, &parsed), c.result);
    if (c.result == 0) {
      EXPECT_EQ(parsed.sec, c.sec);
      EXPECT_EQ(parsed.usec, c.usec);
      EXPECT_EQ(parsed.pid, c.pid);
    } else {
      EXPECT_EQ(parsed.pid, -7) << "written on failure";
    }
  }
}

} // namespace
