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
    m = "From: a@example.net\nSubject: Fwd " + std::to_string(d) +
        "\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"" +
        b + "\"\n\n--" + b + "\nContent-Type: text/plain\n\nsee below\n\n--" + b +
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
  std::vector<std::string> names;
  for (const auto& [name, content] : ripmime_files(message)) names.push_back(name);
  return names;
}

bool ends_with_ci(std::string name, const std::string& ending)
{
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
}

class ScannerDeclared : public scanner_fixture {
protected:
  void SetUp() override
  {
    scanner_fixture::SetUp();
    write_attach_list(list);
  }
};

struct refused_case {
  const char* what;
  std::string message;
  std::string shown; // the record's name field
};

void expect_refused_by_declared_name(const refused_case& c)
{
  SCOPED_TRACE(c.what);
  const std::string ending = c.shown.substr(c.shown.rfind('.'));
  for (const std::string& n : ripmime_names(c.message)) EXPECT_FALSE(ends_with_ci(n, ending)) << "ripmime left " << n;
  reset_sandbox();
  write_attach_list(list);
  const run_result r = run_scanner(basic_run(c.message));
  EXPECT_TRUE(refused_as(r, c.shown));
  EXPECT_TRUE(work_root_entries().empty());
}

TEST_F(ScannerDeclared, NamesRipmimeHidesAreRefused)
{
  const std::string long_name = std::string(140, 'Q') + ".exe";
  const refused_case cases[] = {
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
  for (const refused_case& c : cases) expect_refused_by_declared_name(c);
}

TEST_F(ScannerDeclared, ListingComparesEveryNameButDotAndDotDot)
{
  // ripmime unpacks these under their own names: the listing must see them.
  for (const auto& [name, shown] :
       {std::pair<std::string, std::string>{"..exe", "..exe"}, {"..Invoice.exe", "..invoice.exe"}}) {
    SCOPED_TRACE(name);
    const std::string message = message_with_attachment(name);
    const std::vector<std::string> unpacked = ripmime_names(message);
    EXPECT_NE(std::find(unpacked.begin(), unpacked.end(), name), unpacked.end());
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(message));
    EXPECT_TRUE(refused_as(r, shown));
    // The declared name is compared first and refuses; the walk's own
    // comparison of such an entry is WorkDir.MatchingRule's.
    const run_result traced = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
    EXPECT_NE(traced.err.find(line("checking declared name " + shown + " against .exe")), std::string::npos)
        << traced.err;
    EXPECT_EQ(traced.err.find("checking attachment"), std::string::npos) << traced.err;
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
      {"forbidden-looking text only in a preamble", "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=h\n\n"
                                                    "Content-Type: application/octet-stream; name=\"evil.exe\"\n\n" +
                                                        b + "Content-Type: text/plain\n\nhello\n--h--\n"},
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
    EXPECT_TRUE(queued_unchanged(r, c.message));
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
  for (const auto& [message, shown] :
       {std::pair<std::string, std::string>{nested, "mime-nesting-too-deep"}, {long_field, "mime-header-too-long"}}) {
    SCOPED_TRACE(shown);
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run("MIME-Version: 1.0\n" + message));
    EXPECT_TRUE(refused_as(r, shown));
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
    EXPECT_EQ(r.err, started_lines(started_work_dir(r.err),
                                   {"error reading msg file for declared names errno: " + std::to_string(c.error),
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
       [&](const std::string& n) {
         return with_part(octet + "this line is no field\nContent-Disposition: attachment; filename=\"" + n + "\"\n");
       }},
      {"an mbox From line before the message header",
       [&](const std::string& n) {
         return "From a@example.net Mon Dec 14 00:00:00 2026\n" +
                with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n");
       }},
      {"a blank inside a field name of the message header",
       [&](const std::string& n) {
         return "X Mailer: mailer\n" + with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n");
       }},
      {"a disposition without a type",
       [&](const std::string& n) { return with_part(octet + "Content-Disposition: filename=\"" + n + "\"\n"); }},
      {"a disposition type ended by a comma",
       [&](const std::string& n) {
         return with_part(octet + "Content-Disposition: attachment, filename=\"" + n + "\"\n");
       }},
      {"a boundary in RFC 2231 pieces",
       [&](const std::string& n) {
         return top +
                "Content-Type: multipart/mixed; boundary*0=\"p\"; boundary*1=\"q\"\n\n--pq\nContent-Type: "
                "text/plain\n\nhi\n\n"
                "--pq\n" +
                octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--pq--\n";
       }},
      {"message/news holding a message",
       [&](const std::string& n) {
         return with_part("Content-Type: message/news\n\n" + top +
                          "Content-Type: multipart/mixed; boundary=n\n\n--n\n" + octet +
                          "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--n--\n");
       }},
      {"lines ended by a lone CR",
       [&](const std::string& n) {
         return cr_lines(with_part(octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n"));
       }},
      {"a lone CR hiding the Content-Type in the Subject line",
       [&](const std::string& n) {
         return "From: a@example.net\nSubject: Rechnung\r" + mixed + "MIME-Version: 1.0\n\n" + text_part + "--p\n" +
                octet + "Content-Disposition: attachment; filename=\"" + n + "\"\n\n" + data + "--p--\n";
       }},
      {"Content-Name", [&](const std::string& n) { return with_part(octet + "Content-Name: " + n + "\n"); }},
      {"X-Sun-Data-Name", [&](const std::string& n) { return with_part(octet + "X-Sun-Data-Name: " + n + "\n"); }},
      {"an unquoted name with a comment before its ending",
       [&](const std::string& n) {
         const std::size_t dot = n.rfind('.');
         return with_part(octet + "Content-Disposition: attachment; filename=" + n.substr(0, dot) + " (1)" +
                          n.substr(dot) + "\n");
       }},
      {"a yEnc block in a message without Content-Type",
       [&](const std::string& n) {
         return top + "\nhere it is\n=ybegin line=128 size=4 name=" + n + "\n}}}}\n=yend size=4\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string refused = c.message(stem + ".exe");
    const std::string record =
        std::string(c.what).find("comment") != std::string::npos ? shown + " (1).exe" : shown + ".exe";
    for (const std::string& n : ripmime_names(refused)) EXPECT_FALSE(ends_with_ci(n, ".exe")) << "ripmime left " << n;
    reset_sandbox();
    write_attach_list(list);
    const run_result r = run_scanner(basic_run(refused));
    EXPECT_TRUE(refused_as(r, record));
    EXPECT_TRUE(work_root_entries().empty());

    const std::string harmless = c.message(stem + ".txt");
    reset_sandbox();
    write_attach_list(list);
    const run_result h = run_scanner(basic_run(harmless));
    EXPECT_TRUE(queued_unchanged(h, harmless));
  }
}

TEST_F(ScannerDeclared, ComparisonLinesAtLevelThree)
{
  const run_result r =
      run_scanner(basic_run(fixture("preferred_name.eml"), standard_envelope(), {{"QUELMAR_DEBUG", "3"}}));
  EXPECT_EQ(r.status, 31);
  for (const char* text :
       {"checking declared name invoice.txt against .exe\n", "checking declared name invoice.txt against .pif\n",
        "checking declared name invoice.exe against .exe\n"})
    EXPECT_NE(r.err.find(own_tag() + ": " + text), std::string::npos) << text;
  EXPECT_EQ(r.err.find("checking declared name invoice.exe against .scr"), std::string::npos);
}

// ASCII text as 16-bit or 32-bit code units in either byte order.
std::string wide(const std::string& ascii, int unit, bool big_endian)
{
  std::string out;
  for (char c : ascii) {
    std::string u(static_cast<std::size_t>(unit), '\0');
    u[big_endian ? u.size() - 1 : 0] = c;
    out += u;
  }
  return out;
}
std::string le16(const std::string& s) { return wide(s, 2, false); }
std::string be16(const std::string& s) { return wide(s, 2, true); }
std::string le32(const std::string& s) { return wide(s, 4, false); }

std::string b_word(const std::string& charset, const std::string& bytes)
{
  return "=?" + charset + "?B?" + test_mime::base64(bytes, 0) + "?=";
}

std::string percent(const std::string& bytes)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += hex[u >> 4];
    out += hex[u & 15];
  }
  return out;
}

// A multipart/mixed of a text part and parts with these headers (each
// followed by a short base64 body).
std::string with_parts(const std::vector<std::string>& part_headers)
{
  std::string m = "From: a@b.example\nTo: c@d.example\nSubject: parts\nMIME-Version: 1.0\n"
                  "Content-Type: multipart/mixed; boundary=\"XX\"\n\n--XX\nContent-Type: text/plain\n\nhello\n";
  for (const std::string& h : part_headers)
    m += "--XX\n" + h + "\nContent-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n";
  return m + "--XX--\n";
}

std::string one_part(const std::string& header) { return with_parts({header}); }

// One code unit a client cannot read shows as a replacement character; the
// units after it are read in step, as clients read them.
TEST_F(ScannerDeclared, InvalidCodeUnitKeepsTheRestInStep)
{
  const std::string lone_high = std::string("\x00\xD8", 2); // U+D800 alone, little-endian
  const std::string lone_low_be = std::string("\xDC\x00", 2);
  const std::string beyond = std::string("\x00\x00\x11\x00", 4); // U+110000, little-endian
  const refused_case cases[] = {
      {"encoded word, UTF-16LE, lone surrogate",
       one_part("Content-Type: application/octet-stream; name=\"" +
                b_word("UTF-16LE", lone_high + le16("Invoice.exe")) + "\""),
       "\xEF\xBF\xBDinvoice.exe"},
      {"RFC 2231 value, UTF-16BE, lone low surrogate",
       one_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=UTF-16BE''" +
                percent(lone_low_be + be16("Invoice.exe"))),
       "\xEF\xBF\xBDinvoice.exe"},
      {"encoded word, UTF-32LE, beyond U+10FFFF",
       one_part("Content-Type: application/octet-stream; name=\"" + b_word("UTF-32LE", beyond + le32("Invoice.exe")) +
                "\""),
       "\xEF\xBF\xBDinvoice.exe"},
  };
  for (const refused_case& c : cases) expect_refused_by_declared_name(c);
}

// Labels mail clients accept for UTF-16 that the C library does not know;
// read raw, the name keeps its NULs and its ending is lost.
TEST_F(ScannerDeclared, LabelsClientsKnowAndTheLibraryDoesNot)
{
  const refused_case cases[] = {
      {"unicodeFEFF",
       one_part("Content-Type: application/octet-stream; name=\"" + b_word("unicodeFEFF", le16("Invoice.exe")) + "\""),
       "invoice.exe"},
      {"unicodeFFFE",
       one_part("Content-Type: application/octet-stream; name=\"" + b_word("unicodeFFFE", be16("Invoice.exe")) + "\""),
       "invoice.exe"},
      {"iso-10646-ucs-2 in an RFC 2231 value",
       one_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=iso-10646-ucs-2''" +
                percent(le16("Invoice.exe"))),
       "invoice.exe"},
  };
  for (const refused_case& c : cases) expect_refused_by_declared_name(c);
}

// Each name is decoded on its own: the byte-order mark of one says nothing
// about the next, however the converters are kept.
TEST_F(ScannerDeclared, ByteOrderMarkOfOneNameDoesNotCarryOver)
{
  const std::string marked = "Content-Type: application/octet-stream; name=\"" +
                             b_word("UTF-16", std::string("\xFE\xFF", 2) + be16("notes.txt")) + "\"";
  auto unmarked = [](const std::string& name) {
    return "Content-Type: application/octet-stream; name=\"" + b_word("UTF-16", le16(name)) + "\"";
  };
  expect_refused_by_declared_name(
      {"marked big-endian name, then an unmarked one", with_parts({marked, unmarked("Invoice.exe")}), "invoice.exe"});
  // The harmless twin passes: the step read both names and refused neither.
  reset_sandbox();
  write_attach_list(list);
  const std::string twin = with_parts({marked, unmarked("Invoice.txt")});
  const run_result r = run_scanner(basic_run(twin));
  EXPECT_TRUE(queued_unchanged(r, twin));
}

// A name longer than the buffer of a run of encoded words is converted in
// pieces through one state: a character cut by a piece's end is read whole,
// and the units after it stay in step.
TEST_F(ScannerDeclared, LongNameConvertedInPieces)
{
  // The mark and 4094 units fill all but 2 bytes of the first piece, which
  // then ends inside the surrogate pair of U+1F600.
  const std::string pair = std::string("\xD8\x3D\xDE\x00", 4);
  const std::string bytes = std::string("\xFE\xFF", 2) + be16(std::string(4094, 'a')) + pair + be16("Invoice.exe");
  const std::string message =
      one_part("Content-Type: application/octet-stream; name=\"" + b_word("UTF-16", bytes) + "\"");
  const std::string shown = std::string(126, 'a') + "..." + std::string(111, 'a') + "\xF0\x9F\x98\x80invoice.exe";
  expect_refused_by_declared_name({"UTF-16, a surrogate pair across the first piece's end", message, shown});
}

// RFC 2045 allows only 7bit, 8bit and binary on a multipart, and clients
// (ripmime too) read its body as it stands whatever the header says.
TEST_F(ScannerDeclared, MultipartWithATransferEncodingIsReadAsItStands)
{
  const std::string inner = "Content-Type: application/octet-stream; name=\"" +
                            b_word("UTF-16LE", le16("Invoice.exe")) +
                            "\"\nContent-Transfer-Encoding: base64\n\nTVqQAAMAAAAEAAAA\n";
  auto message = [&](const std::string& encoding, const std::string& boundary) {
    return "From: a@b.example\nTo: c@d.example\nSubject: parts\nMIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"" +
           boundary + "\"\nContent-Transfer-Encoding: " + encoding + "\n\n--" + boundary +
           "\nContent-Type: text/plain\n\nhello\n--" + boundary + "\n" + inner + "--" + boundary + "--\n";
  };
  const refused_case cases[] = {
      {"quoted-printable, a boundary holding '='", message("quoted-printable", "----=_NextPart_000_0001"),
       "invoice.exe"},
      {"base64", message("base64", "b1"), "invoice.exe"},
  };
  for (const refused_case& c : cases) expect_refused_by_declared_name(c);
}

// ripmime takes a name from Content-Location with the blank after the
// colon; the record names the file without it.
TEST_F(ScannerDeclared, ContentLocationNameRecordedWithoutTheBlank)
{
  const std::string message = one_part("Content-Type: application/octet-stream\nContent-Location: Invoice.exe");
  const run_result r = run_scanner(basic_run(message));
  EXPECT_TRUE(refused_as(r, "invoice.exe"));
}

} // namespace

namespace {

// A message whose second part carries the attachment in the given header
// lines and body, after a text part.
std::string with_part(const std::string& headers, const std::string& body = "TVqQAAMAAAAEAAAA//8AALgAAAAA\n")
{
  return "From: a@example.net\nSubject: Rechnung\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"p\"\n\n"
         "--p\nContent-Type: text/plain\n\nsee attached\n\n--p\n" +
         headers + "\n" + body + "--p--\n";
}

class ScannerDeclaredSpellings : public ScannerDeclared {
protected:
  const std::string three = ".exe\n.scr\n.js\n";

  // ripmime alone leaves no name the list refuses; the scanner refuses
  // with the record; the twin spelled with .txt goes on byte for byte.
  void refused_with_twin(const std::string& refused, const std::string& shown, const std::string& twin)
  {
    for (const std::string& n : ripmime_names(refused))
      for (const char* ending : {".exe", ".scr", ".js"}) EXPECT_FALSE(ends_with_ci(n, ending)) << "ripmime left " << n;
    reset_sandbox();
    write_attach_list(three);
    run_result r = run_scanner(basic_run(refused));
    EXPECT_TRUE(refused_as(r, shown));
    EXPECT_TRUE(work_root_entries().empty());
    passes(twin);
  }

  void passes(const std::string& message)
  {
    reset_sandbox();
    write_attach_list(three);
    const run_result r = run_scanner(basic_run(message));
    EXPECT_TRUE(queued_unchanged(r, message));
    EXPECT_TRUE(work_root_entries().empty());
  }
};

// Past ripmime's cut at 128 bytes, only the declared-name step sees the ending.
const std::string stem = "Rechnung-" + std::string(130, 'x');
const std::string low_stem = "rechnung-" + std::string(130, 'x');
const std::string cd_line = "Content-Type: application/octet-stream\nContent-Disposition: attachment; ";

TEST_F(ScannerDeclaredSpellings, EachSpellingOfAClientsNameIsRefusedAndItsTwinPasses)
{
  struct Case {
    const char* what;
    std::string (*spelled)(const std::string& ending);
    std::string shown; // for .exe
  };
  // The record names the file as the client saves it: what clients strip
  // at the end is not in it, so that it ends in the ending.
  const Case cases[] = {
      {"a duplicate piece",
       [](const std::string& e) {
         return with_part(cd_line + "filename*0=\"" + stem + "\"; filename*1=\"." + e + "\"; filename*1=\".txt\"\n");
       },
       low_stem + ".exe"},
      {"a gap",
       [](const std::string& e) {
         return with_part(cd_line + "filename*0=\"" + stem + "." + e + "\"; filename*2=\".txt\"\n");
       },
       low_stem + ".exe"},
      {"name*= beside piece 0",
       [](const std::string& e) {
         return with_part(cd_line + "filename*=utf-8''" + stem + "." + e + "; filename*0=\"notes.txt\"\n");
       },
       low_stem + ".exe"},
      {"a leading zero",
       [](const std::string& e) {
         return with_part(cd_line + "filename*0=\"" + stem + "." + e + "\"; filename*01=\".txt\"\n");
       },
       low_stem + ".exe"},
      {"an encoded word in a piece without charset",
       [](const std::string& e) {
         return with_part(cd_line + "filename*0=\"=?utf-8?B?" + test_mime::base64(stem + "." + e, 0) + "?=\"\n");
       },
       low_stem + ".exe"},
      {"an encoded word after an empty charset",
       [](const std::string& e) {
         return with_part(cd_line + "filename*=''=?utf-8?B?" + test_mime::base64(stem + "." + e, 0) + "?=\n");
       },
       low_stem + ".exe"},
      {"an encoded word without charset",
       [](const std::string& e) { return with_part(cd_line + "filename=\"=?\?q?" + stem + "." + e + "?=\"\n"); },
       low_stem + ".exe"},
      {"an encoded word with a charset name of 70 bytes",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?" + std::string(70, 'c') + "?q?" + stem + "." + e + "?=\"\n");
       },
       low_stem + ".exe"},
      // An '=' in the second place of a group, where it used to cost the group.
      {"a stray = inside a B word",
       [](const std::string& e) {
         std::string b64 = test_mime::base64(stem + "." + e, 0);
         return with_part(cd_line + "filename=\"=?utf-8?B?" + b64.insert(b64.size() - 3, "=") + "?=\"\n");
       },
       low_stem + ".exe"},
      {"a tab at the end, quoted",
       [](const std::string& e) { return with_part(cd_line + "filename=\"" + stem + "." + e + "\t\"\n"); },
       low_stem + ".exe"},
      {"an escaped tab at the end",
       [](const std::string& e) { return with_part(cd_line + "filename*=utf-8''" + stem + "." + e + "%09\n"); },
       low_stem + ".exe"},
      {"U+00A0 at the end of a word",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "." + e + "=C2=A0?=\"\n");
       },
       low_stem + ".exe"},
      {"U+3000 at the end of a word",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "." + e + "=E3=80=80?=\"\n");
       },
       low_stem + ".exe"},
      {"U+001F at the end of a word",
       [](const std::string& e) { return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "." + e + "=1F?=\"\n"); },
       low_stem + ".exe"},
      {"CR LF at the end of a word",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "." + e + "=0D=0A?=\"\n");
       },
       low_stem + ".exe"},
      {"dots, U+00A0 and controls after the ending of dots",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "...." + e + ".=C2=A0=0D=0A?=\"\n");
       },
       low_stem + "....exe"},
      {"a NUL before a harmless ending",
       [](const std::string& e) { return with_part(cd_line + "filename*=utf-8''" + stem + "." + e + "%00.txt\n"); },
       low_stem + ".exe"},
      {"CR LF inside the ending",
       [](const std::string& e) {
         return with_part(cd_line + "filename=\"=?utf-8?q?" + stem + "." + e.substr(0, 2) + "=0D=0A" + e.substr(2) +
                          "?=\"\n");
       },
       low_stem + ".exe"},
      {"only a Content-Description",
       [](const std::string& e) {
         return with_part(
             "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\nContent-Description: " + stem +
             "." + e + "\n");
       },
       low_stem + ".exe"},
      {"a BinHex name",
       [](const std::string& e) {
         return with_part("Content-Type: application/mac-binhex40\n",
                          test_mime::binhex("Invoice." + e, std::string(200, 'z')));
       },
       "invoice.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    refused_with_twin(c.spelled("exe"), c.shown, c.spelled("txt"));
  }
}

