// End-to-end harness: runs the sandbox build of the scanner as a process
// against a sandbox tree in the build directory, with a stand-in
// qmail-queue that records what it is handed.
//
// Every fixed path of the sandbox build lies under one root per build
// directory, so tests that use it take the ctest RESOURCE_LOCK "sandbox" and
// call reset_sandbox() first (scanner_fixture does). run_scanner() itself
// touches no global state: several runs may go on at once from different
// threads, each with its own record_dir.
#pragma once

#include "tests/e2e/test_io.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace harness {

// Paths compiled in by tests/e2e/CMakeLists.txt.
std::string sandbox_root();
std::string qmail_home();     // <root>/var/qmail
std::string work_root();      // <root>/var/qmail/quelmar
std::string control_dir();    // <root>/var/qmail/control
std::string queue_path();     // <root>/var/qmail/bin/qmail-queue
std::string ripmime_path();   // <root>/usr/bin/ripmime
std::string record_dir();     // <root>/standin: the stand-in's default records
std::string scanner_path();   // quelmar-sandbox
std::string standin_path();   // the stand-in qmail-queue as built

constexpr uid_t unprivileged_uid = 65534;
constexpr gid_t unprivileged_gid = 65534;

// Wipes the sandbox and makes it afresh: an empty work root, an empty
// control directory (no qlattach), bin/qmail-queue a copy of the stand-in,
// usr/bin/ripmime a link to Debian's /usr/bin/ripmime, an empty record dir.
void reset_sandbox();

// Replaces whatever is at path by a shell script with the given body (a
// "#!/bin/sh" line is put first), mode 0755.
void install_script(const std::string& path, const std::string& body);

// The same for bin/qmail-queue (or usr/bin/ripmime); or removes it.
void install_queue_script(const std::string& body);
void remove_queue_program();
void install_ripmime_script(const std::string& body);
void remove_ripmime();

// Writes control/qlattach with exactly these bytes.
void write_attach_list(const std::string& text);

// Hands a path to the unprivileged user (chown, not recursive); nothing to
// do when the tester is not root.
void give_to_unprivileged(const std::string& path);

// Empty when the unprivileged user can run the sandbox scanner and reach
// the sandbox root; otherwise why not (a checkout below a private, mode 0700
// directory keeps it out). Tests that run unprivileged skip on a reason.
std::string unprivileged_cannot_run();

// How one of the scanner's input descriptors is set up.
enum class delivery {
  file,    // a regular file holding the bytes, read-only, at offset 0
  pipe,    // a pipe the harness feeds from a thread, then closes
  closed,  // the descriptor is not open in the scanner
  capture, // descriptor 1 only: a pipe whose bytes land in run_result::out
};

struct input {
  std::string bytes;
  delivery how = delivery::file;
  // pipe: write the bytes in pieces of these sizes, cycled, pausing briefly
  // between pieces so the reader sees short reads. Empty: one write.
  std::vector<std::size_t> pieces;
  // pipe: when set, the bytes come from here instead, chunk by chunk, so a
  // large message is never held whole; it returns 0 at the end.
  std::function<std::size_t(char* buf, std::size_t cap)> stream;
};

struct run_options {
  std::vector<std::string> args;  // argv[1...]
  std::vector<std::pair<std::string, std::string>> env; // on top of PATH and STANDIN_DIR
  input message;                  // descriptor 0
  input envelope;                 // descriptor 1
  bool stderr_closed = false;     // start with descriptor 2 not open
  bool unprivileged = false;      // as root: run as unprivileged_uid/gid, no
                                  // groups; otherwise the tester is already
  long nofile_limit = -1;         // RLIMIT_NOFILE (soft and hard) when >= 0
  long fsize_limit = -1;          // RLIMIT_FSIZE when >= 0, with SIGXFSZ ignored
                                  // so that a write past it fails with EFBIG
  std::vector<int> extra_fds;     // also open (/dev/null, not close-on-exec) on these
  std::string record_dir;         // STANDIN_DIR; empty: harness::record_dir()
  std::string program;            // empty: scanner_path()
  int timeout_ms = 60000;         // then the run is killed and timed_out set
};

struct run_result {
  int status = -1;          // exit code, or 128 + signal
  std::string err;          // all of descriptor 2
  std::string out;          // descriptor 1 with delivery::capture
  long max_rss_kb = 0;      // wait4's ru_maxrss (includes the forked test image)
  off_t message_offset = -1;  // file delivery: how far the scanner read fd 0
  off_t envelope_offset = -1; // file delivery: how far it read fd 1
  bool timed_out = false;
};

run_result run_scanner(const run_options& opts);

// "quelmar:[<this process's pid>]: " + text + "\n": a diagnostic line as the
// scanner writes it when the test process started it.
std::string line(const std::string& text);

// line() of each text, joined.
std::string lines(const std::vector<std::string>& texts);

// The work_dir named in a level-1 "starting" line, or "" when none.
std::string started_work_dir(const std::string& err);

// Names directly in the work root, sorted.
std::vector<std::string> work_root_entries();

// Every path below dir, relative to it, sorted; directories end in '/'.
std::vector<std::string> tree(const std::string& dir);

bool exists(const std::string& path);

// What the stand-in recorded in dir (default record_dir()).
struct standin_record {
  bool ran = false;               // "done" was written
  std::string done;               // "exit N" or "signal N"
  std::string msg;                // empty unless loaded
  std::string env;
  std::vector<int> fds;           // descriptor numbers it started with
  std::string fd_targets;         // the raw "fds" record
  std::vector<std::string> argv;
  std::vector<std::string> environ_entries; // "NAME=value", sorted
  std::uint64_t ignored_signals = 0; // SigIgn mask
  long parent_hwm_kb = -1;        // the scanner's VmHWM seen from the stand-in
};
standin_record load_record(const std::string& dir = "", bool with_message = true);

// Compares a file with a byte stream chunk by chunk, without holding either
// whole; "" when equal, else a description of the first difference.
std::string compare_file_with_stream(const std::string& path,
                                     const std::function<std::size_t(char*, std::size_t)>& stream);

// Deterministic pseudo-random bytes of a given length, as a stream.
std::function<std::size_t(char*, std::size_t)> random_stream(std::uint64_t seed, std::uint64_t length);

// Builds qmail-queue envelopes: sender("a@b") + recipient("c@d") + end().
std::string sender(const std::string& address);
std::string recipient(const std::string& address);
std::string end();

// Resets the sandbox before each test; a test that needs the sandbox
// derives from it.
class scanner_fixture : public ::testing::Test {
protected:
  void SetUp() override;
};

} // namespace harness
