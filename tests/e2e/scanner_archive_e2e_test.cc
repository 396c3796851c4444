// Archive members, seen from outside: the sandbox scanner run on messages
// whose attachments are archives and TNEF containers made here with bsdtar
// itself (and a TNEF writer below), listed by Debian's bsdtar and tnef; and
// on stand-in listers for the ways listing goes wrong.
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;

namespace {

const std::string default_list = ".exe\n.scr\n.pif\n.bat\n.com\n.vbs\n";

std::string base64(const std::string& bytes)
{
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    if (out.size() % 77 == 76) out += '\n';
  }
  return out;
}

// A text part, then the file as a base64 attachment of this content type.
std::string message_with_file(const std::string& filename, const std::string& bytes,
                              const std::string& type = "application/octet-stream")
{
  return "From: a@b.example\nTo: c@d.example\nSubject: files\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nsee attached\n"
         "--XX\nContent-Type: " + type + "\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=\"" + filename + "\"\n\n" + base64(bytes) + "\n--XX--\n";
}

// The files (relative paths, each holding its own name) packed by bsdtar
// with these options, in a directory of its own.
std::string packed(const std::vector<std::string>& files, const std::string& options)
{
  std::string dir = (fs::temp_directory_path() / "archive_e2e.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  std::string names;
  for (const std::string& f : files) {
    fs::create_directories((fs::path(dir) / f).parent_path());
    write_file(dir + "/" + f, f);
    names += " " + quote(f);
  }
  const std::string made = sh("cd " + quote(dir) + " && /usr/bin/bsdtar " + options + " -cf packed" + names);
  std::string bytes = made.empty() ? read_file(dir + "/packed") : "<bsdtar failed: " + made + ">";
  fs::remove_all(dir);
  return bytes;
}

std::string le(std::uint32_t v, int bytes)
{
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// One TNEF attribute: level, id, length, data, and the sum of its bytes.
std::string tnef_attribute(int level, std::uint32_t id, const std::string& data)
{
  std::uint32_t sum = 0;
  for (char c : data) sum += static_cast<std::uint8_t>(c);
  return std::string(1, static_cast<char>(level)) + le(id, 4) + le(static_cast<std::uint32_t>(data.size()), 4) +
         data + le(sum & 0xffff, 2);
}

// A winmail.dat as Outlook sends it, with one attachment per title: each
// starts with its rendering data and carries its title and contents.
std::string winmail(const std::vector<std::string>& titles)
{
  constexpr std::uint32_t tnef_version = 0x00089006, attach_rend_data = 0x00069002,
                          attach_title = 0x00018010, attach_data = 0x0006800f;
  std::string out = le(0x223e9f78, 4) + le(0x1234, 2);
  out += tnef_attribute(1, tnef_version, le(0x00010000, 4));
  for (const std::string& t : titles) {
    out += tnef_attribute(2, attach_rend_data, le(1, 2) + le(0xffffffff, 4) + std::string(8, '\0'));
    out += tnef_attribute(2, attach_title, t + std::string(1, '\0'));
    out += tnef_attribute(2, attach_data, "MZ contents of " + t);
  }
  return out;
}

// The name field of the one record a refused level-0 run wrote for the
// standard envelope, its elapsed field checked on the way.
std::string refused_name(const std::string& err)
{
  static const std::regex record("quelmar:\\[[0-9]+\\]:ATTACH:[0-9]+\\.[0-9]{4}s:(.*)::a@b\\.example:c@d\\.example\n");
  std::smatch m;
  return std::regex_match(err, m, record) ? m[1].str() : "<not one record: " + err + ">";
}

// Each case of a table starts from a fresh sandbox with the default list.
class ScannerArchive : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(default_list);
  }
};

