// Failures on the way to qmail-queue and in the hand-off itself: each ends
// with its status, its lines and the clean-up that goes with it.
#include "tests/e2e/harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::string one_megabyte(1 << 20, 'm');

// The texts with "%u" replaced by the unique name of work_dir.
std::vector<std::string> naming(std::vector<std::string> texts, const std::string& work_dir)
{
  for (std::string& t : texts)
    if (std::size_t at = t.find("%u"); at != std::string::npos) t.replace(at, 2, unique_of(work_dir));
  return texts;
}

class ScannerHandoff : public scanner_fixture {};

// The scanner becomes qmail-queue, so however qmail-queue ends is the
// run's end: qmail-smtpd sees its status or its signal, as without the
// scanner, and no line of ours follows the exec, however little of the
// spool files it read. The work directory went before the exec unless kept
// from 2.
TEST_F(ScannerHandoff, QmailQueuesOwnEndIsTheRunsEnd)
{
  struct Case {
    const char* name;
    std::string message;
    const char* read_limit; // nullptr: reads everything
    const char* signal;     // nullptr: exits with 0
    const char* keep;
    int status;
    bool queued;
    bool remains;
  };
  const Case cases[] = {
      {"killed after its commit", "short\n", nullptr, "9", "0", 137, true, false},
      {"terminated after its commit", one_megabyte, nullptr, "15", "0", 143, true, false},
      {"killed, files kept from 1 on: gone at the hand-off", "short\n", nullptr, "9", "1", 137, true, false},
      {"killed, files kept from 2 on", "short\n", nullptr, "9", "2", 137, true, true},
      {"killed after 10000 bytes of 1 MB", one_megabyte, "10000", "9", "0", 137, false, false},
      {"exits 0 without reading 1 MB", one_megabyte, "0", nullptr, "0", 0, false, false},
      {"exits 0 after 10000 bytes of 1 MB", one_megabyte, "10000", nullptr, "1", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o = level1_run(c.message, c.keep);
    if (c.read_limit != nullptr) o.env.emplace_back("STANDIN_READ_LIMIT", c.read_limit);
    if (c.signal != nullptr) o.env.emplace_back("STANDIN_SIGNAL", c.signal);
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, {"done, execing qmail-queue"}));
    standin_record q = load_record(record_dir(), false);
    EXPECT_TRUE(q.ran);
    EXPECT_EQ(q.queued, c.queued);
    EXPECT_EQ(exists(dir), c.remains);
  }
}

