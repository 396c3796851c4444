// The scanner as a transparent filter: bytes in, the same bytes handed to
// qmail-queue, its status passed back, and the work directory handled as
// the debug settings say.
#include "tests/e2e/harness.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace harness;

namespace {

std::string binary_message()
{
  // Every byte value from 0 to 255 follows the header, so the scanner cannot pass the test by
  // treating the body as text.
  std::string m = "Subject: x\r\n\r\n";
  for (int i = 0; i < 256; ++i) m += static_cast<char>(i);
  // The literal holds an embedded NUL, so its length is given outright; built from the pointer
  // alone, the string would stop at the NUL and drop the bytes after it.
  m += std::string("bare\rcr and bare\nlf and NUL\0inside", 33);
  return m;
}

// The letters 'a' to 'w' repeat with a period of 23, e.g. index 23 gives 'a' again. A piece that
// is lost, doubled or moved by a round size such as 2048 therefore shows up as a mismatch.
std::string pattern(std::size_t n)
{
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

class Scanner : public scanner_fixture {};

TEST_F(Scanner, HandsMessageAndEnvelopeOnByteForByte)
{
  // pieces and env_pieces are the chunk sizes the harness writes through a pipe. They are empty
  // for file delivery and for a pipe written without chosen pieces.
  struct Case {
    const char* name;
    std::string message;
    delivery msg_how;
    std::vector<std::size_t> pieces;
    delivery env_how;
    std::vector<std::size_t> env_pieces = {};
  };
  // The sizes 2047, 2048, 2049 and 4096 fall on both sides of a 2048-byte boundary and on a
  // multiple of it. The odd pieces split the pipe input across that boundary in uneven ways.
  const Case cases[] = {
      {"empty message, files", "", delivery::file, {}, delivery::file},
      {"empty message, pipes", "", delivery::pipe, {}, delivery::pipe},
      {"short text", "Subject: hi\n\nhello\n", delivery::file, {}, delivery::file},
      {"binary, NUL, bare CR and LF, high bytes", binary_message(), delivery::pipe, {}, delivery::file},
      {"2047 bytes", pattern(2047), delivery::file, {}, delivery::file},
      {"2048 bytes", pattern(2048), delivery::file, {}, delivery::file},
      {"2049 bytes", pattern(2049), delivery::file, {}, delivery::file},
      {"4096 bytes", pattern(4096), delivery::pipe, {}, delivery::pipe},
      {"pipe in odd pieces", pattern(20000), delivery::pipe, {1, 7, 2048, 3000, 13, 2049}, delivery::file},
      {"envelope in one-byte pieces", pattern(100), delivery::file, {}, delivery::pipe, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh sandbox, so a work directory or record left by one case cannot
    // satisfy the next.
    reset_sandbox();
    run_options o = basic_run(c.message);
    o.message.how = c.msg_how;
    o.message.pieces = c.pieces;
    o.envelope.how = c.env_how;
    o.envelope.pieces = c.env_pieces;
    run_result r = run_scanner(o);
    EXPECT_TRUE(queued_unchanged(r, c.message));
    // qmail-queue must get exactly one argument, its own path, whatever the scanner itself was
    // given.
    EXPECT_EQ(load_record().argv, std::vector<std::string>{queue_path()});
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

TEST_F(Scanner, EndsWithTheStatusOfQmailQueue)
{
  // The statuses run from 0 to 255, and each must come back unchanged: the scanner does not map or
  // clamp qmail-queue's answer.
  for (int status : {0, 1, 31, 54, 71, 81, 91, 111, 255}) {
    SCOPED_TRACE(status);
    reset_sandbox();
    run_options o = basic_run("m\n");
    o.env = {{"STANDIN_STATUS", std::to_string(status)}, {"QUELMAR_DEBUG", "1"}};
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, status);
    // The work directory's path is taken from the "starting" line that level 1 writes to stderr.
    const std::string dir = started_work_dir(r.err);
    // The scanner became qmail-queue: no line comes after its exec.
    EXPECT_EQ(r.err, started_lines(dir, {"done, execing qmail-queue"}));
    // rfind with start position 0 only matches at the very beginning, so this checks that the
    // directory lies directly under the work root.
    EXPECT_EQ(dir.rfind(work_root() + "/", 0), 0u) << dir;
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

TEST_F(Scanner, DebugLevelChoosesTheLines)
{
  const std::string envelope = sender("Ann@X.example") + recipient("Bob@Y.example") + recipient("c@z") + end();
  struct Case {
    const char* name;
    const char* debug; // nullptr: unset
    int level;         // the level the setting should give
  };
  // Leading blanks and a '+' sign are accepted, and text after the digits is ignored. Text alone
  // or a negative value gives 0, and anything above 4 is capped. For example, "3x" gives 3 and
  // "99" gives 4.
  const Case cases[] = {
      {"unset", nullptr, 0},          {"zero", "0", 0}, {"text", "abc", 0},
      {"negative", "-2", 0},          {"one", "1", 1},  {"digits then text", "3x", 3},
      {"blanks and sign", "  +3", 3}, {"four", "4", 4}, {"large", "99", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o = basic_run("m\n", envelope);
    if (c.debug != nullptr) o.env = {{"QUELMAR_DEBUG", c.debug}};
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, 0);
    std::string want;
    // Level 0 writes nothing at all. From level 1 on there are the start and hand-off lines, and
    // only level 4 adds the envelope lines, lowercased and numbered T1, T2, and so on.
    if (c.level >= 1) {
      std::vector<std::string> envelope_lines;
      if (c.level >= 4)
        envelope_lines = {"F envelope is ann@x.example", "T1 envelope is bob@y.example", "T2 envelope is c@z"};
      want = started_lines(started_work_dir(r.err), envelope_lines, {"done, execing qmail-queue"});
    }
    EXPECT_EQ(r.err, want);
    EXPECT_TRUE(load_record().env == envelope) << "the envelope is handed on as it came, not lowercased";
  }
}

// keep_files decides what stays: failures keep the directory from 1 on, a
// completed hand-off only from 2 on.
TEST_F(Scanner, KeepFilesLevels)
{
  struct Case {
    const char* name;
    const char* keep; // nullptr: unset
    bool failure;     // end through a format error (91) instead of a hand-off
    bool remains;
  };
  // "7x" reads as 7, which is 2 or more, so even a completed hand-off keeps the directory. "-1"
  // reads below 1 and keeps nothing.
  const Case cases[] = {
      {"unset, hand-off", nullptr, false, false},
      {"unset, failure", nullptr, true, false},
      {"0, hand-off", "0", false, false},
      {"0, failure", "0", true, false},
      {"-1, failure", "-1", true, false},
      {"1, hand-off", "1", false, false},
      {"1, failure", "1", true, true},
      {"2, hand-off", "2", false, true},
      {"2, failure", "2", true, true},
      {"7x, hand-off", "7x", false, true},
  };
  // Two sender items in a row are a format error, which ends the run with 91 before any hand-off.
  const std::string bad_envelope = sender("a@b") + sender("c@d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    const std::string message = "Subject: keep\n\nbody\n";
    const std::string envelope = c.failure ? bad_envelope : standard_envelope();
    run_options o = basic_run(message, envelope);
    o.env = {{"QUELMAR_DEBUG", "1"}};
    if (c.keep != nullptr) o.env.emplace_back("QUELMAR_DEBUG_FILES", c.keep);
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.failure ? 91 : 0);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(last_line(r.err), line(c.failure ? exit_line(91) : "done, execing qmail-queue"));
    if (!c.remains) {
      EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
      continue;
    }
    // Exactly one entry may remain, the directory from the "starting" line, with no second run's
    // leftovers beside it.
    ASSERT_EQ(work_root_entries(), std::vector<std::string>{unique_of(dir)});
    // Kept on purpose, so marked for the sweep of leftovers to pass by.
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so the comparison covers the permission bits
    // and the sticky bit, which is 01000.
    EXPECT_EQ(st.st_mode & 07777, 01750u);
    EXPECT_TRUE(read_file(spool_path(dir, "msg")) == message);
    EXPECT_TRUE(read_file(spool_path(dir, "addr")) == envelope);
  }
}

TEST_F(Scanner, VersionFlagAnswersAndTouchesNothing)
{
  run_options o = basic_run("never read\n");
  // With -v the scanner answers on stdout and exits 0. It writes no stderr line even at debug
  // level 4.
  o.args = {"-v"};
  o.envelope.how = delivery::capture;
  o.env = {{"QUELMAR_DEBUG", "4"}};
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quelmar version: 1.4.6.2\n");
  EXPECT_EQ(r.err, "");
  // offsets[0] is the position of descriptor 0 after the run; 0 means nothing was read from the
  // message.
  EXPECT_EQ(r.offsets[0], 0); // the message was never read
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  EXPECT_FALSE(load_record().ran);
}

TEST_F(Scanner, OtherArgumentsAreIgnored)
{
  // Only a first argument that is exactly "-v" asks for the version. Near misses, an empty
  // argument and a "-v" in a later position all fall through to a normal run.
  const std::vector<std::vector<std::string>> argvs = {
      {"-vv"}, {"-V"}, {"--v"}, {"-v "}, {""}, {"x", "-v"}, {"-x", "-v", "-v"},
  };
  for (const auto& args : argvs) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    reset_sandbox();
    run_options o = basic_run("hello\n");
    o.args = args;
    run_result r = run_scanner(o);
    EXPECT_TRUE(queued_unchanged(r, "hello\n"));
  }
}

TEST_F(Scanner, MissingWorkRootFailsWithoutExitErrorLine)
{
  // With the work root gone, mkdir fails with errno 2 (ENOENT) and the run ends with 71. No exit
  // line follows the error line, and nothing is created in the root's place.
  std::filesystem::remove(work_root());
  run_options o = basic_run("m\n");
  o.env = {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_DEBUG_FILES", "0"}};
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  const std::string dir = started_work_dir(r.err);
  EXPECT_EQ(r.err, started_lines(dir, {"error making work dir, exit 400, errno: 2"}));
  EXPECT_FALSE(exists(work_root()));
  EXPECT_FALSE(load_record().ran);
}

// Root ignores permission bits, so the scanner runs as an unprivileged user.
TEST_F(Scanner, UnwritableWorkRootFails)
{
  if (std::string why = unprivileged_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  // 0555 leaves the root readable and searchable but not writable, so mkdir fails with errno 13
  // (EACCES) for a user that is not root.
  ASSERT_EQ(chmod(work_root().c_str(), 0555), 0);
  run_options o = basic_run("m\n");
  o.unprivileged = true;
  o.env = {{"QUELMAR_DEBUG", "1"}};
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"error making work dir, exit 400, errno: 13"}));
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

TEST_F(Scanner, RunsUnprivilegedWhenTheRootIsItsOwn)
{
  if (std::string why = unprivileged_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  give_to_unprivileged(work_root());
  give_to_unprivileged(record_dir());
  run_options o = basic_run(binary_message());
  o.unprivileged = true;
  run_result r = run_scanner(o);
  EXPECT_TRUE(queued_unchanged(r, binary_message()));
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

} // namespace
