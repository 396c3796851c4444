// quelmar-check as an administrator runs it: over a Maildir, an mbox and
// loose files, with the scanner's sandbox root (its list, the real ripmime,
// bsdtar and tnef) and a private TMPDIR that must be left empty.
#include "tests/e2e/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace harness;

namespace {

// The program under test is the sandbox build of quelmar-check, whose path is fixed when the test
// is compiled.
std::string check_path() { return QUELMAR_CHECK_SANDBOX_BIN; }
// Every run gets this directory as its TMPDIR, and each test ends by checking that it is empty.
std::string tmp_dir() { return sandbox_root() + "/tmp"; }
std::string mail_dir() { return sandbox_root() + "/mail"; }

std::string demo_file(const std::string& name)
{
  // Three parent_path steps climb from tests/e2e/this_file to the tree's top, so for example
  // demo_file("invoice-zip.eml") reads demo/invoice-zip.eml there.
  return read_file((fs::path(__FILE__).parent_path().parent_path().parent_path() / "demo" / name).string());
}

// A run with the sandbox's PATH and TMPDIR, and spec.env on top.
process_result run_check(std::vector<std::string> args, process_spec spec = {}, input in = {})
{
  spec.program = check_path();
  spec.args = std::move(args);
  // The caller's variables are copied out before spec.env is replaced, then appended after the
  // fixed PATH and TMPDIR pair.
  const auto settings = spec.env;
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp_dir()}};
  spec.env.insert(spec.env.end(), settings.begin(), settings.end());
  spec.scratch_dir = sandbox_root();
  // Standard output and error are both captured, while standard input is whatever the caller
  // passed, which by default is a default-constructed input.
  input out;
  out.how = delivery::capture;
  input err;
  err.how = delivery::capture;
  return run_process(spec, {in, out, err});
}

// Sorting makes the comparison independent of the order in which parallel jobs finish; getline
// drops each newline and keeps a final unterminated line, and empty text gives no lines.
std::vector<std::string> sorted_lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void put(const std::string& path, const std::string& bytes)
{
  // Parent directories are created first, so callers can name nested paths such as
  // loose/deeper/empty.eml directly.
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, bytes);
}

std::string mbox_of(const std::vector<std::string>& messages)
{
  std::string box;
  // Each message is preceded by the same From_ separator line and followed by a newline, so three
  // messages make three separators.
  for (const std::string& m : messages) box += "From sender@example.net Mon Dec  7 09:15:00 2026\n" + m + "\n";
  return box;
}

// A small reader for the objects quelmar-check writes: string keys, and
// values that are strings, numbers, null or arrays of strings. Strings come
// back decoded; numbers and null as their text.
struct json_reader {
  // The reader only refers to the text, which must outlive it.
  const std::string& s;
  std::size_t i = 0;
  // Once any expectation fails this stays false and the loops in value() and object() stop, so
  // callers check it after object().
  bool ok = true;

  bool eat(char c)
  {
    // On a match the cursor moves past the character; on a mismatch nothing is consumed and ok is
    // cleared.
    if (i < s.size() && s[i] == c) return ++i, true;
    return ok = false;
  }
  // Writes code points below 0x10000 as one to three UTF-8 bytes; for example 0xFFFD gives ef bf
  // bd, the bytes the JSON test expects for the byte that is not UTF-8.
  static void put_utf8(std::string& out, unsigned cp)
  {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) out += static_cast<char>(0xc0 | (cp >> 6)), out += static_cast<char>(0x80 | (cp & 63));
    else
      out += static_cast<char>(0xe0 | (cp >> 12)), out += static_cast<char>(0x80 | ((cp >> 6) & 63)),
          out += static_cast<char>(0x80 | (cp & 63));
  }
  std::string string()
  {
    std::string out;
    if (!eat('"')) return out;
    while (i < s.size() && s[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(s[i++]);
      // A raw control character is still copied, but the line is marked as malformed.
      if (c < 0x20) ok = false;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // A backslash as the very last byte leaves nothing to escape, so the string is malformed.
      if (i >= s.size()) return ok = false, out;
      const char e = s[i++];
      if (e == 'u' && i + 4 <= s.size()) {
        put_utf8(out, static_cast<unsigned>(std::stoul(s.substr(i, 4), nullptr, 16)));
        i += 4;
      } else if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == '"' || e == '\\' || e == '/') out += e;
      else ok = false;
    }
    // If the text ran out before a closing quote, this fails and clears ok.
    eat('"');
    return out;
  }
  // Strings come back decoded, and an array is flattened to its items each followed by '|', so
  // ["a","b"] becomes "[a|b|]". Anything else is returned as its raw text up to the next comma or
  // brace, such as "null" or "0.123".
  std::string value()
  {
    if (i < s.size() && s[i] == '"') return string();
    if (i < s.size() && s[i] == '[') {
      ++i;
      std::string joined = "[";
      while (ok && i < s.size() && s[i] != ']') {
        joined += string() + "|";
        if (s[i] == ',') ++i;
      }
      eat(']');
      return joined + "]";
    }
    const std::size_t from = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
    return s.substr(from, i - from);
  }
  // Only a flat object is read; a key that repeats keeps its last value.
  std::map<std::string, std::string> object()
  {
    std::map<std::string, std::string> m;
    eat('{');
    while (ok && i < s.size() && s[i] != '}') {
      const std::string key = string();
      eat(':');
      m[key] = value();
      if (i < s.size() && s[i] == ',') ++i;
    }
    eat('}');
    // Bytes after the closing brace, including a trailing newline, count as malformed, so callers
    // pass exactly one object.
    if (i != s.size()) ok = false;
    return m;
  }
};

