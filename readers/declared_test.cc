/*
 * Tests the MIME reader's declared-name scan. A static mime_reader's name callback records each
 * name and judges it against an attachment list. scan() and scan_parts() reset the shared static
 * state, call begin, feed the message in steps until an outcome other than declared_none, then
 * call end. The builders part, multipart and forwarded put messages together. The cases cover
 * where names are found and how they are spelled, one name for each way clients build it, nesting
 * and size limits that refuse with a reason, the first match ending the scan, and the decoded leaf
 * bytes handed to a part sink.
 */
#include "readers/declared.h"

#include "exam/attach.h"
#include "exam/judge.h"
#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The reader and the judge as the source joins them: every name the
// reader reports is remembered, then judged against the list.
struct judged_scan {
  // Settings whose attachment list each scan rebuilds before any name is judged.
  settings s;
  // Reset to pass before each scan; scan reads attach_name from it when the outcome is
  // declared_match.
  verdict v;
  // Every name reported, in the order reported, including the one that matched.
  std::vector<std::string> seen;
};

// Name callback handed to reader.begin with a judged_scan as ctx. The name is recorded before it
// is judged, so a matching name also appears in seen. Returns 1 on a judged match and 0 otherwise;
// TheFirstMatchEndsTheScan expects a match to end the scan.
int remember_and_judge(void* ctx, const long_name& name)
{
  auto* j = static_cast<judged_scan*>(ctx);
  // Fixed buffer of long_name_shown_max bytes; seen copies it as a C string, so only bytes up to
  // its first NUL are kept.
  std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  j->seen.emplace_back(shown.data());
  // Judged with origin declared and the two trailing pointers null.
  return judge_name(j->s, {name_origin::declared, &name, nullptr, nullptr}, &j->v) ? 1 : 0;
}

struct scan_result {
  // The declared_ code returned by feed or end.
  int outcome;
  std::vector<std::string> names;
  std::string record; // the record name when the outcome is not none
};

// The message fed in pieces of `step` bytes (0: whole) against `list`.
scan_result scan(const std::string& message, std::size_t step = 0, const std::string& list = ".exe")
{
  // Static, so one reader and one judged_scan serve every call; the resets below and begin must
  // clear whatever the previous scan left, and scan cannot be nested.
  static mime_reader reader;
  static judged_scan j;
  // The list is rebuilt each call from one line. The default .exe lets .exe names match; the tests
  // pass .none so that no name matches and every name is reported.
  attach_list_clear(&j.s.list);
  attach_list_add_line(&j.s.list, list.data(), list.size());
  j.seen.clear();
  verdict_pass(&j.v);
  // Starts the reader with the callback and its context and no part sink; scan_parts passes one.
  reader.begin({&j, remember_and_judge});
  int outcome = declared_none;
  // A step of 0 means one feed: a step one larger than the message makes the loop run once, e.g. a
  // 40-byte message is fed as one 40-byte piece. An empty message is never fed and goes straight
  // to end.
  if (step == 0) step = message.size() + 1;
  // Feeding stops at the first outcome other than declared_none, so bytes after a match or a
  // refusal never reach the reader.
  for (std::size_t i = 0; i < message.size() && outcome == declared_none; i += step)
    outcome = reader.feed(message.data() + i, std::min(step, message.size() - i));
  // end is called only when every piece was fed without an outcome, so it gives the final outcome
  // at the end of input.
  if (outcome == declared_none) outcome = reader.end();
  // record holds the matched attachment name on a match, the reader's reason (declared_too_deep or
  // declared_too_long in the tests) on declared_beyond, and is empty otherwise.
  const std::string record = outcome == declared_match    ? j.v.attach_name.data()
                             : outcome == declared_beyond ? reader.why()
                                                          : "";
  return {outcome, j.seen, record};
}

// One body part: a delimiter line for boundary, the headers with their own newlines, the blank
// line that ends them, and the body. It has no closing delimiter; multipart adds that.
std::string part(const std::string& boundary, const std::string& headers, const std::string& body = "x\n")
{
  return "--" + boundary + "\n" + headers + "\n" + body;
}

// A whole multipart message: the Content-Type header with the boundary quoted, a blank line, a
// preamble line, the parts, the closing delimiter and an epilogue line. Every built message
// therefore also has text outside its parts that must not be read as parts.
std::string multipart(const std::string& boundary, const std::string& parts, const std::string& type = "mixed")
{
  return "Content-Type: multipart/" + type + "; boundary=\"" + boundary + "\"\n\npreamble\n" + parts + "--" + boundary +
         "--\nepilogue\n";
}