// The name as declared, with what the client strips, is in the progress
// line before the record; the record keeps the saved name, also for a
// member of an archive.
TEST_F(ScannerDeclaredSpellings, TheNameAsGivenGoesToLevelOne)
{
  struct Case {
    const char* what;
    std::string message;
    std::string given;
    std::string saved;
  };
  const Case cases[] = {
      {"declared, U+3000 after the ending", with_part(cd_line + "filename=\"=?utf-8?q?Invoice.exe=E3=80=80?=\"\n"),
       "declared name invoice.exe\xe3\x80\x80", "invoice.exe"},
      {"declared, dots and a tab", with_part(cd_line + "filename=\"=?utf-8?q?x.scr..=09?=\"\n"),
       "declared name x.scr..?", "x.scr"},
      {"archive member with a trailing dot",
       message_with_file("a.zip", bsdtar_packed({"invoice.exe."}, "--format zip")), "archive member a.zip/invoice.exe.",
       "a.zip/invoice.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_sandbox();
    write_attach_list(three);
    const run_result r = run_scanner(level1_run(c.message));
    EXPECT_EQ(r.status, 31);
    EXPECT_NE(r.err.find(line(c.given + " compared as saved: " + c.saved)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(":ATTACH:"), std::string::npos) << r.err;
    reset_sandbox();
    write_attach_list(three);
    EXPECT_EQ(refused_name(run_scanner(basic_run(c.message)).err), c.saved);
  }
}

TEST_F(ScannerDeclaredSpellings, AStrayEqualsSignInAnEncodedBodyCostsNoGroup)
{
  // A forwarded message in base64 with an '=' in the second place of a
  // group near its start: read as lenient clients read it, every byte after
  // it still decodes, and the name inside with it.
  const auto message = [](const std::string& e) {
    const std::string inner = with_part("Content-Type: application/octet-stream; name=\"" + stem + "." + e + "\"\n");
    std::string b64 = test_mime::base64(inner);
    b64.insert(41, "=");
    return "From: a@example.net\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=f\n\n--f\n"
           "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" +
           b64 + "\n--f--\n";
  };
  refused_with_twin(message("exe"), low_stem + ".exe", message("txt"));
}

TEST_F(ScannerDeclaredSpellings, TheListTellsAtLevelOneWhatItIgnores)
{
  std::string long_list;
  for (int k = 0; k < 100; ++k) long_list += ".x" + std::to_string(k) + "\n";
  for (const auto& [content, text] :
       {std::pair<std::string, std::string>{"# executables\n.exe\n",
                                            "qlattach entry # is an ending: # starts no comment"},
        {long_list + ".exe\n", "qlattach holds more than 100 entries: the rest are ignored"}}) {
    SCOPED_TRACE(text);
    reset_sandbox();
    write_attach_list(content);
    const run_result r = run_scanner(level1_run(message_with_attachment("notes.txt")));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(line(text), 0), 0u) << r.err;
    reset_sandbox();
    write_attach_list(content);
    EXPECT_EQ(run_scanner(basic_run(message_with_attachment("notes.txt"))).err, "");
  }
}

TEST_F(ScannerDeclaredSpellings, PiecesNoReaderJoinsToAForbiddenNamePass)
{
  // Thunderbird keeps the first piece 1 (.txt), Python's compat32 joins
  // both in the order of their values (.exe.txt), its default policy skips
  // the second: no reader shows a name ending in .exe.
  passes(with_part("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*0=\"" + stem +
                   "\"; filename*1=\".txt\"; filename*1=\".exe\"\n"));
}

} // namespace