class CheckE2E : public scanner_fixture {
protected:
  void SetUp() override
  {
    scanner_fixture::SetUp();
    // Each test starts from a fresh mail tree.
    fs::remove_all(mail_dir());
    fs::create_directories(tmp_dir());
    // Mode 01777 makes the work root world-writable with the sticky bit, like /tmp, so a run as an
    // unprivileged user can still create its work directory there.
    chmod(tmp_dir().c_str(), 01777);
    // The installed list refuses three endings; tests that need another list write their own.
    write_attach_list(".exe\n.scr\n.com\n");
  }
  void TearDown() override
  {
    // This catches leftovers only from the final run of a test; the looping tests also check after
    // every run.
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the private work root was left behind";
    fs::remove_all(mail_dir());
  }

  // A Maildir (with a Maildir++ folder, and a forbidden message in tmp/
  // that no reader shows), an mbox of three and loose files, one of them
  // behind a link that leads out of the tree.
  void make_tree()
  {
    const std::string m = mail_dir();
    put(m + "/Maildir/cur/1000.a:2,S", fixture("plain.eml"));
    put(m + "/Maildir/new/1001.b", fixture("invoice_exe.eml"));
    // The message in tmp/ and the dovecot-uidlist file both hold the forbidden fixture, but
    // neither appears in tree_lines, so a pass proves that neither was examined.
    put(m + "/Maildir/tmp/1002.c", fixture("invoice_exe.eml"));
    put(m + "/Maildir/dovecot-uidlist", fixture("invoice_exe.eml"));
    put(m + "/Maildir/.Sent/cur/1003.d:2,S", fixture("declared/rfc2231_filename.eml"));
    fs::create_directories(m + "/Maildir/.Sent/new");
    fs::create_directories(m + "/Maildir/.Sent/tmp");
    // The third message's ">From" line is quoted, so the mbox must count exactly three messages.
    put(m + "/inbox.mbox", mbox_of({fixture("plain.eml"), fixture("declared/rfc2231_filename.eml"),
                                    "Subject: quoted\n\n>From here on\n"}));
    put(m + "/loose/report.eml", fixture("report_pdf.eml"));
    put(m + "/loose/invoice-zip.eml", demo_file("invoice-zip.eml"));
    put(m + "/loose/deeper/empty.eml", "");
    put(sandbox_root() + "/outside/invoice.eml", fixture("invoice_exe.eml"));
    // The link points out of the mail tree, and tree_lines has no line for it, so the walk must
    // not follow it.
    fs::create_symlink("../../outside/invoice.eml", m + "/loose/outside.eml");
  }

  std::vector<std::string> tree_lines() const
  {
    const std::string m = mail_dir();
    std::vector<std::string> want = {
        m + "/Maildir/cur/1000.a:2,S passes",
        m + "/Maildir/new/1001.b refused invoice.exe",
        m + "/Maildir/.Sent/cur/1003.d:2,S refused invoice.exe",
        m + "/inbox.mbox:1 passes",
        m + "/inbox.mbox:2 refused invoice.exe",
        m + "/inbox.mbox:3 passes",
        m + "/loose/report.eml passes",
        m + "/loose/invoice-zip.eml refused invoice.zip/invoice_2026-4712.exe",
        m + "/loose/deeper/empty.eml passes",
    };
    // Sorted to match sorted_lines on the program's output.
    std::sort(want.begin(), want.end());
    return want;
  }
};