// qmail-queue takes the end of its descriptor 0 as the end of the message
// and queues only once the envelope's final empty item has arrived. Killed
// at any point of the hand-off, the process qmail-smtpd started must never
// leave a message queued while its status says it was not: the client's
// retry would bring a second copy. Before the exec and before qmail-queue
// has the whole envelope nothing is queued; after it, the status is
// qmail-queue's own, with the one window plain qmail-queue has too
// (between its commit and its exit). What qmail-queue queues is exactly
// what was spooled.
TEST_F(ScannerHandoff, KilledAtEachPointOfTheHandoff)
{
  struct Case {
    const char* name;
    const char* variable; // set to value; nullptr: none
    const char* value;
    bool before_exec;
    int status;
    bool ran; // the stand-in started
    bool queued;
    bool whole_message; // the stand-in read all of it
  };
  const Case cases[] = {
      {"not killed", nullptr, nullptr, false, 0, true, true, true},
      {"killed just before the exec", nullptr, nullptr, true, 137, false, false, false},
      {"killed after the message", "STANDIN_DIE_AT", "message", false, 137, true, false, true},
      {"killed after the envelope, before the commit", "STANDIN_DIE_AT", "envelope", false, 137, true, false, true},
      {"killed after the commit", "STANDIN_DIE_AT", "commit", false, 137, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef QUELMAR_SANITIZED
    // The sanitizer runtime must be the first library loaded, before any preloaded one.
    if (c.before_exec) continue;
#endif
    reset_sandbox();
    run_options o = basic_run(one_megabyte);
    if (c.variable != nullptr) o.env.emplace_back(c.variable, c.value);
    if (c.before_exec) o.preload = DIE_BEFORE_EXEC_LIB;
    o.timeout_ms = 20000;
    run_result r = run_scanner(o);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    standin_record q = load_record();
    EXPECT_EQ(exists(record_dir() + "/fds"), c.ran);
    EXPECT_EQ(q.queued, c.queued);
    EXPECT_EQ(q.msg == one_megabyte, c.whole_message) << q.msg.size() << " message bytes";
    if (c.queued) {
      EXPECT_TRUE(q.env == standard_envelope());
    }
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

TEST_F(ScannerHandoff, QmailQueueThatCannotRunAnswers111)
{
  struct Case {
    const char* name;
    bool missing; // else present without execute permission
    std::string message;
    const char* keep;
    bool remains;
  };
  const Case cases[] = {
      {"missing, empty message", true, "", "0", false},
      {"missing, 1 MB message", true, one_megabyte, "0", false},
      {"missing, kept only from 2 on", true, one_megabyte, "1", false},
      {"not executable, 1 MB message", false, one_megabyte, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    if (c.missing) remove_queue_program();
    else chmod(queue_path().c_str(), 0644);
    run_result r = run_scanner(level1_run(c.message, c.keep));
    EXPECT_EQ(r.status, 111);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, {"done, execing qmail-queue", "qmail-queue exited 111"}));
    EXPECT_EQ(exists(dir), c.remains);
    EXPECT_FALSE(load_record().ran);
  }
}

TEST_F(ScannerHandoff, QmailQueueGetsOnlyItsThreeDescriptorsDefaultSignalsAndOurEnvironment)
{
  run_options o = level1_run("m\n", "2");
  o.extra_fds = {3, 5, 9}; // left open by whatever started the scanner
  o.env.emplace_back("TCPREMOTEIP", "192.0.2.7");
  o.env.emplace_back("ODD", " two words=x ");
  run_result r = run_scanner(o);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = started_work_dir(r.err);
  standin_record q = load_record();
  EXPECT_EQ(q.fds, (std::vector<int>{0, 1, 2})) << q.fd_targets;
  // The spool files themselves, kept here, so still under their names.
  EXPECT_NE(q.fd_targets.find("0 " + spool_path(dir, "msg") + "\n"), std::string::npos) << q.fd_targets;
  EXPECT_NE(q.fd_targets.find("1 " + spool_path(dir, "addr") + "\n"), std::string::npos) << q.fd_targets;
  EXPECT_EQ(q.msg, read_file(spool_path(dir, "msg")));
  EXPECT_EQ(q.env, read_file(spool_path(dir, "addr")));
  EXPECT_EQ(q.msg, "m\n");
  EXPECT_EQ(q.env, standard_envelope());
  EXPECT_TRUE(exists(spool_path(dir, "addr")));
  EXPECT_EQ(q.ignored_signals & (1ull << (SIGPIPE - 1)), 0u) << "qmail-queue started with SIGPIPE ignored";
  EXPECT_EQ(q.argv, std::vector<std::string>{queue_path()});
  // qmail-queue must never reap or wait for a process it did not start.
  EXPECT_EQ(q.children, "");
  EXPECT_EQ(q.environ_entries, (std::vector<std::string>{"ODD= two words=x ", "PATH=/usr/bin:/bin", "QUELMAR_DEBUG=1",
                                                         "QUELMAR_DEBUG_FILES=2", "STANDIN_DIR=" + record_dir(),
                                                         "TCPREMOTEIP=192.0.2.7"}));
}

// With 2 closed at start, a spool file would get descriptor 2 and the
// diagnostic lines would be written into it.
TEST_F(ScannerHandoff, ClosedStderrNeverReceivesLinesIntoSpoolFiles)
{
  if (access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not writable by this user here";
  const std::string message = "Subject: quiet\n\nbody\n";
  run_options o = level1_run(message);
  o.env = {{"QUELMAR_DEBUG", "4"}};
  o.stderr_closed = true;
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 0);
  standin_record q = load_record();
  EXPECT_EQ(q.msg, message);
  EXPECT_TRUE(q.env == standard_envelope()) << q.env;
  EXPECT_NE(q.fd_targets.find("2 /dev/null\n"), std::string::npos) << q.fd_targets;
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

TEST_F(ScannerHandoff, InputDescriptorsNotOpen)
{
  struct Case {
    const char* name;
    bool message_closed;
    int status;
  };
  const Case cases[] = {
      {"descriptor 0 closed", true, 71},
      {"descriptor 1 closed", false, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o = level1_run("m\n");
    (c.message_closed ? o.message : o.envelope).how = delivery::closed;
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {exit_line(c.status)}));
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
    EXPECT_FALSE(load_record().ran);
  }
}

// A file size limit makes writes to the spool files fail part way. SIGXFSZ
// comes at its default disposition, which would end the scanner and leave
// its work directory behind; the scanner ignores it, so the writes fail with
// EFBIG (27) and the run ends with its clean-up.
TEST_F(ScannerHandoff, SpoolWritesThatFail)
{
  struct Case {
    const char* name;
    std::string message;
    std::string envelope;
    int status;
    std::vector<std::string> middle; // lines between "starting" and the exit line
    const char* file;                // spool file that meets the limit: "msg" or "addr"
    long limit;                      // RLIMIT_FSIZE: the bytes that file keeps
  };
  const std::string long_envelope = sender("sender@example.org") + recipient("rcpt@example.org") + end();
  const Case cases[] = {
      // The second 2048-byte chunk fits only in part: that part must still land.
      {"message beyond the limit",
       std::string(4096, 'x'),
       standard_envelope(),
       71,
       {"error writing msg error: 27"},
       "msg",
       3000},
      // A short copy must not reach qmail-queue, which would refuse it for good.
      {"envelope beyond the limit, with its end item", "", long_envelope, 54, {}, "addr", 20},
      {"envelope beyond the limit, no end item",
       "",
       long_envelope.substr(0, long_envelope.size() - 1),
       54,
       {},
       "addr",
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    run_options o = level1_run(c.message, "2");
    o.envelope.bytes = c.envelope;
    o.fsize_limit = c.limit;
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, c.middle, {exit_line(c.status)}));
    const std::string spooled = read_file(spool_path(dir, c.file));
    const std::string& source = c.file == std::string("msg") ? c.message : c.envelope;
    EXPECT_TRUE(spooled == source.substr(0, static_cast<std::size_t>(c.limit))) << spooled.size() << " bytes spooled";
    EXPECT_FALSE(load_record().ran);
  }
  reset_sandbox();
  run_options o = basic_run(std::string(4096, 'x'));
  o.fsize_limit = 3000;
  EXPECT_EQ(run_scanner(o).status, 71);
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
}

// The unpacker runs in the work directory between the spool and the
// hand-off, so a stand-in for it can take the spool files away. A message
// that cannot be read back must not reach qmail-queue as a clean end of
// file: a spool file that is no regular file is a failure before the
// hand-off.
TEST_F(ScannerHandoff, SpoolFilesGoneBeforeTheHandoff)
{
  struct Case {
    const char* name;
    std::string script;            // $3 is the message file's name
    std::vector<std::string> last; // lines after "starting", %u for the unique name
  };
  const Case cases[] = {
      {"message file removed", "rm -f \"$3\"", {"could not re-open file: msg.%u", exit_line(71)}},
      {"envelope file removed", "rm -f \"addr.${3#msg.}\"", {"could not re-open address: addr.%u", exit_line(71)}},
      {"message file now a directory",
       "rm -f \"$3\" && mkdir \"$3\"",
       {"could not re-open file: msg.%u", exit_line(71)}},
      {"envelope file now a directory",
       "rm -f \"addr.${3#msg.}\" && mkdir \"addr.${3#msg.}\"",
       {"could not re-open address: addr.%u", exit_line(71)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    install_ripmime_script(c.script + "\n");
    run_result r = run_scanner(level1_run("Subject: gone\n\nbody\n"));
    EXPECT_EQ(r.status, 71);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, naming(c.last, dir)));
    standin_record q = load_record();
    EXPECT_FALSE(q.ran) << "qmail-queue ran to its end: " << q.done;
    EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  }
}

// The unpacker runs in the work directory, so it can leave there whatever
// the removal at the hand-off has to cope with: nested directories, dot
// names, links that point nowhere, at themselves, or at a directory
// outside the tree. All of it goes before qmail-queue starts, and
// qmail-queue starts outside it, in the qmail home.
TEST_F(ScannerHandoff, RemovalAtTheHandoffTakesEverythingAndFollowsNoLink)
{
  const std::string outside = sandbox_root() + "/handoff-outside";
  std::filesystem::remove_all(outside);
  std::filesystem::create_directories(outside + "/inner");
  std::ofstream(outside + "/inner/keep") << "keep";
  install_ripmime_script("mkdir -p a/b/c && : > a/b/c/f && : > a/.x && : > ..x && : > .x\n"
                         "ln -s nowhere dangling && ln -s loop loop && ln -s '" +
                         outside + "' out && ln -s '" + outside + "/inner' a/b/in\n");
  install_queue_script("pwd > '" + sandbox_root() + "/queue-cwd' && exec '" + standin_path() + "'\n");
  run_result r = run_scanner(level1_run("m\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(last_line(r.err), line("done, execing qmail-queue"));
  EXPECT_EQ(work_root_entries(), std::vector<std::string>{});
  EXPECT_EQ(tree(outside), (std::vector<std::string>{"inner/", "inner/keep"}));
  EXPECT_EQ(read_file(outside + "/inner/keep"), "keep");
  EXPECT_EQ(read_file(sandbox_root() + "/queue-cwd"), qmail_home() + "\n");
  EXPECT_TRUE(load_record().queued);
}

// Only the unprivileged can be denied: the scanner runs as nobody, and the
// unpacker leaves something in the way of the removal. The message is
// handed on all the same: qmail-queue's answer is the run's, and the
// directory is left like any other that cannot be removed.
TEST_F(ScannerHandoff, RemovalAtTheHandoffThatIsDenied)
{
  if (std::string why = unprivileged_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string script;            // run by the unpacker in the work directory
    std::vector<std::string> last; // lines after "done, execing qmail-queue"
    bool emptied;                  // else the locked directory remains; what
                                   // went before it depends on listing order
  };
  const Case cases[] = {
      {"a directory the scanner may not enter",
       "mkdir locked && : > locked/f && chmod 0 locked",
       {"error removing work dir errno: 13"},
       false},
      // Emptied is removed enough.
      {"an emptied directory the scanner may not remove", "chmod 0555 ..", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    give_to_unprivileged(work_root());
    give_to_unprivileged(record_dir());
    install_ripmime_script(c.script + "\n");
    run_options o = level1_run("m\n");
    o.unprivileged = true;
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, 0);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, {"done, execing qmail-queue"}, c.last));
    standin_record q = load_record();
    EXPECT_EQ(q.done, "exit 0");
    EXPECT_TRUE(q.queued);
    ASSERT_TRUE(exists(dir));
    if (c.emptied) {
      EXPECT_EQ(tree(dir), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(exists(dir + "/locked"));
    }
  }
}

// The reopened spool files are the last descriptors the run asks for, and
// they move onto 0 and 1 before the removal, which needs a descriptor for
// every level it lists: at the lowest limit that lets both open the
// message is handed on and nothing is left; one lower refuses the
// envelope's reopening.
TEST_F(ScannerHandoff, DescriptorLimitAtTheHandoff)
{
  struct Case {
    const char* name;
    long limit;
    int status;
    std::vector<std::string> after_start; // lines after "starting", %u for the unique name
    bool handed_on;
  };
  const Case cases[] = {
      {"room for both spool files", 5, 0, {"done, execing qmail-queue"}, true},
      {"no room to reopen the envelope", 4, 71, {"could not re-open address: addr.%u", exit_line(71)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef QUELMAR_SANITIZED
    // The sanitized stand-in qmail-queue cannot start with so few
    // descriptors: its runtime opens files of its own first.
    if (c.handed_on) continue;
#endif
    reset_sandbox();
    run_options o = level1_run("m\n", "0");
    o.nofile_limit = c.limit;
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, c.status);
    const std::string dir = started_work_dir(r.err);
    EXPECT_EQ(r.err, started_lines(dir, naming(c.after_start, dir)));
    // Cleaned up either way, even at this low a limit: a message not handed
    // on must not stay behind, and one handed on is no longer ours.
    EXPECT_TRUE(work_root_entries().empty());
    const standin_record q = load_record();
    EXPECT_EQ(q.ran, c.handed_on);
    EXPECT_EQ(q.queued, c.handed_on);
  }
}

} // namespace
