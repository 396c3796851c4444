/*
 * Checks the rejection record that log_line writes to stderr, field by field. All tests share one
 * static run_state: set_envelope fills its envelope, and record_for sets the client variable and
 * the start time, captures one log_line call and masks the elapsed field as ":E:" so that whole
 * lines can be compared exactly. Further tests check the elapsed seconds against a start moved
 * back by hand, and a maximal envelope whose record is written in many 4096-byte pieces yet still
 * comes out as a single line.
 */
#include "scanner/reject_log.h"

#include "common/diag.h"
#include "exam/state.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

// envelope and start_time are references into this one run_state, so whatever set_envelope and
// record_for change is what log_line reads.
run_state test_run;
envelope_record& envelope = test_run.envelope;
struct timeval& start_time = test_run.start_time;

void set_envelope(const std::string& sender, const std::vector<std::string>& recipients)
{
  // snprintf with "%s" keeps each copy within its field and NUL-terminated.
  std::snprintf(envelope.sender.data(), envelope.sender.size(), "%s", sender.c_str());
  // log_line walks exactly this many recipients; zero leaves the recipient field empty.
  envelope.recipient_count = static_cast<int>(recipients.size());
  for (std::size_t k = 0; k < recipients.size(); ++k)
    std::snprintf(envelope.recipients[k].data(), envelope.recipients[k].size(), "%s", recipients[k].c_str());
}

// The record with its elapsed field replaced by E, after checking its form.
std::string record_for(const char* name, const char* client)
{
  // Unsetting makes getenv return null, which log_line turns into an empty client field.
  if (client) setenv("TCPREMOTEIP", client, 1);
  else unsetenv("TCPREMOTEIP");
  // A fresh start time keeps the elapsed value near zero; only its form is checked.
  gettimeofday(&start_time, nullptr);
  testing::internal::CaptureStderr();
  log_line(test_run, "ATTACH", name);
  std::string line = testing::internal::GetCapturedStderr();
  // The field is printed with "%3.4f" and then "s", for example ":0.0001s:".
  static const std::regex elapsed(":[0-9]+\\.[0-9]{4}s:");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, elapsed)) << line;
  // Without a match the raw line is returned, so the caller's comparison shows it whole.
  if (m.empty()) return line;
  return m.prefix().str() + ":E:" + m.suffix().str();
}

TEST(RejectionRecord, Fields)
{
  // Everything before the name, identical for every case.
  const std::string head = "quelmar:[" + std::to_string(getppid()) + "]:ATTACH:E:";
  struct Case {
    const char* name;
    const char* attach;
    const char* client;
    std::string sender;
    std::vector<std::string> recipients;
    std::string record;
  };
  // Nothing is escaped: the client "::1" after the name's own colon gives "a:b,c.exe:::1:".
  const Case cases[] = {
      {"three recipients comma-joined",
       "invoice.exe",
       "192.0.2.7",
       "billing@example.net",
       {"a@example.org", "b@example.org", "c@example.org"},
       head + "invoice.exe:192.0.2.7:billing@example.net:a@example.org,b@example.org,c@example.org\n"},
      {"no recipient stored", "x.scr", "192.0.2.7", "s@example.net", {}, head + "x.scr:192.0.2.7:s@example.net:\n"},
      {"empty sender", "x.scr", "192.0.2.7", "", {"r@example.org"}, head + "x.scr:192.0.2.7::r@example.org\n"},
      {"client address unset",
       "x.scr",
       nullptr,
       "s@example.net",
       {"r@example.org"},
       head + "x.scr::s@example.net:r@example.org\n"},
      {"colons and commas as they come",
       "a:b,c.exe",
       "::1",
       "s,t@example.net",
       {"r:1@x"},
       head + "a:b,c.exe:::1:s,t@example.net:r:1@x\n"},
      {"control bytes shown as ?",
       "a\x1b[31m\x7f\t.exe",
       "192.0.2.7\n",
       "s\r@example.net",
       {"r\x01@x", "q\n@x"},
       head + "a?[31m??.exe:192.0.2.7?:s?@example.net:r?@x,q?@x\n"},
      {"bytes above 127 untouched",
       "\xC3\xA9.scr",
       "192.0.2.7",
       "s@x",
       {"r@x"},
       head + "\xC3\xA9.scr:192.0.2.7:s@x:r@x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_envelope(c.sender, c.recipients);
    EXPECT_EQ(record_for(c.attach, c.client), c.record);
  }
  // Later tests must not inherit the last case's client.
  unsetenv("TCPREMOTEIP");
}

TEST(RejectionRecord, ElapsedTimeFromStart)
{
  set_envelope("s@x", {"r@x"});
  gettimeofday(&start_time, nullptr);
  // 2.5 s earlier, borrowing a second when the microseconds would go negative.
  start_time.tv_sec -= 2;
  // For example, a start of 300000 us becomes 800000 us one second earlier, and 700000 us becomes
  // 200000 us in the same second.
  if (start_time.tv_usec >= 500000) start_time.tv_usec -= 500000;
  else {
    start_time.tv_sec -= 1;
    start_time.tv_usec += 500000;
  }
  testing::internal::CaptureStderr();
  const double utime = log_line(test_run, "ATTACH", "a.exe");
  std::string line = testing::internal::GetCapturedStderr();
  // With four decimals printed, any elapsed time from 2.5 s up to just under 2.6 s reads "2.5"
  // followed by three more digits.
  EXPECT_TRUE(std::regex_search(line, std::regex(":ATTACH:2\\.5[0-9]{3}s:a\\.exe:"))) << line;
  // The bounds allow for the time the call itself takes.
  EXPECT_GE(utime, 2.5);
  EXPECT_LT(utime, 3.0);
}

TEST(RejectionRecord, LongestEnvelopeInOneLine)
{
  // 255 recipients of 499 bytes, each distinct, with a control byte near the
  // end of each so the substitution is checked across the piece boundaries.
  std::vector<std::string> recipients;
  std::string joined;
  for (int k = 0; k < max_recipients; ++k) {
    std::string r = std::to_string(k) + "@";
    // The filler leaves room for the ESC and '.', so each recipient is exactly address_max bytes
    // long.
    r += std::string(address_max - r.size() - 2, 'r');
    r += "\x1b.";
    recipients.push_back(r);
    if (k > 0) joined += ",";
    // In the expected line the ESC appears as '?', and every other byte is kept.
    joined += r.substr(0, r.size() - 2) + "?.";
  }
  std::string sender(address_max, 's');
  set_envelope(sender, recipients);
  const std::string expected =
      "quelmar:[" + std::to_string(getppid()) + "]:ATTACH:E:big.exe:10.0.0.1:" + sender + ":" + joined + "\n";
  std::string got = record_for("big.exe", "10.0.0.1");
  // Many pieces long, so the comparison also checks that no byte is lost or repeated where one
  // piece ends and the next begins.
  EXPECT_GT(got.size(), 255u * 499u);
  EXPECT_EQ(got, expected);
  unsetenv("TCPREMOTEIP");
}

} // namespace