// A message forwarded `depth` times, each level a multipart holding the
// level below as a message/rfc822 part in the given transfer encoding.
std::string forwarded(int depth, const std::string& innermost, const std::string& encoding)
{
  // Starts from the innermost message and wraps it depth times; the last wrap, "level depth-1", is
  // outermost.
  std::string m = innermost;
  for (int d = 0; d < depth; ++d) {
    // A distinct boundary for each level, b0, b1 and so on, so that no inner delimiter closes an
    // outer part.
    const std::string b = "b" + std::to_string(d);
    // The level below becomes its part's body, encoded. Base64 gets a final newline so the
    // delimiter starts its own line. Quoted-printable output is used as it is. Any other encoding
    // name, such as 7bit, leaves the message unencoded.
    const std::string body = encoding == "base64"             ? test_mime::base64(m) + "\n"
                             : encoding == "quoted-printable" ? test_mime::quoted_printable(m)
                                                              : m;
    // Each level holds a text/plain part first and the forwarded message second, so the reader
    // must pass a sibling part to reach the nested one.
    m = "Subject: level " + std::to_string(d) + "\n" +
        multipart(b, part(b, "Content-Type: text/plain\n") +
                         part(b, "Content-Type: message/rfc822\nContent-Transfer-Encoding: " + encoding + "\n", body));
  }
  return m;
}

