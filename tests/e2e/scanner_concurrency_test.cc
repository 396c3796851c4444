// Many messages at once are many scanner processes at once, kept apart by
// their work directory names alone. Each must hand exactly its own message
// and envelope to its own qmail-queue, end with that qmail-queue's status,
// and leave nothing behind.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace {

constexpr int runs = 200;
constexpr int at_once = 50; // two cores: enough to overlap every step

// Every tenth message carries a forbidden attachment and is refused; the
// others pass, with statuses that qmail-queue may give.
bool refused(int n) { return n % 10 == 7; }
int queue_status(int n) { return n % 5 == 3 ? 81 : n % 5 == 4 ? 11 : 0; }

std::string message_for(int n)
{
  std::string m = "From: run" + std::to_string(n) + "@example.org\nSubject: message " + std::to_string(n) +
                  "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B" + std::to_string(n) + "\"\n\n--B" +
                  std::to_string(n) + "\nContent-Type: text/plain\n\n";
  // Sizes from a few hundred bytes to about 200 KB, so some runs are still
  // copying while others start.
  m += std::string(static_cast<std::size_t>((n * 7919) % 200000), static_cast<char>('a' + n % 26));
  m += "\n--B" + std::to_string(n) + "\nContent-Type: application/octet-stream; name=\"part" + std::to_string(n) +
       (refused(n) ? ".exe" : ".txt") + "\"\nContent-Transfer-Encoding: base64\n\naGVsbG8K\n--B" + std::to_string(n) +
       "--\n";
  return m;
}

std::string envelope_for(int n)
{
  return sender("Sender" + std::to_string(n) + "@example.org") +
         recipient("rcpt" + std::to_string(n) + "@example.org") +
         recipient("copy" + std::to_string(n) + "@example.net") + end();
}

class ScannerConcurrency : public scanner_fixture {};

TEST_F(ScannerConcurrency, TwoHundredRunsKeepTheirMessagesApart)
{
  write_attach_list(".exe\n");
  const std::string records = sandbox_root() + "/standin-runs";
  std::filesystem::remove_all(records);
  std::filesystem::create_directories(records);

  std::vector<run_result> results(runs);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < at_once; ++w)
    workers.emplace_back([&] {
      for (int n = next++; n < runs; n = next++) {
        run_options o;
        o.message.bytes = message_for(n);
        o.message.how = n % 2 ? delivery::pipe : delivery::file;
        o.envelope.bytes = envelope_for(n);
        o.envelope.how = n % 3 ? delivery::file : delivery::pipe;
        o.record_dir = records + "/" + std::to_string(n);
        o.env = {{"STANDIN_STATUS", std::to_string(queue_status(n))}, {"TCPREMOTEIP", "192.0.2.1"}};
        o.timeout_ms = 240000;
        results[static_cast<std::size_t>(n)] = run_scanner(o);
      }
    });
  for (std::thread& t : workers) t.join();

  int passed = 0;
  for (int n = 0; n < runs; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    const run_result& r = results[static_cast<std::size_t>(n)];
    ASSERT_FALSE(r.timed_out);
    const std::string dir = records + "/" + std::to_string(n);
    if (refused(n)) {
      EXPECT_EQ(r.status, 31) << r.err;
      EXPECT_NE(r.err.find("part" + std::to_string(n) + ".exe"), std::string::npos) << r.err;
      EXPECT_FALSE(exists(dir + "/done"));
      continue;
    }
    EXPECT_EQ(r.status, queue_status(n)) << r.err;
    EXPECT_EQ(r.err, "");
    standin_record q = load_record(dir);
    EXPECT_EQ(q.done, "exit " + std::to_string(queue_status(n)));
    EXPECT_TRUE(q.msg == message_for(n)) << q.msg.size() << " bytes received";
    EXPECT_TRUE(q.env == envelope_for(n));
    ++passed;
  }
  EXPECT_EQ(passed, runs - runs / 10);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

} // namespace
