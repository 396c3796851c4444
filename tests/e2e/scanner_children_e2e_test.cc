// The programs the scanner starts, seen from outside: what they find on
// their descriptors, what the scanner does with a disposition it inherits,
// the descendants they leave behind, and the time limit over the steps that
// read the message after them.
#include "tests/documents.h"
#include "tests/e2e/harness.h"
#include "tests/processes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

using namespace harness;

namespace {

class ScannerChildren : public scanner_fixture {};

// ripmime writes parts through descriptors it opens: with 1 and 2 closed
// those would be parts, and its complaints would land inside one.
TEST_F(ScannerChildren, RipmimeFindsDevNullOnOneAndTwo)
{
  const std::string seen = sandbox_root() + "/ripmime-fds";
  // Read through command substitutions, which leave the script's own
  // descriptors as the scanner gave them.
  install_ripmime_script("one=$(readlink /proc/$$/fd/1 || echo closed)\ntwo=$(readlink /proc/$$/fd/2 || echo closed)\n"
                         "printf '%s\\n%s\\n' \"$one\" \"$two\" > " +
                         quote(seen) + "\nexec /usr/bin/ripmime \"$@\"\n");
  const std::string message = message_with_attachment("report.pdf");
  const run_result r = run_scanner(basic_run(message));
  EXPECT_TRUE(queued_unchanged(r, message));
  EXPECT_EQ(read_file(seen), "/dev/null\n/dev/null\n");
}

// An ignored SIGCHLD makes the kernel reap children itself, and no wait for
// ripmime could succeed: every message would be deferred.
TEST_F(ScannerChildren, InheritedIgnoredChildSignalIsReset)
{
  write_attach_list(".exe\n");
  const std::string message = message_with_attachment("report.pdf");
  run_options o = basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}});
  // The shell keeps SIGCHLD for itself; perl hands the ignored disposition on.
  o.program = "/usr/bin/perl";
  o.args = {"-e", "$SIG{CHLD} = 'IGNORE'; exec { $ARGV[0] } @ARGV or exit 127", scanner_path()};
  const run_result r = run_scanner(o);
  EXPECT_TRUE(queued_unchanged(r, message, started_lines(started_work_dir(r.err), {"done, execing qmail-queue"})));
}

// A descendant that starts a session of its own leaves the process group
// the scanner ends; it must not outlive the run all the same.
TEST_F(ScannerChildren, DescendantInASessionOfItsOwnIsEnded)
{
  const std::string pid_file = sandbox_root() + "/stray.pid";
  // Away from the descriptors it inherits, as a daemon goes.
  const std::string stray =
      "/usr/bin/setsid /bin/sleep 300 </dev/null >/dev/null 2>&1 & echo $! > " + quote(pid_file) + "\n";
  struct Case {
    const char* name;
    std::string program; // replaced by a script that leaves the stray, then runs the real one
    std::string real;
    std::string message;
  };
  const std::string zip_bytes =
      sh("cd " + quote(record_dir()) +
         " && echo x > a.txt && /usr/bin/bsdtar --format zip -cf a.zip a.txt && base64 -w 76 a.zip");
  const std::string zip_message =
      "From: a@b.example\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n"
      "Content-Type: application/zip\nContent-Transfer-Encoding: base64\nContent-Disposition: attachment; "
      "filename=a.zip\n\n" +
      zip_bytes + "--XX--\n";
  // Office's part list makes a zip a document, which bsdtar hands on.
  const std::string docx = sh("cd " + quote(record_dir()) +
                              " && echo '<Types/>' > '[Content_Types].xml' && /usr/bin/bsdtar --format zip -cf "
                              "a.docx '[Content_Types].xml' && cat a.docx");
  const Case cases[] = {
      {"ripmime", ripmime_path(), "/usr/bin/ripmime", message_with_attachment("report.pdf")},
      {"quelmar-expand", expand_path(), EXPAND_BIN, zip_message},
      {"pdfdetach", pdfdetach_path(), "/usr/bin/pdfdetach",
       message_with_file("s.pdf", test_doc::pdf_document("x", "notes.txt"))},
      {"bsdtar over an Office file", bsdtar_path(), "/usr/bin/bsdtar", message_with_file("a.docx", docx)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    write_attach_list(".exe\n");
    install_script(c.program, stray + "exec " + c.real + " \"$@\"\n");
    const run_result r = run_scanner(basic_run(c.message));
    EXPECT_TRUE(queued_unchanged(r, c.message));
    const pid_t pid = static_cast<pid_t>(std::atol(read_file(pid_file).c_str()));
    ASSERT_GT(pid, 0);
    const bool left = test_proc::still_running(pid);
    EXPECT_FALSE(left) << "the stray " << pid << " outlived the run";
    if (left) kill(pid, SIGKILL);
  }
}

// The step that reads the names a message declares runs after ripmime,
// under the same limit: past it the message is deferred, not passed
// half-read. The clock jumps an hour once ripmime has ended.
TEST_F(ScannerChildren, DeclaredNamesPastTheLimitDefer)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime must be the first library loaded, before any preloaded one";
#endif
  write_attach_list(".exe\n");
  const std::string marker = record_dir() + "/clock-jumps";
  install_ripmime_script("/usr/bin/ripmime \"$@\"; s=$?; : > " + quote(marker) + "; exit $s\n");
  run_options o = level1_run(message_with_attachment("report.pdf"));
  o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "2");
  o.preload = JUMPING_CLOCK_LIB;
  o.env.emplace_back("CLOCK_JUMP_WHEN", marker);
  const run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err,
            started_lines(started_work_dir(r.err),
                          {"unpacking time limit of 2 seconds reached, declared names not all read", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
  EXPECT_TRUE(work_root_entries().empty());
}

} // namespace
