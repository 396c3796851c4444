// Unpacking with ripmime, the attachment list and the rejection record, seen
// from outside: the sandbox scanner run on real MIME messages with Debian's
// ripmime, and on stand-in unpackers for the ways unpacking goes wrong.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;

namespace {

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n";

const std::string mixed_case_envelope = sender("Billing@Example.NET") + recipient("Accounts@Example.ORG") +
                                        recipient("boss@example.org") + recipient("Audit@EXAMPLE.org") + end();
const std::string joined_recipients = "accounts@example.org,boss@example.org,audit@example.org";

// The record as the scanner writes it for a run started by this process,
// its elapsed field written as E.
std::string record(const std::string& name, const std::string& client, const std::string& from, const std::string& to)
{
  return own_tag() + ":ATTACH:E:" + name + ":" + client + ":" + from + ":" + to + "\n";
}

// Checks that every record's elapsed field has four decimals and an s, and
// writes it as E so the rest can be compared exactly.
std::string elapsed_masked(const std::string& err)
{
  static const std::regex elapsed("(\\]:ATTACH:)[0-9]+\\.[0-9]{4}s:");
  return std::regex_replace(err, elapsed, "$1E:");
}

// A fresh sandbox with the default list, and a run of the message from a
// client at 192.0.2.25.
run_result run_against_default_list(const std::string& message)
{
  reset_sandbox();
  write_attach_list(default_list);
  return run_scanner(basic_run(message, mixed_case_envelope, {{"TCPREMOTEIP", "192.0.2.25"}}));
}

class ScannerMime : public scanner_fixture {};

TEST_F(ScannerMime, ForbiddenAttachmentsOfRealMessagesAreRefused)
{
  struct Case {
    const char* name;
    std::string message;
    std::string shown; // name field of the record
  };
  const Case cases[] = {
      {"base64 Invoice.EXE beside a text part", fixture("invoice_exe.eml"), "invoice.exe"},
      {"quoted-printable parts", fixture("quoted_printable.eml"), "setup.bat"},
      {"RFC 2047 encoded name", fixture("encoded_name.eml"), "r\xC3\xA9sum\xC3\xA9.scr"},
      {"nested multipart", fixture("nested.eml"), "tools.pif"},
      // The record ends in the ending, as Windows saves the name.
      {"trailing dot dropped in the record", fixture("trailing_dot.eml"), "notice.exe"},
      {"trailing blanks dropped in the record", message_with_attachment("report.pdf.exe   "), "report.pdf.exe"},
      {"encoded name ending in a dot", message_with_attachment("=?UTF-8?B?YS5FWEUu?="), "a.exe"},
      {"control bytes shown as ?", fixture("control_name.eml"), "game?[2j?.exe"},
      {"double-dot name compared", message_with_attachment("..notes.exe"), "..notes.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_against_default_list(c.message);
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(elapsed_masked(r.err), record(c.shown, "192.0.2.25", "billing@example.net", joined_recipients));
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

TEST_F(ScannerMime, HarmlessMessagesReachTheQueueUnchanged)
{
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"no attachment, .exe only in the text", fixture("plain.eml")},
      {"pdf attachment", fixture("report_pdf.eml")},
      {"ending inside the name, not at its end", message_with_attachment("a.exe.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = run_against_default_list(c.message);
    EXPECT_TRUE(queued_unchanged(r, c.message, "", mixed_case_envelope));
    EXPECT_TRUE(work_root_entries().empty());
  }
}

TEST_F(ScannerMime, RecordFieldsAndDiagnosticsByLevel)
{
  const std::string invoice = fixture("invoice_exe.eml");
  write_attach_list(default_list);

  // No client address, empty sender, one recipient.
  run_result r = run_scanner(basic_run(invoice, sender("") + recipient("Bob@X.org") + end()));
  EXPECT_EQ(r.status, 31);
  EXPECT_EQ(elapsed_masked(r.err), record("invoice.exe", "", "", "bob@x.org"));

  // At level 1 the record comes before the exit line.
  r = run_scanner(basic_run(invoice, mixed_case_envelope, {{"TCPREMOTEIP", "10.1.2.3"}, {"QUELMAR_DEBUG", "1"}}));
  EXPECT_EQ(r.status, 31);
  const std::string dir = started_work_dir(r.err);
  EXPECT_EQ(elapsed_masked(r.err), started_lines(dir, {}) +
                                       record("invoice.exe", "10.1.2.3", "billing@example.net", joined_recipients) +
                                       line(exit_line(31)));
}

TEST_F(ScannerMime, WorkDirectoryOfARefusalFollowsKeepFiles)
{
  const std::string invoice = fixture("invoice_exe.eml");
  for (const char* keep : {"0", "1", "2"}) {
    SCOPED_TRACE(keep);
    reset_sandbox();
    write_attach_list(default_list);
    run_result r =
        run_scanner(basic_run(invoice, mixed_case_envelope, {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_DEBUG_FILES", keep}}));
    EXPECT_EQ(r.status, 31);
    const std::string dir = started_work_dir(r.err);
    ASSERT_FALSE(dir.empty());
    if (std::string(keep) == "0") {
      EXPECT_TRUE(work_root_entries().empty());
      continue;
    }
    const std::string unique = unique_of(dir);
    std::vector<std::string> kept = tree(dir);
    EXPECT_NE(std::find(kept.begin(), kept.end(), "Invoice.EXE"), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), "msg." + unique), kept.end());
    EXPECT_NE(std::find(kept.begin(), kept.end(), "addr." + unique), kept.end());
    EXPECT_EQ(read_file(spool_path(dir, "msg")), invoice);
  }
}

TEST_F(ScannerMime, EveryFailedUnpackingDefersTheMessage)
{
  struct Case {
    const char* name;
    const char* script; // empty: no program at the ripmime path
    int mode;
  };
  const Case cases[] = {
      {"exits 1", "exit 1\n", 0755},
      {"exits 255", "exit 255\n", 0755},
      {"killed by a signal", "kill -KILL $$\n", 0755},
      {"dies of SIGSEGV after writing a file", "cd \"$5\" && touch a.txt; kill -SEGV $$\n", 0755},
      {"not executable", "exit 0\n", 0644},
      {"missing", nullptr, 0},
  };
  for (const Case& c : cases) {
    for (const char* level : {"0", "1"}) {
      SCOPED_TRACE(std::string(c.name) + ", level " + level);
      reset_sandbox();
      write_attach_list(default_list);
      if (c.script) {
        install_ripmime_script(c.script);
        chmod(ripmime_path().c_str(), static_cast<mode_t>(c.mode));
      } else {
        remove_ripmime();
      }
      run_result r = run_scanner(basic_run(fixture("plain.eml"), mixed_case_envelope, {{"QUELMAR_DEBUG", level}}));
      EXPECT_EQ(r.status, 71);
      if (std::string(level) == "1")
        EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"ripmime error", exit_line(71)}));
      else EXPECT_EQ(r.err, "");
      EXPECT_FALSE(load_record().ran);
      EXPECT_TRUE(work_root_entries().empty());
    }
  }
}

TEST_F(ScannerMime, RipmimeIsStartedAsDocumented)
{
  // The stand-in qmail-queue, put at the ripmime path, records how it was
  // started; its exit status 7 ends the run before the real hand-off.
  fs::remove(ripmime_path());
  fs::copy_file(standin_path(), ripmime_path());
  chmod(ripmime_path().c_str(), 0755);
  const std::string spy = sandbox_root() + "/ripmime-spy";
  run_options o = basic_run(fixture("plain.eml"), mixed_case_envelope,
                            {{"QUELMAR_DEBUG", "1"}, {"QUELMAR_DEBUG_FILES", "1"}, {"STANDIN_STATUS", "7"}});
  o.record_dir = spy;
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  const std::string dir = started_work_dir(r.err);
  ASSERT_FALSE(dir.empty());
  const std::string unique = unique_of(dir);
  standin_record s = load_record(spy);
  ASSERT_TRUE(s.ran);
  EXPECT_EQ(s.argv, (std::vector<std::string>{"ripmime", "--disable-qmail-bounce", "-i", "msg." + unique, "-d", dir}));
  // The message descriptor stays; 1 (the envelope) and 2 (our log) are
  // /dev/null, never closed: a part file would take their numbers.
  EXPECT_TRUE(std::find(s.fds.begin(), s.fds.end(), 0) != s.fds.end()) << s.fd_targets;
  EXPECT_NE(s.fd_targets.find("\n1 /dev/null\n2 /dev/null\n"), std::string::npos) << s.fd_targets;
  EXPECT_EQ(s.ignored_signals & (1ull << (SIGPIPE - 1)), 0u);
  // It ran in the work directory: the kept directory holds the spool files only.
  EXPECT_EQ(tree(dir), (std::vector<std::string>{"addr." + unique, "msg." + unique}));
}

TEST_F(ScannerMime, WhatTheUnpackerLeavesIsJudgedByTopLevelName)
{
  const std::string outside = sandbox_root() + "/outside";
  struct Case {
    const char* name;
    std::string makes; // shell commands run in the work directory
    int status;
    std::string shown;
  };
  const Case cases[] = {
      {"nothing written: spool files alone are never refused", "", 0, ""},
      {"directory compared by its own name", "mkdir Tools.EXE && touch Tools.EXE/readme.txt", 31, "tools.exe"},
      {"symbolic link by its own name", "ln -s " + outside + " Link.SCR", 31, "link.scr"},
  };
  // Every digit is listed, so a spool file (named after the scanner's pid)
  // would be refused if it were compared.
  const std::string list = default_list + "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_sandbox();
    write_attach_list(list);
    fs::create_directories(outside);
    {
      std::ofstream(outside + "/keep.txt") << "kept";
    }
    install_ripmime_script("cd \"$5\" || exit 9\n" + c.makes + "\nexit 0\n");
    run_result r = run_scanner(basic_run(fixture("plain.eml"), mixed_case_envelope, {{"TCPREMOTEIP", "192.0.2.1"}}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 31) {
      EXPECT_EQ(elapsed_masked(r.err), record(c.shown, "192.0.2.1", "billing@example.net", joined_recipients));
      EXPECT_FALSE(load_record().ran);
    } else {
      EXPECT_TRUE(queued_unchanged(r, fixture("plain.eml"), "", mixed_case_envelope));
    }
    EXPECT_TRUE(work_root_entries().empty());
    // Removing the work directory did not follow the link out of it.
    EXPECT_EQ(read_file(outside + "/keep.txt"), "kept");
  }
}

// A listing that cannot be made has examined nothing: the message waits for
// the client's retry rather than pass with its attachments unseen. Only the
// unprivileged can be refused a listing.
TEST_F(ScannerMime, WorkDirectoryThatCannotBeListedDefersTheMessage)
{
  if (std::string why = unprivileged_cannot_run(); !why.empty()) GTEST_SKIP() << why;
  give_to_unprivileged(work_root());
  give_to_unprivileged(record_dir());
  write_attach_list(default_list);
  install_ripmime_script("cd \"$5\" && touch Invoice.EXE && chmod 0300 .\n");
  run_options o = level1_run(fixture("plain.eml"), "1");
  o.unprivileged = true;
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  const std::string dir = started_work_dir(r.err);
  EXPECT_EQ(r.err, started_lines(dir, {"error listing work dir errno: 13", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
  chmod(dir.c_str(), 0700);
  EXPECT_TRUE(exists(dir + "/Invoice.EXE"));
}

TEST_F(ScannerMime, ListFileAsTheScannerReadsIt)
{
  // At level 3 every list entry shows up in a checking line, in list order,
  // so the lines give back the list the scanner loaded.
  std::string file = ".EXE\n\n.scr:screen savers\n   .pif\tand more text\n :: : \n# executables\n*.bat\r\n";
  std::vector<std::string> expected = {".exe", ".scr", ".pif", "#", "*.bat"};
  const std::string long_line = std::string(120, 'L') + std::string(135, 'm') + std::string(45, 'Z');
  file += long_line + "\n";
  expected.push_back(std::string(99, 'l'));
  expected.push_back(std::string(45, 'z'));
  for (int k = 0; expected.size() < 100; ++k) {
    file += "\n \t\n.e" + std::to_string(k) + "\n";
    expected.push_back(".e" + std::to_string(k));
  }
  file += "\n.beyond-the-hundredth\n";
  write_attach_list(file);
  install_ripmime_script("cd \"$5\" && touch X\n");

  run_result r = run_scanner(basic_run(fixture("plain.eml"), mixed_case_envelope, {{"QUELMAR_DEBUG", "3"}}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> checked;
  const std::string head = own_tag() + ": checking attachment ";
  std::size_t at = 0;
  bool first = true;
  while ((at = r.err.find(head, at)) != std::string::npos) {
    std::size_t eol = r.err.find('\n', at);
    std::string rest = r.err.substr(at + head.size(), eol - at - head.size());
    // The first line shows the name as unpacked, the later ones lowercased.
    EXPECT_EQ(rest.substr(0, 9), first ? "X against" : "x against");
    first = false;
    checked.push_back(rest.substr(10));
    at = eol;
  }
  EXPECT_EQ(checked, expected) << r.err.substr(0, 600);
  EXPECT_NE(r.err.find("quelmar: attachment name 'x' (1) is shorter than '.exe' (4). IGNORED\n"), std::string::npos);
}

} // namespace
