// Declared names seen from outside: messages whose forbidden attachment name
// Debian's ripmime cuts, drops or prefers away, run through the sandbox
// scanner with the real ripmime. Each refused row first shows that ripmime
// alone leaves no name the list refuses, so the row fails without the step.
#include "tests/e2e/harness.h"
#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace harness;

namespace {

const std::string list = ".exe\n.scr\n.pif\n";

std::string fixture(const std::string& name)
{
  return read_file((fs::path(__FILE__).parent_path() / "fixtures" / "declared" / name).string());
}

// A message forwarded `depth` times: each level a multipart with a note and
// the level below as a message/rfc822 part in this transfer encoding.
std::string forwarded(int depth, const std::string& innermost, const std::string& encoding)
{
  std::string m = innermost;
  for (int d = 0; d < depth; ++d) {
    const std::string b = "fwd" + std::to_string(d);
    m = "From: a@example.net\nSubject: Fwd " + std::to_string(d) + "\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b +
        "\nContent-Type: text/plain\n\nsee below\n\n--" + b +
        "\nContent-Type: message/rfc822\nContent-Transfer-Encoding: " + encoding + "\n\n" +
        (encoding == "base64" ? test_mime::base64(m) + "\n" : m) + "\n--" + b + "--\n";
  }
  return m;
}

// The innermost message of a forward: a harmless Content-Type name, the
// forbidden one only in the Content-Disposition filename.
const std::string mismatched =
    "From: b@example.net\nSubject: invoice\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=in\n\n"
    "--in\nContent-Type: application/octet-stream; name=\"invoice.pdf\"\n"
    "Content-Disposition: attachment; filename=\"invoice.pdf.exe\"\nContent-Transfer-Encoding: base64\n\n"
    "TVqQAA==\n--in--\n";

// The names Debian's ripmime leaves for this message.
std::vector<std::string> ripmime_names(const std::string& message)
{
  const fs::path dir = fs::path(sandbox_root()) / "ripmime-alone";
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  write_file((dir / "msg").string(), message);
  sh("/usr/bin/ripmime --disable-qmail-bounce -i " + quote((dir / "msg").string()) + " -d " +
     quote((dir / "out").string()) + " >/dev/null 2>&1");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
  fs::remove_all(dir);
  return names;
}

bool ends_with_ci(std::string name, const std::string& ending)
{
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

// The name field of the one record in err, which must be the whole of err
// and carry the standard envelope; "<no record>" otherwise.
std::string recorded_name(const std::string& err)
{
  static const std::regex shape("^quelmar:\\[([0-9]+)\\]:ATTACH:[0-9]+\\.[0-9]{4}s:([^\\n]*):"
                                ":a@b\\.example:c@d\\.example\\n$");
  std::smatch m;
  if (!std::regex_match(err, m, shape) || "quelmar:[" + m[1].str() + "]" != own_tag()) return "<no record>";
  return m[2].str();
}

class ScannerDeclared : public scanner_fixture {
protected:
  void SetUp() override
  {
    scanner_fixture::SetUp();
    write_attach_list(list);
  }
};

TEST_F(ScannerDeclared, NamesRipmimeHidesAreRefused)
{
  struct Case {
    const char* what;
    std::string message;
    std::string shown; // the record's name field
  };
  const std::string long_name = std::string(140, 'Q') + ".exe";
  const Case cases[] = {
    {"name longer than 128 bytes", message_with_attachment(long_name), std::string(140, 'q') + ".exe"},
    {"Content-Disposition filename beside another Content-Type name", fixture("preferred_name.eml"), "invoice.exe"},
    {"RFC 2231 filename", fixture("rfc2231_filename.eml"), "invoice.exe"},
    {"question mark inside", fixture("question_mark.eml"), "report.pdf?.exe"},
    {"UTF-16 encoded word", fixture("utf16_word.eml"), "evil.exe"},
    {"quoted-pair", fixture("quoted_pair.eml"), "a\".exe"},
    {"RFC 2231 pieces beside a harmless name", fixture("rfc2231_pieces.eml"), "setup.exe"},
    {"folded encoded words ending in .SCR", fixture("folded_words.eml"), "holiday photos.scr"},
    {"no blanks in the Content-Type field", fixture("no_blanks.eml"), "evil.exe"},
    {"appledouble pair", fixture("appledouble.eml"), "evil.exe"},
    {"boundary of 130 bytes", fixture("long_boundary.eml"), "tool.exe"},
    {"base64 message/rfc822 nested 19 deep", forwarded(19, mismatched, "base64"), "invoice.pdf.exe"},
    {"forwarded 7bit, mismatched names", forwarded(2, mismatched, "7bit"), "invoice.pdf.exe"},
    {"forwarded base64, mismatched names", forwarded(2, mismatched, "base64"), "invoice.pdf.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ending = c.shown.substr(c.shown.rfind('.'));
    for (const std::string& n : ripmime_names(c.message)) EXPECT_FALSE(ends_with_ci(n, ending)) << "ripmime left " << n;
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(c.message));
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(recorded_name(r.err), c.shown);
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

TEST_F(ScannerDeclared, ListingComparesEveryNameButDotAndDotDot)
{
  // ripmime unpacks these under their own names: the listing must see them.
  for (const auto& [name, shown] : {std::pair<std::string, std::string>{"..exe", "..exe"}, {"..Invoice.exe", "..invoice.exe"}}) {
    SCOPED_TRACE(name);
    const std::string message = message_with_attachment(name);
    const std::vector<std::string> unpacked = ripmime_names(message);
    EXPECT_NE(std::find(unpacked.begin(), unpacked.end(), name), unpacked.end());
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(message));
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(recorded_name(r.err), shown);
    // Refused by the listing itself, before any declared name is read.
    const run_result traced = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
    EXPECT_NE(traced.err.find(line("checking attachment " + name + " against .exe")), std::string::npos);
    EXPECT_EQ(traced.err.find("checking declared name"), std::string::npos);
  }
  // An entry of "." would match "." and ".." themselves: they are passed over.
  reset_sandbox();
  write_attach_list(".\n");
  const run_result r = run_scanner(basic_run(message_with_attachment("notes.txt")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(ScannerDeclared, HarmlessMessagesPassUnchanged)
{
  const std::string b = "--h\n";
  struct Case {
    const char* what;
    std::string message;
  };
  const Case cases[] = {
    {"harmless names in both headers",
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=h\n\n" + b +
         "Content-Type: application/pdf; name=\"=?UTF-8?Q?Bericht_=C3=BCber.pdf?=\"\n"
         "Content-Disposition: attachment; filename*=UTF-8''Bericht%20%C3%BCber.pdf\n\nx\n--h--\n"},
    {"long harmless name", message_with_attachment(std::string(600, 'r') + ".exe.pdf")},
    {"forbidden-looking text only in a preamble",
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=h\n\n"
     "Content-Type: application/octet-stream; name=\"evil.exe\"\n\n" + b + "Content-Type: text/plain\n\nhello\n--h--\n"},
    {"other parameters ending in .exe",
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=h\n\n" + b +
         "Content-Type: text/plain; charset=\"x.exe\"; xname=\"a.exe\"; format=b.scr\n"
         "Content-Disposition: inline; creation-date=\"c.exe\"; filename=\"notes.txt\"\n\nx\n--h--\n"},
    {"a body line that looks like a header", "Subject: hi\n\nContent-Disposition: attachment; filename=\"x.exe\"\n"},
    {"forwarded 7bit, harmless inside", forwarded(3, message_with_attachment("notes.txt"), "7bit")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(c.message));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const standin_record q = load_record();
    EXPECT_TRUE(q.ran);
    EXPECT_EQ(q.msg, c.message);
  }
}

TEST_F(ScannerDeclared, StructureBeyondTheStepRefusesWithItsOwnRecord)
{
  std::string nested = "x\n";
  for (int d = 0; d < 130; ++d) {
    const std::string b = "n" + std::to_string(d);
    nested = "Content-Type: multipart/mixed; boundary=" + b + "\n\n--" + b + "\n" + nested + "--" + b + "--\n";
  }
  const std::string long_field = "Content-Type: multipart/mixed; boundary=h\n\n--h\nContent-Type: text/plain;\n" +
                                 std::string(40000, ' ') + "name=notes.txt\n\nx\n--h--\n";
  for (const auto& [message, shown] : {std::pair<std::string, std::string>{nested, "mime-nesting-too-deep"},
                                       {long_field, "mime-header-too-long"}}) {
    SCOPED_TRACE(shown);
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run("MIME-Version: 1.0\n" + message));
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(recorded_name(r.err), shown);
    EXPECT_FALSE(load_record().ran);
  }
}

TEST_F(ScannerDeclared, UnreadableSpoolDefers)
{
  // An unpacker that takes the spooled message away: the step cannot read
  // it back, and the run must defer rather than pass it unexamined.
  struct Case {
    const char* script;
    int error;
  };
  for (const Case& c : {Case{"rm -f \"$3\"", 2}, Case{"rm -f \"$3\" && mkdir \"$3\"", 21}}) {
    SCOPED_TRACE(c.script);
    install_ripmime_script(std::string(c.script) + "\nexit 0\n");
    const run_result r = run_scanner(level1_run(fixture("preferred_name.eml")));
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err), {"error reading msg file for declared names errno: " +
                                                                 std::to_string(c.error),
                                                             exit_line(71)}));
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());
  }
}

// Each way a lenient client reads a message that a strict reading misses,
// one row each: the name, past ripmime's cut at 128 bytes, only the
// declared-name step sees; spelled with a harmless ending, the same
// message goes on byte for byte.
TEST_F(ScannerDeclared, EachLenientReadingIsFollowed)
{
  const std::string stem = "Rechnung-" + std::string(130, 'x');
  const std::string shown = "rechnung-" + std::string(130, 'x');
  const std::string top = "From: a@example.net\nSubject: Rechnung\nMIME-Version: 1.0\n";
  const std::string mixed = "Content-Type: multipart/mixed; boundary=\"p\"\n";
  const std::string text_part = "--p\nContent-Type: text/plain\n\nsee attached\n\n";
  const std::string data = "TVqQAAMAAAAEAAAA//8AALgAAAAA\n";
  // A multipart message whose second part has these header lines.
  const auto with_part = [&](const std::string& headers) {
    return top + mixed + "\n" + text_part + "--p\n" + headers + "\n" + data + "--p--\n";
  };
  const auto cr_lines = [](std::string m) {
    for (char& c : m)
      if (c == '\n') c = '\r';
    return m;
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string& name)> message;
  };
  const std::string octet = "Content-Type: application/octet-stream\n";
  const Case cases[] = {
    {"a line that is no field inside a part header",
     [&](const std::string& n) { return with_part(octet + "this line is no field\nContent-Disposition: attachment; filename=\"" + n + "\"\n"); }},
    {"an mbox From line before the message header",
     [&](const std::string& n) {
       return "From a@example.net Mon Dec 14 00:00:00 2026\n" + with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n");
     }},
    {"a blank inside a field name of the message header",
     [&](const std::string& n) {
       return "X Mailer: mailer\n" + with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n");
     }},
    {"a disposition without a type",
     [&](const std::string& n) { return with_part(octet + "Content-Disposition: filename=\"" + n + "\"\n"); }},
    {"a disposition type ended by a comma",
     [&](const std::string& n) { return with_part(octet + "Content-Disposition: attachment, filename=\"" + n + "\"\n"); }},
    {"a boundary in RFC 2231 pieces",
     [&](const std::string& n) {
       return top + "Content-Type: multipart/mixed; boundary*0=\"p\"; boundary*1=\"q\"\n\n--pq\nContent-Type: text/plain\n\nhi\n\n"
              "--pq\n" + octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--pq--\n";
     }},
    {"message/news holding a message",
     [&](const std::string& n) {
       return with_part("Content-Type: message/news\n\n" + top + "Content-Type: multipart/mixed; boundary=n\n\n--n\n" + octet +
                        "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--n--\n");
     }},
    {"lines ended by a lone CR",
     [&](const std::string& n) { return cr_lines(with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n")); }},
    {"a lone CR hiding the Content-Type in the Subject line",
     [&](const std::string& n) {
       return "From: a@example.net\nSubject: Rechnung\r" + mixed + "MIME-Version: 1.0\n\n" + text_part + "--p\n" + octet +
              "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--p--\n";
     }},
    {"Content-Name", [&](const std::string& n) { return with_part(octet + "Content-Name: " + n + "\n"); }},
    {"X-Sun-Data-Name", [&](const std::string& n) { return with_part(octet + "X-Sun-Data-Name: " + n + "\n"); }},
    {"an unquoted name with a comment before its ending",
     [&](const std::string& n) {
       const std::size_t dot = n.rfind('.');
       return with_part(octet + "Content-Disposition: attachment; filename=" + n.substr(0, dot) + " (1)" + n.substr(dot) + "\n");
     }},
    {"a yEnc block in a message without Content-Type",
     [&](const std::string& n) { return top + "\nhere it is\n=ybegin line=128 size=4 name=" + n + "\n}}}}\n=yend size=4\n"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string refused = c.message(stem + ".exe");
    const std::string record = std::string(c.what).find("comment") != std::string::npos ? shown + " (1).exe" : shown + ".exe";
    for (const std::string& n : ripmime_names(refused)) EXPECT_FALSE(ends_with_ci(n, ".exe")) << "ripmime left " << n;
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(refused));
    EXPECT_EQ(r.status, 31);
    EXPECT_EQ(recorded_name(r.err), record);
    EXPECT_FALSE(load_record().ran);
    EXPECT_TRUE(work_root_entries().empty());

    const std::string harmless = c.message(stem + ".txt");
    reset_sandbox();
    write_attach_list(list);
    const run_result h = run_scanner(basic_run(harmless));
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, "");
    const standin_record q = load_record();
    EXPECT_TRUE(q.ran);
    EXPECT_EQ(q.msg, harmless);
  }
}

TEST_F(ScannerDeclared, ComparisonLinesAtLevelThree)
{
  const run_result r = run_scanner(basic_run(fixture("preferred_name.eml"), standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
  EXPECT_EQ(r.status, 31);
  for (const char* text : {"checking declared name invoice.txt against .exe\n", "checking declared name invoice.txt against .pif\n",
                           "checking declared name invoice.exe against .exe\n"})
    EXPECT_NE(r.err.find(own_tag() + ": " + text), std::string::npos) << text;
  EXPECT_EQ(r.err.find("checking declared name invoice.exe against .scr"), std::string::npos);
}

} // namespace