TEST_F(CheckE2E, StoredMailGetsOneExactLinePerMessage)
{
  make_tree();
  const process_result r = run_check({"-j", "2", mail_dir()});
  // Status 1 here comes with refusals and no deferrals.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sorted_lines(r.out), tree_lines());
  // The summary counts 9 messages: 5 passes (the cur message, mbox messages 1 and 3, the report
  // and the empty file) and 4 refusals, all counted under .exe.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("quelmar-check: 9 examined in [0-9.]+ s: 5 passed, 4 refused "
                                                 "\\(\\.exe 4\\), 0 deferred\n")))
      << r.err;
}

TEST_F(CheckE2E, JobsGiveTheSameVerdicts)
{
  make_tree();
  // Three more messages bring the nine of make_tree to twelve lines.
  for (int k = 0; k < 3; ++k) put(mail_dir() + "/more/" + std::to_string(k) + ".eml", fixture("nested.eml"));
  const process_result one = run_check({"-j", "1", mail_dir()});
  // The attached form "-j2" must behave like "-j 2".
  const process_result two = run_check({"-j2", mail_dir()});
  EXPECT_EQ(one.status, two.status);
  EXPECT_EQ(sorted_lines(one.out), sorted_lines(two.out));
  EXPECT_EQ(sorted_lines(one.out).size(), 12u);
}

TEST_F(CheckE2E, JsonLinesParseBack)
{
  // The name holds a double quote, a newline, the single byte 0xe9 and a backslash, so JSON
  // escaping and replacement of invalid UTF-8 are both exercised.
  const std::string odd = mail_dir() + "/odd \"name\"\n\xe9\\.eml";
  put(odd, fixture("invoice_exe.eml"));
  put(mail_dir() + "/box", mbox_of({fixture("plain.eml")}));
  // With ripmime failing, the loose message is deferred, and a deferral makes the status 2.
  install_ripmime_script("exit 3\n");
  const process_result r = run_check({"--json", odd, mail_dir() + "/box"});
  EXPECT_EQ(r.status, 2);
  const std::vector<std::string> lines = sorted_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  std::map<std::string, std::map<std::string, std::string>> by_path;
  for (const std::string& l : lines) {
    json_reader j{l};
    auto o = j.object();
    EXPECT_TRUE(j.ok) << l;
    // The seconds field must be written with exactly three decimal places.
    EXPECT_TRUE(std::regex_match(o["seconds"], std::regex("[0-9]+\\.[0-9]{3}"))) << l;
    by_path[o["path"]] = o;
  }
  // The byte that is no UTF-8 comes back as U+FFFD; the rest exactly.
  const std::string odd_back = mail_dir() + "/odd \"name\"\n\xef\xbf\xbd\\.eml";
  ASSERT_EQ(by_path.count(odd_back), 1u) << r.out;
  EXPECT_EQ(by_path[odd_back]["verdict"], "deferred");
  EXPECT_EQ(by_path[odd_back]["reason"], "ripmime error");
  EXPECT_EQ(by_path[odd_back]["record"], "null");
  EXPECT_EQ(by_path[odd_back]["message"], "null");
  // A message inside an mbox reports its position, where a loose file reports null.
  EXPECT_EQ(by_path[mail_dir() + "/box"]["message"], "1");

  // A refusal carries its record; -v adds the comparison lines.
  fs::remove(ripmime_path());
  // Linking back to the real ripmime lets the same message be refused instead of deferred.
  fs::create_symlink("/usr/bin/ripmime", ripmime_path());
  const process_result v = run_check({"--json", "-v", odd});
  EXPECT_EQ(v.status, 1);
  // The trailing newline is cut off because object() rejects anything after the closing brace.
  json_reader j{v.out.substr(0, v.out.size() - 1)};
  auto o = j.object();
  EXPECT_TRUE(j.ok) << v.out;
  EXPECT_EQ(o["verdict"], "refused");
  EXPECT_EQ(o["record"], "invoice.exe");
  EXPECT_EQ(o["reason"], "null");
  // The declared names come first, as the message's own: the refusing
  // one ends the comparisons.
  EXPECT_EQ(o["lines"], "[checking declared name invoice.exe against .exe|]");
}

