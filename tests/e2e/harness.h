// End-to-end harness of the scanner: runs its sandbox build as a process
// (through run_process) against a sandbox tree in the build directory, with
// a stand-in qmail-queue that records what it is handed.
//
// Every fixed path of the sandbox build lies under one root per build
// directory, so tests that use it take the ctest RESOURCE_LOCK "sandbox" and
// call reset_sandbox() first (scanner_fixture does). run_scanner() itself
// touches no global state: several runs may go on at once from different
// threads, each with its own record_dir.
#pragma once

#include "tests/e2e/process.h"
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
std::string bsdtar_path();    // <root>/usr/bin/bsdtar
std::string tnef_path();      // <root>/usr/bin/tnef
std::string sevenzip_path();  // <root>/usr/bin/7zz
std::string pdfdetach_path(); // <root>/usr/bin/pdfdetach
std::string expand_path();    // <root>/var/qmail/bin/quelmar-expand
std::string record_dir();     // <root>/standin: the stand-in's default records
std::string scanner_path();   // quelmar-sandbox
std::string standin_path();   // the stand-in qmail-queue as built

// Wipes the sandbox and makes it afresh: an empty work root, an empty
// control directory (no qlattach), bin/qmail-queue a copy of the stand-in,
// usr/bin/ripmime, bsdtar, tnef and 7zz links to Debian's programs in /usr/bin,
// an empty record dir.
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

// unprivileged_cannot_reach() for the sandbox scanner and its work root.
std::string unprivileged_cannot_run();

// One scanner run: the process as process_spec describes it (program empty:
// scanner_path(); env on top of PATH and STANDIN_DIR), with these inputs.
struct run_options : process_spec {
  input message;              // descriptor 0
  input envelope;             // descriptor 1
  bool stderr_closed = false; // start with descriptor 2 not open
  std::string record_dir;     // STANDIN_DIR; empty: harness::record_dir()
};

// offsets[0] is how far the message was read, offsets[1] the envelope.
using run_result = process_result;

run_result run_scanner(const run_options& opts);

// Builds qmail-queue envelopes: sender("a@b") + recipient("c@d") + end().
std::string sender(const std::string& address);
std::string recipient(const std::string& address);
std::string end();

// One sender, one recipient: for cases the envelope does not matter to.
std::string standard_envelope();

// A run of this message and envelope with these variables set.
run_options basic_run(const std::string& message, const std::string& envelope = standard_envelope(),
                      std::vector<std::pair<std::string, std::string>> env = {});

// basic_run() of the standard envelope at QUELMAR_DEBUG 1, with
// QUELMAR_DEBUG_FILES set to keep.
run_options level1_run(const std::string& message, const std::string& keep = "0");

// A two-part message: a text part, then an attachment whose
// Content-Disposition names the file `filename` and whose base64 body
// decodes to `decoded` pseudo-random bytes (whole groups of three).
std::string message_with_attachment(const std::string& filename, std::size_t decoded = 6);

// A text part, then the file as a base64 attachment of this content type.
std::string message_with_file(const std::string& filename, const std::string& bytes,
                              const std::string& type = "application/octet-stream");

// The files (relative paths, each holding its own name) packed by Debian's
// bsdtar with these options, in a directory of its own; a text in angle
// brackets when bsdtar failed.
std::string bsdtar_packed(const std::vector<std::string>& files, const std::string& options);

// What Debian's ripmime alone writes for this message: each file's name and
// content.
std::vector<std::pair<std::string, std::string>> ripmime_files(const std::string& message);

// The name field of the one record a refused level-0 run wrote for the
// standard envelope, its elapsed field and its tag (own_tag()) checked on
// the way.
std::string refused_name(const std::string& err);

// A run that handed the message on as it came: status 0, err as expected
// (nothing, at level 0), the stand-in ran to its end and was handed the
// message and the envelope byte for byte. Used as EXPECT_TRUE(...), so
// that a failure names the calling row.
testing::AssertionResult queued_unchanged(const run_result& r, const std::string& message, const std::string& err = "",
                                          const std::string& envelope = standard_envelope());

// A level-0 run of the standard envelope that refused: status 31, the one
// record naming name on stderr, and the stand-in never ran.
testing::AssertionResult refused_as(const run_result& r, const std::string& name);

// The same for a run at QUELMAR_DEBUG 1: stderr is head, then the record,
// then the line of its exit.
testing::AssertionResult refused_as(const run_result& r, const std::string& head, const std::string& name);

// "quelmar:[<this process's pid>]": how every line of a scanner started by
// the test process begins.
std::string own_tag();

// own_tag() + ": " + text + "\n": a diagnostic line as the scanner writes it.
std::string line(const std::string& text);

// line() of each text, joined.
std::string lines(const std::vector<std::string>& texts);

// The lines of a level-1 run that named work_dir in its "starting" line:
// that line, then first's, then then's.
std::string started_lines(const std::string& work_dir, const std::vector<std::string>& first,
                          const std::vector<std::string>& then = {});

// The text of the line that ends a failed run with this status.
std::string exit_line(int status);

// The last line of err, with its newline.
std::string last_line(const std::string& err);

// The work_dir named in a level-1 "starting" line, or "" when none.
std::string started_work_dir(const std::string& err);

// The unique part of a work directory's name, which its spool files carry.
std::string unique_of(const std::string& work_dir);

// The spool file of a work directory: kind "msg" or "addr".
std::string spool_path(const std::string& work_dir, const std::string& kind);

// Names directly in the work root, sorted.
std::vector<std::string> work_root_entries();

// Every path below dir, relative to it, sorted; directories end in '/'.
std::vector<std::string> tree(const std::string& dir);

bool exists(const std::string& path);

// The bytes of a file in tests/e2e/fixtures.
std::string fixture(const std::string& name);

// What the stand-in recorded in dir (default record_dir()).
struct standin_record {
  bool ran = false; // "done" was written
  std::string done; // "exit N" or "signal N"
  std::string msg;  // empty unless loaded
  std::string env;
  std::vector<int> fds;   // descriptor numbers it started with
  std::string fd_targets; // the raw "fds" record
  std::vector<std::string> argv;
  std::vector<std::string> environ_entries; // "NAME=value", sorted
  std::uint64_t ignored_signals = 0;        // SigIgn mask
  long peak_kb = -1;                        // the process's ru_maxrss: the scanner's peak, or the stand-in's
  bool queued = false;                      // committed: a whole envelope came
  std::string children;                     // the stand-in's children as it started
};
standin_record load_record(const std::string& dir = "", bool with_message = true);

// Compares a file with a byte stream chunk by chunk, without holding either
// whole; "" when equal, else a description of the first difference.
std::string compare_file_with_stream(const std::string& path,
                                     const std::function<std::size_t(char*, std::size_t)>& stream);

// Deterministic pseudo-random bytes of a given length, as a stream.
std::function<std::size_t(char*, std::size_t)> random_stream(std::uint64_t seed, std::uint64_t length);

// Resets the sandbox before each test; a test that needs the sandbox
// derives from it.
class scanner_fixture : public ::testing::Test {
protected:
  void SetUp() override;
};

} // namespace harness
