/*
 * Tests the report writer by sending its output into a pipe and reading it back. The cases cover
 * JSON escaping and UTF-8 replacement, control bytes in shown text, output larger than several
 * buffers, and the stop after a failed write.
 */
#include "check/report.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// What the writer puts on a pipe, read back.
template <typename Write>
std::string written(Write write)
{
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Being static keeps the 16 KiB area out of the stack frame. report_start resets it on every
  // call.
  static report_out o;
  report_start(&o, p[1]);
  write(&o);
  EXPECT_EQ(report_flush(&o), 0);
  // The write end is closed before reading, so the read loop ends at end of file instead of
  // blocking.
  close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  return got;
}

TEST(report, json_strings_are_escaped_and_valid_utf8)
{
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "a.exe", "\"a.exe\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control bytes", std::string("a\nb\tc\x01\x7f", 7), "\"a\\u000ab\\u0009c\\u0001\\u007f\""},
      {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"valid UTF-8 kept", "r\xc3\xa9sum\xc3\xa9.exe \xf0\x9f\x93\x8e",
       "\"r\xc3\xa9sum\xc3\xa9.exe \xf0\x9f\x93\x8e\""},
      {"Latin-1 byte", "r\xe9sum\xe9", "\"r\\ufffdsum\\ufffd\""},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"cut sequence at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](report_out* o) { report_json_string(o, c.in.data(), c.in.size()); }), c.want);
  }
}

TEST(report, shown_text_cannot_split_a_line)
{
  const std::string in("a\nb\rc\x1b[1m", 9);
  EXPECT_EQ(written([&](report_out* o) { report_shown(o, in.data(), in.size()); }), "a?b?c?[1m");
}

TEST(report, output_larger_than_the_buffer_arrives_whole)
{
  std::string big;
  // The text is built to run just past three buffers' worth. It leaves in three full writes, and
  // the 17-byte-plus remainder comes out at the final flush.
  for (int i = 0; big.size() < 3 * report_buffer_bytes + 17; ++i) big += std::to_string(i) + ",";
  EXPECT_EQ(written([&](report_out* o) { report_put(o, big.data(), big.size()); }), big);
}

TEST(report, a_failed_write_stops_the_output)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the read end closed, a write gets EPIPE. SIGPIPE is ignored on the next line, so the
  // process survives to see the error.
  close(p[0]);
  signal(SIGPIPE, SIG_IGN);
  static report_out o;
  report_start(&o, p[1]);
  report_str(&o, "x\n");
  EXPECT_EQ(report_flush(&o), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(o.failed);
  close(p[1]);
}

} // namespace