TEST_F(CheckE2E, VerboseAddsTheComparisonLines)
{
  put(mail_dir() + "/a.eml", fixture("invoice_exe.eml"));
  const process_result r = run_check({"-v", mail_dir() + "/a.eml"});
  EXPECT_EQ(r.status, 1);
  const std::string first = mail_dir() + "/a.eml refused invoice.exe\n";
  // In plain output the verdict line comes first, then each comparison line indented by two
  // spaces.
  EXPECT_EQ(r.out.substr(0, first.size()), first);
  EXPECT_EQ(r.out.substr(first.size()), "  checking declared name invoice.exe against .exe\n");
}

TEST_F(CheckE2E, AnotherListIsTriedWithoutTheInstalledOne)
{
  put(mail_dir() + "/report.eml", fixture("report_pdf.eml"));
  put(mail_dir() + "/invoice.eml", fixture("invoice_exe.eml"));
  put(sandbox_root() + "/new-list", ".pdf\n");
  const process_result r = run_check({"-j", "1", "--list", sandbox_root() + "/new-list", mail_dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{mail_dir() + "/invoice.eml passes",
                                                           mail_dir() + "/report.eml refused q4-report.pdf"}));
  // Trying another list must leave the installed list exactly as SetUp wrote it.
  EXPECT_EQ(read_file(control_dir() + "/qlattach"), ".exe\n.scr\n.com\n");

  const process_result missing = run_check({"--list", sandbox_root() + "/no-such-list", mail_dir()});
  // An unreadable list gives status 2 without examining anything, so standard output stays empty.
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("cannot read list " + sandbox_root() + "/no-such-list: No such file or directory"),
            std::string::npos)
      << missing.err;
}

TEST_F(CheckE2E, StandardInputIsOneMessage)
{
  input in;
  in.bytes = fixture("invoice_exe.eml");
  in.how = delivery::pipe;
  const process_result r = run_check({"-"}, {}, in);
  EXPECT_EQ(r.status, 1);
  // A message read from standard input is reported under the path "-".
  EXPECT_EQ(r.out, "- refused invoice.exe\n");
}

// The refused name is the one the client saves, and counts under the ending
// it ends in: a declared name followed by a no-break space, or by dots and
// a tab, is no refusal "by structure".
TEST_F(CheckE2E, ANameSavedWithoutItsTrailingBlanksCountsUnderItsEnding)
{
  const std::string part = "From: a@example.net\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=p\n\n"
                           "--p\nContent-Type: text/plain\n\nhi\n--p\nContent-Type: application/octet-stream\n"
                           "Content-Disposition: attachment; filename=\"=?utf-8?q?";
  // The encoded-word filename ends in a no-break space; the expected record is lowercased and has
  // the space stripped.
  put(mail_dir() + "/a.eml", part + "Invoice.scr=C2=A0?=\"\n\nMZ\n--p--\n");
  put(mail_dir() + "/b.eml", part + "tool.com..=09?=\"\n\nMZ\n--p--\n");
  const process_result r = run_check({mail_dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{mail_dir() + "/a.eml refused invoice.scr",
                                                           mail_dir() + "/b.eml refused tool.com"}));
  // The summary counts each refusal under its real ending, .scr and .com, rather than under a
  // separate category.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("quelmar-check: 2 examined in [0-9.]+ s: 0 passed, 2 refused "
                                                 "\\(\\.scr 1, \\.com 1\\), 0 deferred\n")))
      << r.err;
}

// Root reads everything, so the walk runs as an unprivileged user.
TEST_F(CheckE2E, UnreadableEntriesAreReportedAndTheWalkGoesOn)
{
  // The test is skipped when an unprivileged user cannot reach the binary or the sandbox.
  if (std::string why = unprivileged_cannot_reach(check_path(), sandbox_root()); !why.empty()) GTEST_SKIP() << why;
  const std::string m = mail_dir();
  put(m + "/a.eml", fixture("plain.eml"));
  put(m + "/locked.eml", fixture("plain.eml"));
  put(m + "/closed/b.eml", fixture("plain.eml"));
  put(m + "/z.eml", fixture("invoice_exe.eml"));
  for (const std::string& p : {m, m + "/a.eml", m + "/locked.eml", m + "/closed", m + "/closed/b.eml", m + "/z.eml"})
    give_to_unprivileged(p);
  chmod((m + "/locked.eml").c_str(), 0);
  chmod((m + "/closed").c_str(), 0);
  process_spec spec;
  spec.unprivileged = true;
  const process_result r = run_check({"-j", "2", m, m + "/missing.eml"}, spec);
  // Read permission is restored right after the run so that the directory can be removed later.
  chmod((m + "/closed").c_str(), 0755);
  // Deferrals give status 2 even though z.eml is refused in the same run.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{
                                     m + "/a.eml passes",
                                     m + "/closed deferred cannot read: Permission denied",
                                     m + "/locked.eml deferred cannot read: Permission denied",
                                     m + "/missing.eml deferred cannot read: No such file or directory",
                                     m + "/z.eml refused invoice.exe",
                                 }));
}