// Scanned against .none, so each message runs to its end and every name found is listed in order.
// Expected names are in lower case, e.g. Invoice.exe is expected as invoice.exe.
TEST(Declared, NamesFromEveryPlaceAndSpelling)
{
  // A boundary in mixed case.
  const std::string b = "XyZ";
  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> names;
  };
  // An empty list means the message has no name the reader takes, e.g. a header-like line in a
  // body, a preamble or an epilogue.
  const Case cases[] = {
      {"both headers, both read",
       multipart(b, part(b, "Content-Type: text/plain; name=\"Invoice.txt\"\nContent-Disposition: attachment; "
                            "filename=\"Invoice.exe\"\n")),
       {"invoice.txt", "invoice.exe"}},
      {"token value without blanks", "Content-Type:application/octet-stream;name=evil.exe\n\nbody\n", {"evil.exe"}},
      {"header names in any case, blanks before the colon", "CONTENT-type : a/b; NAME=x.exe\n\n", {"x.exe"}},
      {"quoted-pair", multipart(b, part(b, "Content-Disposition: attachment; filename=\"a\\\".exe\"\n")), {"a\".exe"}},
      {"RFC 2231 one piece",
       multipart(b, part(b, "Content-Disposition: attachment; filename*=UTF-8''Invoice%2Eexe\n")),
       {"invoice.exe"}},
      {"RFC 2231 pieces out of order, mixed",
       multipart(
           b,
           part(b,
                "Content-Disposition: attachment;\n filename*1=ex; filename*0*=UTF-8''Setup%2E;\n filename*2=\"e\"\n")),
       {"setup.exe"}},
      {"RFC 2231 in Latin-1",
       multipart(b, part(b, "Content-Type: a/b; name*=iso-8859-1'fr'r%E9sum%E9.exe\n")),
       {"r\xC3\xA9sum\xC3\xA9.exe"}},
      {"encoded words in quotes, folded",
       multipart(
           b,
           part(b, "Content-Disposition: attachment; filename=\"=?UTF-8?B?c2NyZWVu?=\n =?UTF-8?Q?saver=2ESCR?=\"\n")),
       {"screensaver.scr"}},
      {"comments and other parameters",
       "Content-Type: a/b (c; name=no.exe); charset=x.exe; xname=y.exe; name=z.exe\n\n",
       {"z.exe"}},
      {"uuencode in a text body", "Subject: x\n\ntext\nbegin 644 tool.exe\nM86)C\n`\nend\n", {"tool.exe"}},
      {"uuencode in a 7bit part",
       multipart(b, part(b, "Content-Type: text/plain\n", "begin 0755 a b.exe\nend\n")),
       {"a b.exe"}},
      {"a header-like line in a body is text", "Subject: x\n\nContent-Type: a/b; name=fake.exe\n", {}},
      {"preamble and epilogue hold no parts",
       "Content-Type: multipart/mixed; boundary=q\n\nContent-Type: a/b; name=pre.exe\n--q\nContent-Type: a/b; "
       "name=in.txt\n\n--q--\nContent-Type: a/b; name=post.exe\n",
       {"in.txt"}},
      {"digest parts are messages",
       multipart(b, part(b, "", "Content-Type: a/b; name=inner.exe\n\nx\n"), "digest"),
       {"inner.exe"}},
      {"uuencode in base64 text",
       multipart(b, part(b, "Content-Transfer-Encoding: base64\n", test_mime::base64("hi\nbegin 644 x.exe\n") + "\n")),
       {"x.exe"}},
      {"uuencode in quoted-printable text",
       multipart(b, part(b, "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n",
                         "begin 644 y=2Eexe\n")),
       {"y.exe"}},
      {"a base64 binary body is not read",
       multipart(b, part(b, "Content-Type: application/pdf\nContent-Transfer-Encoding: base64\n",
                         test_mime::base64("begin 644 x.exe\n"))),
       {}},
      {"not MIME at all", "just a line\nand another\n", {}},
      {"a header goes on past a line that is no field",
       "From a@b Mon Dec 14 00:00:00 2026\nX y: z\nContent-Type: a/b; name=late.exe\n\n",
       {"late.exe"}},
      {"a delimiter after a stray header line opens the first part",
       "Content-Type: multipart/mixed; boundary=q\nno field\n--q\nContent-Type: a/b; name=in.exe\n\nx\n--q--\n",
       {"in.exe"}},
      {"a stray header line starts a text body too", "Subject: x\nno field here\nbegin 644 t.exe\nend\n", {"t.exe"}},
      {"CRLF lines, split anywhere", multipart(b, part(b, "Content-Type: a/b;\r\n name=crlf.exe\r\n")), {"crlf.exe"}},
      {"a CR alone ends a line",
       "Subject: x\rContent-Type: multipart/mixed; boundary=q\r\r--q\rContent-Type: a/b; name=c.exe\r\r--q--\r",
       {"c.exe"}},
      {"a field without its type", "Content-Disposition: filename=\"n.exe\"\n\n", {"n.exe"}},
      {"a type ended by a comma", "Content-Disposition: attachment,filename=m.exe\n\n", {"m.exe"}},
      {"an unquoted value with a comment, both readings",
       "Content-Type: a/b; name=inv (1).exe\n\n",
       {"inv", "inv (1).exe"}},
      {"a boundary with a charset",
       "Content-Type: multipart/mixed; boundary*=''q%2Dr\n\n--q-r\nContent-Type: a/b; name=p.exe\n\n--q-r--\n",
       {"p.exe"}},
      {"a plain boundary wins over pieces",
       "Content-Type: multipart/mixed; boundary*0=z; boundary=q\n\n--z\nContent-Type: a/b; "
       "name=no.exe\n\n--q\nContent-Type: a/b; name=yes.exe\n\n--q--\n",
       {"yes.exe"}},
      {"message/news holds a message",
       multipart(b, part(b, "Content-Type: message/news\n", "Content-Type: a/b; name=news.exe\n\n")),
       {"news.exe"}},
      {"message/delivery-status holds none",
       multipart(b, part(b, "Content-Type: message/delivery-status\n", "Content-Type: a/b; name=dsn.exe\n\n")),
       {}},
      {"Content-Name and X-Sun-Data-Name",
       multipart(b, part(b, "Content-Name: =?UTF-8?Q?a=2Eexe?=\nX-Sun-Data-Name:  b.exe \n")),
       {"a.exe", "b.exe"}},
      {"yEnc name to the line's end, without its blanks at the end",
       "Subject: x\n\n=ybegin line=128 size=3 name=y z.exe \n",
       {"y z.exe"}},
      {"yEnc without name", "Subject: x\n\n=ybegin line=128 size=3\n=ybegin name=\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each message is fed whole, byte by byte and in 7-byte pieces, so headers, encoded words and
    // delimiters are also split across feed calls; the names must not change with the splits.
    for (std::size_t step : {0, 1, 7}) {
      const scan_result r = scan(c.message, step, ".none");
      // With .none nothing matches, so every scan must end in declared_none.
      EXPECT_EQ(r.outcome, declared_none);
      EXPECT_EQ(r.names, c.names) << "step " << step;
    }
  }
}

