// The envelope on descriptor 1: what is accepted, what ends the run, how far
// it is read, and that the copy handed to qmail-queue is the input itself.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harness;

namespace {

struct envelope_case {
  const char* name;
  std::string input;
  int status;                    // 0: handed on
  std::vector<std::string> seen; // level-4 envelope lines, in order
  std::size_t consumed;          // bytes the scanner may read; npos: all
  bool pipe = false;             // delivered through a pipe, byte by byte
  // Handed on as it came, and refused by qmail-queue itself (the status is
  // its own 54): an envelope without its end item.
  bool queue_refuses = false;
};

std::vector<envelope_case> envelope_cases()
{
  const std::size_t all = std::string::npos;
  const std::string a499(499, 's');
  std::vector<envelope_case> cases = {
      {"null sender, one-letter recipient",
       sender("") + recipient("a") + end(),
       0,
       {"F envelope is ", "T1 envelope is a"},
       all},
      {"upper case stored lowercased, copied as it came",
       sender("Ann@EXAMPLE.Org") +
           recipient("\xC4"
                     "Bc@X.EXAMPLE") +
           end(),
       0,
       {"F envelope is ann@example.org", "T1 envelope is \xC4"
                                         "bc@x.example"},
       all},
      // One event stays one log line; the copy keeps the bytes as they came.
      {"control bytes in an address",
       sender("a\tb") +
           recipient("c\rd\x7f"
                     "e") +
           end(),
       0,
       {"F envelope is a?b", "T1 envelope is c?d?e"},
       all},
      {"nothing after the end item is read",
       sender("a@b") + recipient("c@d") + end() + recipient("late@x") + end(),
       0,
       {"F envelope is a@b", "T1 envelope is c@d"},
       11},
      {"input ends after a sender", sender("a@b"), 54, {"F envelope is a@b"}, all, false, true},
      {"input ends after recipients",
       recipient("a@b") + recipient("c@d"),
       54,
       {"T1 envelope is a@b", "T2 envelope is c@d"},
       all,
       false,
       true},
      {"a single NUL", end() + recipient("x@y") + end(), 91, {}, 1},
      {"empty input", "", 54, {}, all},
      // A 499-byte address must not end the envelope early: the recipients
      // after it would be lost while the message is queued.
      {"499-byte recipient, more after it",
       sender("a@b") + recipient(a499) + recipient("next@x") + end(),
       0,
       {"F envelope is a@b", "T1 envelope is " + a499, "T2 envelope is next@x"},
       all},
      // The tail of an over-long item is neither a sender nor anything else.
      {"600-byte recipient",
       sender("a@b") + recipient(a499 + "F" + std::string(100, 'y')) + recipient("n@x") + end(),
       0,
       {"F envelope is a@b", "T1 envelope is " + a499, "T2 envelope is n@x"},
       all},
      {"through a pipe, byte by byte",
       sender("P@Q") + recipient("r@s") + end(),
       0,
       {"F envelope is p@q", "T1 envelope is r@s"},
       all,
       true},
  };

  envelope_case many{"300 recipients", sender("a@b"), 0, {"F envelope is a@b"}, all};
  for (int i = 1; i <= 300; ++i) {
    many.input += recipient("r" + std::to_string(i) + "@X");
    if (i <= 255) many.seen.push_back("T" + std::to_string(i) + " envelope is r" + std::to_string(i) + "@x");
  }
  many.input += end();
  cases.push_back(many);
  return cases;
}

class ScannerEnvelope : public scanner_fixture {};

TEST_F(ScannerEnvelope, Outcomes)
{
  for (const envelope_case& c : envelope_cases()) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o;
    o.message.bytes = "Subject: e\n\nbody\n";
    o.envelope.bytes = c.input;
    if (c.pipe) {
      o.envelope.how = delivery::pipe;
      o.envelope.pieces = {1};
    }
    o.env = {{"QUELMAR_DEBUG", "4"}, {"QUELMAR_DEBUG_FILES", "2"}};
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);

    const std::string dir = started_work_dir(r.err);
    const bool handed_on = c.status == 0 || c.queue_refuses;
    std::vector<std::string> ending;
    if (handed_on) {
      ending = {"done, execing qmail-queue"};
    } else {
      if (c.status == 54) ending.push_back("no envelope information, deferred exit");
      ending.push_back(exit_line(c.status));
    }
    EXPECT_EQ(r.err, started_lines(dir, c.seen, ending));

    const std::string consumed = c.input.substr(0, c.consumed);
    if (!c.pipe) {
      EXPECT_EQ(r.offsets[1], static_cast<off_t>(consumed.size()));
    }
    EXPECT_TRUE(read_file(spool_path(dir, "addr")) == consumed) << "the spooled envelope differs from the input";
    standin_record q = load_record();
    EXPECT_EQ(q.ran, handed_on);
    EXPECT_EQ(q.queued, c.status == 0);
    if (handed_on) {
      EXPECT_TRUE(q.env == consumed) << "qmail-queue got " << q.env.size() << " envelope bytes";
    }
  }
}

} // namespace