// A message carrying a gzip-compressed tar, which bsdtar lists (zip, tar
// and ISO 9660 directories are read without a lister).
std::string tgz_message()
{
  // The archive is built from a two-byte invoice.exe inside the sandbox, so the name to be refused
  // is only visible after listing.
  const std::string dir = sandbox_root() + "/pack";
  fs::create_directories(dir);
  write_file(dir + "/invoice.exe", "MZ");
  const std::string made = sh("cd " + quote(dir) + " && /usr/bin/bsdtar -czf packed.tgz invoice.exe");
  return message_with_file("invoice.tgz", made.empty() ? read_file(dir + "/packed.tgz") : made);
}

TEST_F(CheckE2E, FailuresDeferWithTheScannersLine)
{
  struct {
    const char* name;
    std::string ripmime; // script body; empty: the real one
    bool remove_bsdtar;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
    std::string line;
  } cases[] = {
      {"ripmime fails", "exit 1\n", false, {}, fixture("invoice_exe.eml"), "deferred ripmime error"},
      {"ripmime killed", "kill -9 $$\n", false, {}, fixture("invoice_exe.eml"), "deferred ripmime error"},
      {"ripmime past the time limit",
       "exec sleep 5\n",
       false,
       {{"QUELMAR_UNPACK_TIMEOUT", "1"}},
       fixture("invoice_exe.eml"),
       "deferred ripmime error"},
      {"no lister", "", true, {}, tgz_message(), "deferred quelmar-expand error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset sandbox, so the work root and list that SetUp made are created
    // again.
    reset_sandbox();
    fs::create_directories(tmp_dir());
    chmod(tmp_dir().c_str(), 01777);
    write_attach_list(".exe\n");
    if (!c.ripmime.empty()) install_ripmime_script(c.ripmime);
    // Removing the lister makes the compressed tar impossible to expand.
    if (c.remove_bsdtar) fs::remove(expand_path());
    put(mail_dir() + "/a.eml", c.message);
    process_spec spec;
    spec.env = c.env;
    const process_result r = run_check({mail_dir() + "/a.eml"}, spec);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, mail_dir() + "/a.eml " + c.line + "\n");
    // Checked for each case, because TearDown only sees the state after the last one.
    EXPECT_TRUE(fs::is_empty(tmp_dir()));
  }
}

TEST_F(CheckE2E, StopRemovesThePrivateWorkRoot)
{
  for (int k = 0; k < 4; ++k) put(mail_dir() + "/" + std::to_string(k) + ".eml", fixture("plain.eml"));
  // Every examination stalls for three seconds, so the signal arrives while examinations are under
  // way.
  install_ripmime_script("exec sleep 3\n");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    process_spec spec;
    // prepare runs with the child's pid; a detached thread sends the signal 700 ms later.
    spec.prepare = [sig](pid_t pid) {
      std::thread([pid, sig] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        kill(pid, sig);
      }).detach();
    };
    const auto began = std::chrono::steady_clock::now();
    const process_result r = run_check({"-j", "2", mail_dir()}, spec);
    // Stopped at once, not after the examinations under way.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
    // The status follows the 128 plus signal number convention.
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(fs::is_empty(tmp_dir()));
  }
}

TEST_F(CheckE2E, UsageErrors)
{
  put(mail_dir() + "/a.eml", fixture("plain.eml"));
  const std::string a = mail_dir() + "/a.eml";
  struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no path", {}},
      {"options only", {"-v", "--json"}},
      {"unknown option", {"-x", a}},
      {"-j without a number", {"-j"}},
      {"-j 0", {"-j", "0", a}},
      {"-j above the most", {"-j", "65", a}},
      {"-j not a number", {"-j", "2x", a}},
      {"--list without a file", {"--list"}},
      {"standard input twice", {"-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const process_result r = run_check(c.args);
    // Every usage error exits 100, writes nothing to standard output and prints the usage line on
    // standard error.
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage: quelmar-check [-v] [--json] [--list FILE] [-j N] PATH...\n"), std::string::npos);
  }
  // After "--" the path is taken as an operand, and a single clean message gives status 0.
  const process_result after = run_check({"--", a});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, a + " passes\n");
}

} // namespace
