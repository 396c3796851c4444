/*
 * Tests envelope_scan as the scanner drives it: input arrives through a pipe and the copy goes to
 * a temporary file. Each case checks the returned status, the exact bytes copied, the bytes left
 * unread and the parsed sender and recipients. Further tests cover the recipient cap, clearing
 * between scans, the 54 status for failed reads or copies, and the debug lines at each level.
 */
#include "scanner/envelope.h"

#include "common/diag.h"
#include "exam/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

// The scanner keeps both in static storage, zeroed at the start.
settings test_settings;
// Shared by every scan, so each test also sees what the previous scan left behind; the clearing
// test relies on this.
envelope_record envelope;

using namespace std::string_literals;

// Reads until read returns 0 or -1, so it stops at end of file, or at end of pipe once the writer
// has closed its end.
std::string read_all(int fd)
{
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
  return out;
}

struct scan_result {
  int status;
  std::string copy;      // what reached the addr file
  std::string remainder; // what was left unread in the input pipe
};

// Feeds input through a pipe (from a thread, so inputs beyond the pipe's
// capacity work) into an addr file on disk, as the scanner sees them.
scan_result scan(const std::string& input)
{
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // envelope_scan reads one byte at a time, so a writer on the same thread would block once the
  // input outgrew the pipe.
  std::thread writer([&] {
    const char* d = input.data();
    std::size_t left = input.size();
    while (left > 0) {
      ssize_t w = write(p[1], d, left);
      if (w <= 0) break;
      d += w;
      left -= static_cast<std::size_t>(w);
    }
    close(p[1]);
  });
  FILE* addr = tmpfile();
  EXPECT_NE(addr, nullptr);
  scan_result res;
  res.status = envelope_scan(test_settings, &envelope, p[0], fileno(addr));
  writer.join();
  // After the join the write end is closed, so this read collects exactly the bytes envelope_scan
  // left behind and then hits end of file.
  res.remainder = read_all(p[0]);
  close(p[0]);
  // The scan wrote through the descriptor, leaving the shared file offset at the end; rewinding it
  // lets read_all see the whole copy.
  rewind(addr);
  res.copy = read_all(fileno(addr));
  fclose(addr);
  return res;
}

// Type byte, text and NUL: item('F', "a@b") is "Fa@b\0", 5 bytes.
std::string item(char type, const std::string& text) { return type + text + '\0'; }
std::string text_of(std::size_t n, char c = 'x') { return std::string(n, c); }

// A consumed value of all means reading ran to the end of the input.
constexpr std::size_t all = std::string::npos;

struct envelope_case {
  const char* name;
  std::string input;
  int status;
  std::size_t consumed; // bytes read (and copied) before reading stopped, or all
  std::string sender;
  std::vector<std::string> recipients;
};