TEST_F(ScannerArchive, ForbiddenMembersRefuseWithArchiveSlashMember)
{
  struct Case {
    const char* name;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
    {"zip", message_with_file("Invoice.zip", packed({"notes.txt", "Invoice_2026.EXE"}, "--format zip")),
     "invoice.zip/invoice_2026.exe"},
    {"member in a subfolder", message_with_file("docs.zip", packed({"a/b/setup.scr"}, "--format zip")),
     "docs.zip/a/b/setup.scr"},
    {"zip named .pdf", message_with_file("Statement.pdf", packed({"statement.pdf.exe"}, "--format zip")),
     "statement.pdf/statement.pdf.exe"},
    {"zip behind a prefix", message_with_file("x.zip", "junk" + packed({"run.bat"}, "--format zip")),
     "x.zip/run.bat"},
    {"zip with encrypted contents, readable names",
     message_with_file("locked.zip", packed({"tool.com"}, "--format zip --options zip:encryption=zipcrypt "
                                                          "--passphrase secret")),
     "locked.zip/tool.com"},
    {"tar.gz", message_with_file("backup.tar.gz", packed({"readme.txt", "install.vbs"}, "-z --format ustar")),
     "backup.tar.gz/install.vbs"},
    {"7z", message_with_file("a.7z", packed({"b.pif"}, "--format 7zip")), "a.7z/b.pif"},
    {"ISO image", message_with_file("disk.img", packed({"autorun.inf", "setup.exe"}, "--format iso9660")),
     "disk.img/setup.exe"},
    {"winmail.dat holding a program", message_with_file("winmail.dat", winmail({"letter.doc", "tnef.exe"}),
                                                        "application/ms-tnef"),
     "winmail.dat/tnef.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_result r = run_scanner(basic_run(c.message));
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(refused_name(r.err), c.shown);
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

TEST_F(ScannerArchive, HarmlessArchivesReachTheQueue)
{
  // Made the way an Office program stores a document: a zip of XML parts.
  const std::string docx = packed({"[Content_Types].xml", "_rels/.rels", "word/document.xml", "docProps/core.xml"},
                                  "--format zip");
  std::string damaged = "PK\x03\x04";
  for (int i = 0; i < 200; ++i) damaged += static_cast<char>(i * 37 + 11);
  struct Case {
    const char* name;
    std::string message;
    std::string level1; // the line between "starting" and "done", if any
  };
  const Case cases[] = {
    {"Office document", message_with_file("Report.docx", docx), ""},
    {"zip of pictures", message_with_file("photos.zip", packed({"a.jpg", "b/c.png"}, "--format zip")), ""},
    {"winmail.dat holding a document", message_with_file("winmail.dat", winmail({"report.pdf"})), ""},
    {"member named like an ending without its dot", message_with_file("x.zip", packed({"exe"}, "--format zip")), ""},
    {"damaged zip", message_with_file("broken.zip", damaged), "cannot list archive broken.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_result r = run_scanner(basic_run(c.message, standard_envelope(), {{"QUELMAR_DEBUG", "1"}}));
    EXPECT_EQ(r.status, 0);
    const std::string work_dir = started_work_dir(r.err);
    std::vector<std::string> middle;
    if (!c.level1.empty()) middle.push_back(c.level1);
    EXPECT_EQ(r.err, started_lines(work_dir, middle, {"done, execing qmail-queue", "qmail-queue exited 0"}));
    standin_record q = load_record();
    EXPECT_TRUE(q.ran);
    EXPECT_EQ(q.msg, c.message);
  }
}

TEST_F(ScannerArchive, SettingSwitchesTheCheckOffOnlyWhenExactlyZero)
{
  const std::string message = message_with_file("invoice.zip", packed({"invoice.exe"}, "--format zip"));
  const std::pair<std::string, int> cases[] = {{"0", 0}, {"00", 31}, {"", 31}, {"no", 31}};
  for (const auto& [value, status] : cases) {
    SCOPED_TRACE("QUELMAR_ARCHIVES=" + value);
    fresh();
    run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_ARCHIVES", value}}));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(load_record().ran, status == 0);
  }
}

TEST_F(ScannerArchive, MembersComparedAtLevelThree)
{
  write_attach_list(".scr\n.exe\n");
  const std::string message = message_with_file("a.zip", packed({"Read\x01me.txt", "b.EXE"}, "--format zip"));
  run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
  EXPECT_EQ(r.status, 31);
  for (const char* text : {"checking archive member a.zip/read?me.txt against .scr",
                            "checking archive member a.zip/read?me.txt against .exe",
                            "checking archive member a.zip/b.exe against .scr",
                            "checking archive member a.zip/b.exe against .exe"})
    EXPECT_NE(r.err.find(line(text)), std::string::npos) << text;
  EXPECT_NE(r.err.find(":ATTACH:"), std::string::npos);
}

// A lister that cannot be run, dies or outlasts the limit is our own fault:
// the message is deferred, never passed unlisted.
TEST_F(ScannerArchive, ListerFaultsDefer)
{
  const std::string zip = message_with_file("a.zip", packed({"a.txt"}, "--format zip"));
  const std::string tnef = message_with_file("winmail.dat", winmail({"a.txt"}));
  struct Case {
    const char* name;
    std::string message;
    std::string lister;    // the sandbox path replaced
    const char* body;      // a script in its place; nullptr: a file that cannot be run; "": nothing
    std::vector<std::string> lines;
  };
  const Case cases[] = {
    {"bsdtar missing", zip, bsdtar_path(), "", {"bsdtar error"}},
    {"bsdtar not executable", zip, bsdtar_path(), nullptr, {"bsdtar error"}},
    {"tnef missing", tnef, tnef_path(), "", {"tnef error"}},
    {"bsdtar killed", zip, bsdtar_path(), "kill -9 $$\n", {"bsdtar error"}},
    {"bsdtar past the limit", zip, bsdtar_path(), "exec /bin/sleep 30\n",
     {"unpacking time limit of 1 seconds reached, bsdtar stopped", "bsdtar error"}},
    {"endless listing", zip, bsdtar_path(), "exec /usr/bin/yes notes.txt\n",
     {"unpacking time limit of 1 seconds reached, bsdtar stopped", "bsdtar error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.body == nullptr) {
      fs::remove(c.lister);
      write_file(c.lister, "#!/bin/sh\n", 0644);
    } else if (*c.body == '\0') {
      fs::remove(c.lister);
    } else {
      install_script(c.lister, c.body);
    }
    run_options o = level1_run(c.message);
    o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "1");
    run_result r = run_scanner(o);
    EXPECT_EQ(r.status, 71);
    std::vector<std::string> want = c.lines;
    want.push_back(exit_line(71));
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), want));
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// Nothing that is not an archive starts a lister: with both missing, a
// message with a pdf and one without attachment still pass.
TEST_F(ScannerArchive, NoListerForOtherFiles)
{
  fs::remove(bsdtar_path());
  fs::remove(tnef_path());
  run_result r = run_scanner(basic_run(message_with_file("report.pdf", "%PDF-1.4\n" + std::string(3000, 'p'))));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(load_record().ran);
}

// A lister that could not start (its libraries do not map under an
// address-space limit, as many run scripts set one) has not said anything
// about the archive: our own fault, never "cannot list archive".
TEST_F(ScannerArchive, ListerThatCannotStartDefers)
{
#ifdef QUELMAR_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime cannot start under an address-space limit";
#endif
  const std::string message = message_with_file("Invoice.zip", packed({"Invoice.exe"}, "--format zip"));
  run_options o = level1_run(message);
  o.as_limit = 30L << 20;
  run_result r = run_scanner(o);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"bsdtar error", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
  EXPECT_TRUE(work_root_entries().empty());
}

// One flipped bit of an attachment's checksum makes tnef list nothing and
// fail; the names themselves are intact and are what a client shows.
TEST_F(ScannerArchive, TnefChecksumErrorStillListsTheNames)
{
  std::string dat = winmail({"letter.doc", "tnef.exe"});
  dat[dat.size() - 1] = static_cast<char>(dat[dat.size() - 1] ^ 1); // the last attribute's checksum
  run_result r = run_scanner(basic_run(message_with_file("winmail.dat", dat, "application/ms-tnef")));
  EXPECT_EQ(r.status, 31);
  EXPECT_EQ(refused_name(r.err), "winmail.dat/tnef.exe");
  EXPECT_FALSE(load_record().ran);
}

// A lister whose output never runs dry is stopped at the limit all the
// same: the pipe always has data waiting, so only a look at the clock
// before each read ends it.
TEST_F(ScannerArchive, FloodingListerStoppedAtTheLimit)
{
  const std::string zip = message_with_file("a.zip", packed({"a.txt"}, "--format zip"));
  // A name per two bytes costs the reader most for each byte; the pipe
  // grown to 1 MB and three writers keep it from running dry even on a
  // busy machine, where a writer may wait long for its turn.
  const std::string writer =
      "/usr/bin/perl -e 'fcntl(STDOUT, 1031, 1 << 20); my $b = \"n\\n\" x 65536; 1 while syswrite STDOUT, $b'";
  install_script(bsdtar_path(), writer + " & " + writer + " & exec " + writer + "\n");
  run_options o = level1_run(zip);
  o.env.emplace_back("QUELMAR_UNPACK_TIMEOUT", "1");
  o.timeout_ms = 20000;
  run_result r = run_scanner(o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 71);
  EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"unpacking time limit of 1 seconds reached, bsdtar stopped",
                                                           "bsdtar error", exit_line(71)}));
  EXPECT_FALSE(load_record().ran);
}

} // namespace