// Where clients join RFC 2231 pieces differently, the reader reports every candidate. For example,
// a duplicated piece 1 gives invoice.exe from the first value and invoice.exe.txt from every piece
// joined.
TEST(Declared, RfcPiecesGiveEveryNameAReaderBuildsFromThem)
{
  // Thunderbird keeps the first of a duplicated number, stops at a gap or a
  // leading zero and prefers name*=; Python's compat32 joins every piece,
  // a duplicate's pieces in the order of their values; its default policy
  // skips plain pieces out of step but takes encoded ones.
  const std::string word = "=?utf-8?B?" + test_mime::base64("invoice.exe", 0) + "?=";
  struct Case {
    const char* what;
    std::string parameters;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"in order", "filename*0=\"invoice\"; filename*1=\".exe\"", {"invoice.exe"}},
      {"a duplicate piece",
       "filename*0=\"invoice\"; filename*1=\".exe\"; filename*1=\".txt\"",
       {"invoice.exe", "invoice.exe.txt"}},
      {"a duplicate the other way round",
       "filename*0=\"invoice\"; filename*1=\".txt\"; filename*1=\".exe\"",
       {"invoice.txt", "invoice.exe.txt"}},
      {"an encoded duplicate",
       "filename*0=\"invoice\"; filename*1=\".txt\"; filename*1*=.exe",
       {"invoice.txt", "invoice.exe.txt", "invoice.txt.exe"}},
      {"a gap", "filename*0=\"invoice.exe\"; filename*2=\".txt\"", {"invoice.exe", "invoice.exe.txt"}},
      {"name*= beside piece 0", "filename*=utf-8''invoice.exe; filename*0=\"notes.txt\"", {"invoice.exe"}},
      {"piece 0 before name*=", "filename*0=\"notes.txt\"; filename*=utf-8''invoice.exe", {"invoice.exe", "notes.txt"}},
      {"a leading zero", "filename*0=\"invoice.exe\"; filename*01=\".txt\"", {"invoice.exe", "invoice.exe.txt"}},
      {"only a padded piece 0", "filename*00=\"invoice.exe\"", {"invoice.exe"}},
      {"an encoded word in a piece without charset", "filename*0=\"" + word + "\"", {"invoice.exe"}},
      {"an encoded word after an empty charset", "filename*=''" + word, {"invoice.exe"}},
      {"an encoded word split over pieces",
       "filename*0=\"" + word.substr(0, 12) + "\"; filename*1=\"" + word.substr(12) + "\"",
       {"invoice.exe"}},
      {"with a charset, an encoded word is text", "filename*=utf-8''" + word, {"=?utf-8?b?aw52b2ljzs5legu=?="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case puts its parameters in a Content-Disposition header after a plain Content-Type,
    // and the message is fed whole.
    const scan_result r =
        scan("Content-Type: a/b\nContent-Disposition: attachment; " + c.parameters + "\n\nx\n", 0, ".none");
    EXPECT_EQ(r.outcome, declared_none);
    EXPECT_EQ(r.names, c.names);
  }
  // More pieces of one name than are followed: refused, never cut.
  std::string many;
  // k runs from 0 through declared_pieces_max, one piece more than the limit. All pieces share
  // number 1, so duplicates count toward the limit.
  for (std::size_t k = 0; k <= declared_pieces_max; ++k) many += "; name*1=x";
  EXPECT_EQ(scan("Content-Type: a/b" + many + "\n\n").record, declared_too_long);
}

// Scanned against the default .exe list. A case matches when some client's saved form of the name
// ends in .exe, and record is that saved form.
TEST(Declared, NamesAreComparedAsClientsSaveThem)
{
  // Python strips white space and controls from the end of a name;
  // Thunderbird ends a name at a NUL and drops CR and LF inside it.
  struct Case {
    const char* what;
    std::string parameter;
    std::string record; // "" when nothing matches; else as the client saves it
  };
  // E.g. a NUL after invoice.exe saves the name as invoice.exe, a match. The harmless cases end in
  // .txt or a letter under every reading, so none of them matches.
  const Case cases[] = {
      {"a tab in quotes", "filename=\"invoice.exe\t\"", "invoice.exe"},
      {"a tab escaped", "filename*=utf-8''invoice.exe%09", "invoice.exe"},
      {"no-break space", "filename=\"=?utf-8?q?invoice.exe=C2=A0?=\"", "invoice.exe"},
      {"ideographic space", "filename=\"=?utf-8?q?invoice.exe=E3=80=80?=\"", "invoice.exe"},
      {"unit separator", "filename=\"=?utf-8?q?invoice.exe=1F?=\"", "invoice.exe"},
      {"CR LF inside a word", "filename=\"=?utf-8?q?invoice.exe=0D=0A?=\"", "invoice.exe"},
      {"dots, then controls", "filename=\"=?utf-8?q?....exe=0D=0A?=\"", "....exe"},
      {"a NUL before a harmless ending", "filename*=utf-8''invoice.exe%00.txt", "invoice.exe"},
      {"CR LF splitting the ending", "filename=\"=?utf-8?q?invoice.ex=0D=0Ae?=\"", "invoice.exe"},
      {"a NUL, then CR LF", "filename=\"=?utf-8?q?invoice.ex=0D=0Ae=00.txt?=\"", "invoice.exe"},
      {"harmless: a tab after .txt", "filename=\"invoice.txt\t\"", ""},
      {"a NUL before .exe, which Python keeps", "filename*=utf-8''invoice.txt%00.exe", "invoice.txt?.exe"},
      {"harmless: CR LF inside .txt", "filename=\"=?utf-8?q?invoice.tx=0D=0At?=\"", ""},
      {"harmless: a letter after the space", "filename=\"=?utf-8?q?invoice.exe=C2=A0x?=\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fed whole and in 5-byte pieces.
    for (std::size_t step : {0, 5}) {
      const scan_result r =
          scan("Content-Type: a/b\nContent-Disposition: attachment; " + c.parameter + "\n\nx\n", step);
      // An empty expected record means the scan must end in declared_none; any other means a match
      // whose attach_name equals it.
      EXPECT_EQ(r.outcome, c.record.empty() ? declared_none : declared_match);
      EXPECT_EQ(r.record, c.record);
    }
  }
}

// Each case shows a later source taken only when the earlier ones gave no name. A description
// after name=notes.txt is not reported, but one after an empty name is.
TEST(Declared, OutlooksLaterSourcesOfAName)
{
  // Outlook's order: filename, name, the BinHex name, the uuencode name,
  // and only then Content-Description.
  const std::string b = "q";
  // A BinHex block naming Invoice.exe whose data is 300 z bytes and two more bytes. The case cut
  // short keeps only its first colon, five characters and a closing colon, so its name is not
  // read.
  const std::string binhex = test_mime::binhex("Invoice.exe", std::string(300, 'z') + "\x90\x90");
  struct Case {
    const char* what;
    std::string headers;
    std::string body;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"description alone",
       "Content-Type: application/octet-stream\nContent-Description: Invoice.exe\n",
       "x\n",
       {"invoice.exe"}},
      {"description encoded",
       "Content-Description: =?utf-8?q?Invoice=2Eexe?=\nContent-Type: a/b\n",
       "x\n",
       {"invoice.exe"}},
      {"description after a name",
       "Content-Type: a/b; name=notes.txt\nContent-Description: invoice.exe\n",
       "x\n",
       {"notes.txt"}},
      {"description after a uuencode name",
       "Content-Type: text/plain\nContent-Description: invoice.exe\n",
       "begin 644 notes.txt\nend\n",
       {"notes.txt"}},
      {"description of a part with an empty name",
       "Content-Type: a/b; name=\"\"\nContent-Description: invoice.exe\n",
       "x\n",
       {"invoice.exe"}},
      {"description of a base64 text part",
       "Content-Type: text/plain\nContent-Transfer-Encoding: base64\nContent-Description: invoice.exe\n",
       test_mime::base64("hello\n") + "\n",
       {"invoice.exe"}},
      {"BinHex name", "Content-Type: application/mac-binhex40\n", binhex, {"invoice.exe"}},
      {"BinHex name before a description",
       "Content-Type: application/mac-binhex40\nContent-Description: notes.txt\n",
       binhex,
       {"invoice.exe"}},
      {"BinHex in base64",
       "Content-Type: application/mac-binhex40\nContent-Transfer-Encoding: base64\n",
       test_mime::base64(binhex) + "\n",
       {"invoice.exe"}},
      {"BinHex in a text body",
       "Content-Type: text/plain\nContent-Description: notes.txt\n",
       "Hello,\n\n" + binhex,
       {"invoice.exe"}},
      {"BinHex in a base64 text body, a uuencode name after it",
       "Content-Transfer-Encoding: base64\n",
       test_mime::base64("Hello,\n" + binhex + "\nbegin 644 second.txt\nend\n") + "\n",
       {"invoice.exe", "second.txt"}},
      {"BinHex cut short",
       "Content-Type: application/mac-binhex40\nContent-Description: notes.txt\n",
       binhex.substr(0, binhex.find(':') + 6) + ":\n",
       {"notes.txt"}},
      {"a description of a multipart names nothing",
       "Content-Type: multipart/mixed; boundary=in\nContent-Description: x.exe\n",
       "--in\nContent-Type: text/plain\n\nhi\n--in--\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fed whole, byte by byte and in 9-byte pieces; the case's part is followed by a text part.
    for (std::size_t step : {0, 1, 9}) {
      const scan_result r =
          scan(multipart(b, part(b, c.headers, c.body) + part(b, "Content-Type: text/plain\n")), step, ".none");
      EXPECT_EQ(r.names, c.names) << "step " << step;
    }
  }
}

// The innermost deep.exe must be found and matched at every depth and in every transfer encoding,
// each level decoded in turn.
TEST(Declared, NestedContainersAreFollowedThroughEveryEncoding)
{
  const std::string inner = "Content-Type: application/x; name=deep.exe\n\nx\n";
  for (const char* encoding : {"7bit", "base64", "quoted-printable"}) {
    SCOPED_TRACE(encoding);
    // Each encoded level grows the message by a third: 50 of them would not
    // fit in memory, so the encoded runs stop at the 19.
    for (int depth : {1, 19, 50}) {
      if (depth > 19 && std::string(encoding) != "7bit") continue;
      // Fed in 4096-byte pieces, so delimiters and encoded lines fall across feed calls.
      const scan_result r = scan(forwarded(depth, inner, encoding), 4096);
      EXPECT_EQ(r.outcome, declared_match) << depth;
      EXPECT_EQ(r.record, "deep.exe");
    }
  }
}

// Each message passes one limit by one and must end the scan with a reason rather than a name.
TEST(Declared, StructureBeyondTheLimitsRefuses)
{
  std::string deep = "x\n";
  // d runs from 0 through declared_frames_max, nesting declared_frames_max + 1 multiparts. Each
  // delimiter line is followed directly by the message below, so that message's Content-Type
  // becomes the part's own header.
  for (std::size_t d = 0; d <= declared_frames_max; ++d) {
    const std::string b = "b" + std::to_string(d);
    deep = multipart(b, "--" + b + "\n" + deep);
  }
  // The static reader and judged_scan are reset on each call, so both scans of the same message
  // behave alike.
  EXPECT_EQ(scan(deep).outcome, declared_beyond);
  EXPECT_EQ(scan(deep).record, declared_too_deep);

  // Quoted-printable layers, which do not grow the message as base64 would.
  std::string layered = "x\n";
  // declared_layers_max + 1 message/rfc822 header blocks, each prepended directly to the next with
  // no multipart around them.
  for (std::size_t d = 0; d <= declared_layers_max; ++d)
    layered = "Content-Type: message/rfc822\nContent-Transfer-Encoding: quoted-printable\n\n" + layered;
  EXPECT_EQ(scan(layered).record, declared_too_deep);

  // The quoted value alone is declared_field_max + 4 bytes. The .txt ending shows that the refusal
  // does not depend on a match.
  const std::string huge_field = "Content-Type: a/b; name=\"" + std::string(declared_field_max, 'a') + ".txt\"\n\n";
  EXPECT_EQ(scan(huge_field).record, declared_too_long);
  // The same field limit applies to a Content-Description line.
  EXPECT_EQ(scan("Content-Description: " + std::string(declared_field_max, 'd') + ".txt\n\n").record,
            declared_too_long);
  // A lone piece numbered 600 also gives declared_too_long, though it is the only piece.
  EXPECT_EQ(scan("Content-Type: a/b; name*600=x\n\n").record, declared_too_long);
}

TEST(Declared, LongLinesNamesAndBoundaries)
{
  // A name longer than every buffer but the field: its ending is compared.
  const std::string long_name(5000, 'n');
  // A folded header whose quoted name is 5004 bytes; the .EXE ending matches the .exe list.
  scan_result r = scan("Content-Type: a/b;\n name=\"" + long_name + ".EXE\"\n\n");
  EXPECT_EQ(r.outcome, declared_match);
  // The record is cut to attach_name_max bytes and keeps the name's end: its last 8 bytes are
  // nnnn.exe, in lower case.
  EXPECT_EQ(r.record.size(), attach_name_max);
  EXPECT_EQ(r.record.substr(r.record.size() - 8), "nnnn.exe");

  // A boundary as long as a line allows, and one whose line runs on in blanks.
  for (const std::string& boundary : {std::string(125, 'B'), std::string(declared_boundary_max, 'C')}) {
    // The opening delimiter runs on in 3 * declared_line_max blanks before its newline, past the
    // line buffer, yet it must still open the part.
    const std::string padded = "--" + boundary + std::string(3 * declared_line_max, ' ') + "\n";
    const std::string m = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n" + padded +
                          "Content-Type: a/b; name=hidden.exe\n\nx\n--" + boundary + "--\n";
    // Fed in 1000-byte pieces.
    r = scan(m, 1000);
    EXPECT_EQ(r.record, "hidden.exe") << boundary.size();
  }

  // A body line longer than the buffer that starts like a boundary is data.
  const std::string m = "Content-Type: multipart/mixed; boundary=q\n\n--q\n\n--q" +
                        std::string(3 * declared_line_max, 'x') + "\n--q\nContent-Type: a/b; name=after.exe\n\n--q--\n";
  r = scan(m);
  EXPECT_EQ(r.record, "after.exe");

  // A uuencode name longer than the line buffer.
  r = scan("\nbegin 644 " + std::string(3 * declared_line_max, 'u') + ".exe\n");
  EXPECT_EQ(r.outcome, declared_match);
}

TEST(Declared, TheFirstMatchEndsTheScan)
{
  const std::string b = "q";
  // Both parts end in .exe. The first match stops feeding, so two.exe is never reported.
  const scan_result r =
      scan(multipart(b, part(b, "Content-Type: a/b; name=one.exe\n") + part(b, "Content-Type: a/b; name=two.exe\n")));
  EXPECT_EQ(r.outcome, declared_match);
  EXPECT_EQ(r.names, std::vector<std::string>{"one.exe"});
  EXPECT_EQ(r.record, "one.exe");
}

// The part sink as the source uses it: every leaf part's decoded bytes,
// each part whole, and a limit after which a part is declined.
struct parts_seen {
  // One string for each started part, in the order they started.
  std::vector<std::string> parts;
  // True between part_start and part_finish; used to check that parts never nest.
  bool open;
  std::size_t want; // bytes taken of a part before declining it
};

// Opens a new empty entry; a part that starts while another is open fails the test.
void part_start(void* ctx)
{
  auto* p = static_cast<parts_seen*>(ctx);
  EXPECT_FALSE(p->open) << "a part started inside another";
  p->open = true;
  p->parts.emplace_back();
}

// Appends n decoded bytes to the open part and returns whether the sink wants more: false once the
// part holds want bytes or more. E.g. with want 512 and pieces of 300 bytes, it takes 300, then
// 600, and declines. Any later call for that part fails the test.
bool part_bytes(void* ctx, const char* bytes, std::size_t n)
{
  auto* p = static_cast<parts_seen*>(ctx);
  EXPECT_TRUE(p->open);
  EXPECT_LT(p->parts.back().size(), p->want) << "bytes after the part was declined";
  p->parts.back().append(bytes, n);
  return p->parts.back().size() < p->want;
}

void part_finish(void* ctx)
{
  auto* p = static_cast<parts_seen*>(ctx);
  // A finish without an open part fails the test.
  EXPECT_TRUE(p->open);
  p->open = false;
}

struct parts_result {
  std::vector<std::string> parts;
  std::vector<std::string> names;
};

// Like scan, but with the part sink added and the list fixed at .exe. want defaults to npos, so no
// part is declined. step must be nonzero, because 0 would never advance the loop.
parts_result scan_parts(const std::string& message, std::size_t step, std::size_t want = std::string::npos)
{
  static mime_reader reader;
  static judged_scan j;
  attach_list_clear(&j.s.list);
  attach_list_add_line(&j.s.list, ".exe", 4);
  j.seen.clear();
  verdict_pass(&j.v);
  // seen is local, so the sink's state starts empty on each call while the reader and judged_scan
  // stay static.
  parts_seen seen{{}, false, want};
  const part_sink sink{part_start, part_bytes, part_finish, &seen};
  reader.begin({&j, remember_and_judge}, &sink);
  int outcome = declared_none;
  for (std::size_t i = 0; i < message.size() && outcome == declared_none; i += step)
    outcome = reader.feed(message.data() + i, std::min(step, message.size() - i));
  // The outcome of end is not kept; only parts and names are returned.
  if (outcome == declared_none) reader.end();
  // Every started part must be finished by the time the scan ends, also when feeding stopped early
  // on a match.
  EXPECT_FALSE(seen.open) << "a part was never ended";
  return {seen.parts, j.seen};
}

// Each case lists the decoded bytes of the leaf parts the sink receives, in order. An unencoded
// text part gives none, because it is read for names only.
TEST(Declared, LeafPartsDecodedForThePartSink)
{
  const std::string b = "pq";
  std::string binary;
  // All 256 byte values, doubled to 512 bytes, so every byte must survive base64 decoding.
  for (int c = 0; c < 256; ++c) binary += static_cast<char>(c);
  binary += binary;
  const std::string b64 = "Content-Transfer-Encoding: base64\n";
  struct Case {
    const char* what;
    std::string message;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"base64 binary part",
       multipart(b, part(b, "Content-Type: application/zip\n" + b64, test_mime::base64(binary) + "\n")),
       {binary}},
      {"base64 text part: decoded for names and for the sink",
       multipart(b, part(b, "Content-Type: text/plain\n" + b64, test_mime::base64("PK\x03\x04 text") + "\n")),
       {"PK\x03\x04 text"}},
      {"quoted-printable part",
       multipart(b,
                 part(b, "Content-Type: a/b\nContent-Transfer-Encoding: quoted-printable\n", "PK=03=04ab=\ncd\nef\n")),
       {"PK\x03\x04"
        "abcd\nef\n"}},
      {"unencoded binary part keeps its line ends, not the boundary's",
       multipart(
           b, part(b, "Content-Type: application/octet-stream\nContent-Transfer-Encoding: 8bit\n", "a\r\nb\rc\nd\n")),
       {"a\r\nb\rc\nd"}},
      {"unencoded text part: read for names only",
       multipart(b, part(b, "Content-Type: text/plain\n", "PK\x03\x04\n") +
                        part(b, "Content-Type: a/b\n" + b64, "QUJD\n")),
       {"ABC"}},
      {"parts of a base64 message inside",
       forwarded(2, multipart("in", part("in", "Content-Type: a/b\n" + b64, "WFla\n")), "base64"),
       {"XYZ"}},
      {"a message without parts", "Content-Type: image/png\n" + b64 + "\nQUJD\nREVG\n", {"ABCDEF"}},
      // "PK\3\4ab" and "hi" uuencoded; yEnc of the same with an escape.
      {"uuencode blocks in a text",
       "Content-Type: text/plain\n\nsee\nbegin 644 a.zip\n&4$L#!&%B\n`\nend\nmore text\n"
       "begin 600 b.txt\n\":&D`\n`\nend\n",
       {"PK\x03\x04"
        "ab",
        "hi"}},
      {"uuencode in a base64 text: the text's part ends before the block",
       multipart(b, part(b, "Content-Type: text/plain\n" + b64,
                         test_mime::base64("see\nbegin 644 a.zip\n&4$L#!&%B\nend\n") + "\n")),
       {"see\nbegin 644 a.zip\n", "PK\x03\x04"
                                  "ab"}},
      // Runs of a byte, and the run marker itself, in the data fork.
      {"BinHex data fork",
       "Content-Type: application/mac-binhex40\n\n" + test_mime::binhex("a.zip", "PK\x03\x04zzzzzz\x90\x90!"),
       {"PK\x03\x04zzzzzz\x90\x90!"}},
      {"BinHex in a base64 text",
       "Content-Transfer-Encoding: base64\n\n" +
           test_mime::base64("Hi\n" + test_mime::binhex("a.zip", "PK\x03\x04") + "bye\n") + "\n",
       // The text's part ends with the line the data fork starts in.
       {"Hi\n" + test_mime::binhex("a.zip", "PK\x03\x04"), "PK\x03\x04"}},
      // The block's text ends at a boundary before its "end" line; an "end"
      // among the next part's header lines is no block's.
      {"uuencode block cut by a boundary",
       multipart(b, part(b, "Content-Type: text/plain\n", "begin 644 a.zip\nM86)C\n") +
                        part(b, "Content-Type: text/plain\nend\n", "x\n")),
       {"abc"}},
      {"yEnc block, an escaped byte in it",
       "Subject: x\n\n=ybegin line=128 size=7 name=a.zip\nzu-.\x8b\x8c=}\n=yend size=7\nafter\n",
       {"PK\x03\x04"
        "ab\x13"}},
  };
  for (const Case& c : cases) {
    // Fed byte by byte, in 7-byte pieces and whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.message.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      std::vector<std::string> parts = scan_parts(c.message, step).parts;
      // Parts without bytes are the sink's to drop; their count is not asked.
      std::erase_if(parts, [](const std::string& p) { return p.empty(); });
      EXPECT_EQ(parts, c.parts);
    }
  }
}

TEST(Declared, ADeclinedPartIsSkippedAndTheNamesAfterItRead)
{
  const std::string b = "pq";
  const std::string m = multipart(b, part(b, "Content-Type: a/b\nContent-Transfer-Encoding: base64\n",
                                          test_mime::base64(std::string(5000, 'z')) + "\n") +
                                         part(b, "Content-Type: a/b; name=later.exe\n", "raw\n"));
  for (std::size_t step : {std::size_t{1}, std::size_t{100}, m.size()}) {
    SCOPED_TRACE(step);
    const parts_result r = scan_parts(m, step, 512);
    // later.exe matches and stops the scan, so only the first part has started; a second entry
    // means reading went on into later.exe's part.
    ASSERT_EQ(r.parts.size(), 1U) << "the reading went on past the match";
    EXPECT_EQ(r.parts[0].substr(0, 512), std::string(512, 'z'));
    // A piece is appended whole before the sink declines, so the part may hold a little more than
    // 512 bytes; 600 bounds that overrun.
    EXPECT_LT(r.parts[0].size(), 600U);
    EXPECT_EQ(r.names, std::vector<std::string>{"later.exe"});
  }
}

} // namespace