TEST(EnvelopeScan, ItemsStatusesAndStopByte)
{
  // The cases expect 499 text bytes kept: t498 and t499 fit whole, t500 shows the cut.
  const std::string t499 = text_of(499);
  const std::string t500 = text_of(500);
  const std::string t498 = text_of(498);
  // The trailing NUL is the empty end item; reading must stop right after it.
  const std::string good = item('F', "a@b") + item('T', "c@d") + "\0"s;
  // The T item's text is 504 bytes, cut to 499 x's, so the "Fevil" inside it never becomes a
  // second sender.
  const std::string long_with_f = item('F', "s") + 'T' + t499 + "Fevil" + '\0' + "\0"s;
  // The second F comes after a recipient, so the expected stop byte is the NUL that closes it.
  const std::string two_senders = item('F', "a") + item('T', "b") + item('F', "c");

  // In "sender then end item", "Fa\0" plus the end NUL make 4 bytes, and the end item with no
  // recipient gives 91. "only the first slot is judged" gives 54 because the sender and the first
  // recipient are both empty, even though a second recipient follows.
  const envelope_case cases[] = {
      {"null sender, one-letter recipient", item('F', "") + item('T', "x") + "\0"s, 0, all, "", {"x"}},
      {"bytes after the end item stay unread", good + "Tjunk"s + '\0', 0, good.size(), "a@b", {"c@d"}},
      {"recipients before the sender",
       item('T', "r1") + item('F', "s") + item('T', "r2") + "\0"s,
       0,
       all,
       "s",
       {"r1", "r2"}},
      {"A-Z lowercased, other bytes kept",
       item('F', "Ab@X.Org") + item('T', "\xC4Z[]@Q") + "\0"s,
       0,
       all,
       "ab@x.org",
       {"\xC4z[]@q"}},
      {"unknown types ignored, f and t too",
       item('f', "no") + item('t', "no") + item('X', "y") + item('F', "s") + item('T', "r") + "\0"s,
       0,
       all,
       "s",
       {"r"}},
      {"single NUL", "\0"s, exit_envelope_format, all, "", {}},
      {"sender then end item", item('F', "a") + "\0Tb\0"s, exit_envelope_format, 4, "a", {}},
      {"second sender, recipients between",
       two_senders + item('T', "d") + "\0"s,
       exit_envelope_format,
       two_senders.size(),
       "a",
       {"b"}},
      {"empty input", "", exit_envelope_unreadable, all, "", {}},
      {"input ends after a named sender", item('F', "a"), 0, all, "a", {}},
      {"input ends after recipients", item('T', "a") + item('T', "b"), 0, all, "", {"a", "b"}},
      {"input ends inside an item", item('F', "a") + "Tbc", 0, all, "a", {}},
      {"input ends after a null sender", item('F', ""), exit_envelope_unreadable, all, "", {}},
      {"only the first slot is judged",
       item('F', "") + item('T', "") + item('T', "b") + "\0"s,
       exit_envelope_unreadable,
       all,
       "",
       {"", "b"}},
      {"498-byte recipient", item('T', t498) + item('T', "z") + "\0"s, 0, all, "", {t498, "z"}},
      {"499-byte recipient keeps the next ones", item('T', t499) + item('T', "z") + "\0"s, 0, all, "", {t499, "z"}},
      {"500-byte recipient cut to 499, next item intact",
       item('T', t500) + item('T', "z") + "\0"s,
       0,
       all,
       "",
       {t499, "z"}},
      {"long text is never split into items", long_with_f, 0, all, "s", {t499}},
      {"499-byte sender before any recipient", item('F', t499) + item('T', "r") + "\0"s, 0, all, t499, {"r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const scan_result r = scan(c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.copy, c.input.substr(0, c.consumed));
    EXPECT_EQ(r.remainder, c.consumed == all ? "" : c.input.substr(c.consumed));
    EXPECT_EQ(envelope.sender.data(), c.sender);
    // ASSERT ends the case when the count differs, before indexing recipients by the expected
    // list.
    ASSERT_EQ(envelope.recipient_count, static_cast<int>(c.recipients.size()));
    for (std::size_t i = 0; i < c.recipients.size(); ++i) EXPECT_EQ(envelope.recipients[i].data(), c.recipients[i]);
    // The slot just past the last expected recipient must be empty, checked only while that index
    // is still inside the array.
    if (c.recipients.size() < static_cast<std::size_t>(max_recipients)) {
      EXPECT_EQ(envelope.recipients[c.recipients.size()][0], '\0');
    }
  }
}

TEST(EnvelopeScan, RecipientCapAndClearedStateBetweenRuns)
{
  // Items past the 255th are copied but not stored, and the status stays 0.
  for (int n : {255, 256, 300}) {
    SCOPED_TRACE(n);
    std::string input = item('F', "s");
    for (int i = 1; i <= n; ++i) input += item('T', "R" + std::to_string(i));
    input += '\0';
    const scan_result r = scan(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.copy, input);
    EXPECT_EQ(envelope.recipient_count, 255);
    EXPECT_STREQ(envelope.recipients[0].data(), "r1");
    EXPECT_STREQ(envelope.recipients[254].data(), "r255");
  }
  // A new scan starts from nothing: no slot of the last one survives.
  const scan_result r = scan(item('T', "only") + "\0"s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(envelope.recipient_count, 1);
  EXPECT_EQ(envelope.sender[0], '\0');
  // Slot 254 was filled by the 300-recipient scan; clearing the used slots must have emptied it.
  EXPECT_EQ(envelope.recipients[1][0], '\0');
  EXPECT_EQ(envelope.recipients[254][0], '\0');
}

TEST(EnvelopeScan, UnreadableInputOrFailedCopyIs54)
{
  // A read-only descriptor as the copy target: every one-byte write fails.
  const int ro = open("/dev/null", O_RDONLY);
  ASSERT_GE(ro, 0);
  // Writes to the read-only descriptor fail, so copy_failed must turn both the end item and plain
  // end of input into 54.
  struct copy_case {
    const char* name;
    std::string input;
  };
  const copy_case cases[] = {
      {"end item after a failed copy", item('F', "a") + item('T', "b") + "\0"s},
      {"end of input after a failed copy", item('F', "a") + item('T', "b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(p[1]);
    EXPECT_EQ(envelope_scan(test_settings, &envelope, p[0], ro), exit_envelope_unreadable);
    close(p[0]);
  }
  close(ro);

  // Reading a write-only descriptor fails at the first byte.
  FILE* addr = tmpfile();
  ASSERT_NE(addr, nullptr);
  const int wo = open("/dev/null", O_WRONLY);
  EXPECT_EQ(envelope_scan(test_settings, &envelope, wo, fileno(addr)), exit_envelope_unreadable);
  // The read on the write-only descriptor fails, and envelope_scan leaves its errno for the
  // caller.
  EXPECT_EQ(errno, EBADF);
  close(wo);
  fclose(addr);
}

TEST(EnvelopeScan, DebugLines)
{
  // The expected prefix of each diag line, built from the test process's parent pid.
  const std::string pfx = "quelmar:[" + std::to_string(getppid()) + "]: ";
  struct line_case {
    const char* name;
    int level;
    std::string input;
    std::string lines;
  };
  const line_case cases[] = {
      {"level 4 names sender and numbered recipients", 4, item('F', "A@B") + item('T', "C") + item('T', "d") + "\0"s,
       pfx + "F envelope is a@b\n" + pfx + "T1 envelope is c\n" + pfx + "T2 envelope is d\n"},
      {"control bytes in an address stay on one line", 4, item('T', "a\nb\x1b") + "\0"s, pfx + "T1 envelope is a?b?\n"},
      {"level 3 is silent", 3, item('F', "a") + item('T', "b") + "\0"s, ""},
      {"no envelope information at level 1", 1, "", pfx + "no envelope information, deferred exit\n"},
      {"no envelope information is silent at level 0", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Level 4 shows the envelope lines, while 3 does not. The "no envelope information" line shows
    // from level 1, and 0 is silent. Control bytes in an address come out as '?'.
    test_settings.debug_level = c.level;
    testing::internal::CaptureStderr();
    scan(c.input);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.lines);
  }
  // Restores the silent level so later scans write nothing to stderr.
  test_settings.debug_level = 0;
}

} // namespace
