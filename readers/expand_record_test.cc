/*
 * Tests the record reader by feeding hand-built output in pieces of 1 byte, 3 bytes and all at
 * once, so record boundaries also fall inside a call. It checks the names, the numbers of end and
 * file records, where the form breaks, and output cut inside a record. A second test checks that
 * sixteen long levels keep their full length and both ends when shown.
 */
#include "readers/expand_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string shown(const long_name& n)
{
  std::array<char, long_name_shown_max> out;
  long_name_shown(n, out);
  return out.data();
}

// The records of output fed in pieces of piece bytes, one line each:
// "<kind><reason> <above> | <last>", or the end's numbers; "bad" where the
// form broke, "cut" when the output ended inside a record.
std::vector<std::string> records(const std::string& output, std::size_t piece)
{
  std::vector<std::string> out;
  // It is shared between calls, but expand_start resets it before each run.
  static expand_reader r;
  expand_start(&r);
  for (std::size_t at = 0; at < output.size() && !r.bad; at += piece) {
    const std::size_t len = std::min(piece, output.size() - at);
    // expand_feed stops after each record, so it is called again on the rest of the same piece
    // until that piece is used up or the form breaks.
    for (std::size_t used = 0; used < len && !r.bad;) {
      used += expand_feed(&r, output.data() + at + used, len - used);
      if (!r.record_done) continue;
      if (r.kind == expand_kind_end)
        out.push_back(r.number_bad ? "end ?"
                                   : "end " + std::to_string(r.numbers[0]) + " " + std::to_string(r.numbers[1]));
      else if (r.kind == expand_kind_file)
        out.push_back(r.number_bad ? "file ?" : "file " + std::to_string(r.numbers[0]));
      else out.push_back(std::string{r.kind, r.reason} + " " + shown(r.above) + " | " + shown(r.last));
    }
  }
  // A bad reader can also be outside want_kind, so the check for bad comes first to keep "bad"
  // apart from "cut".
  if (r.bad) out.push_back("bad");
  else if (!expand_finish(&r)) out.push_back("cut");
  return out;
}

TEST(ExpandRecord, RecordsInAnyPieces)
{
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  // In the second case a record-like run inside a name stays in the name, because only a NUL ends
  // a field; the newline, the 0x01 and the tab show as '?'. Count 0x12 is 18 fields, one past
  // expand_fields_max.
  const Case cases[] = {
      {"a name at the top and three levels down",
       "n-\x01"
       "Setup.EXE\0"s
       "n-\x03"
       "a.zip\0b.tgz\0c.exe\0"s
       "e-\x02"
       "1024\0"
       "7\0"s,
       {"n-  | setup.exe", "n- a.zip/b.tgz | c.exe", "end 1024 7"}},
      {"a name holding what would be a record, a newline and a tab",
       "n-\x01"
       "x\nn-\x01"
       "evil.exe\t\0"s,
       {"n-  | x?n-?evil.exe?"}},
      {"opaque parts: the top and one below",
       "ou\x00"s
       "oc\x02"
       "inner.zip\0deep.7z\0"s,
       {"ou  | ", "oc inner.zip | deep.7z"}},
      {"an unknown kind stops the reading",
       "n-\x01"
       "a\0"s
       "x-\x01"
       "b\0"s,
       {"n-  | a", "bad"}},
      {"a name with a reason",
       "nu\x01"
       "a\0"s,
       {"bad"}},
      {"a name with no field", "n-\x00"s, {"bad"}},
      {"a member's content written as a file",
       "n-\x02"
       "a.zip\0report.doc\0"s
       "f-\x01"
       "12\0"s,
       {"n- a.zip | report.doc", "file 12"}},
      {"a file record of two fields", "f-\x02" "1\0" "2\0"s, {"bad"}},
      {"a file record with a reason", "fb\x01" "1\0"s, {"bad"}},
      {"a file record whose number is a name", "f-\x01" "x.exe\0"s, {"file ?"}},
      {"a path longer than the deepest level", "n-\x12" + std::string(18, '\0'), {"bad"}},
      {"an end that is no number",
       "e-\x02"
       "1x\0"
       "2\0"s,
       {"end ?"}},
      {"an end past 64 bits",
       "e-\x02"
       "18446744073709551616\0"
       "2\0"s,
       {"end ?"}},
      {"output ending inside a record",
       "n-\x02"
       "a.zip\0b"s,
       {"cut"}},
  };
  for (const Case& c : cases) {
    // Each split must give the same records as feeding the output whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.output.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(records(c.output, piece), c.want);
    }
  }
}

TEST(ExpandRecord, LongPathKeepsBothEnds)
{
  // Sixteen levels of long names: the path above is kept by its ends.
  std::string output = "n-\x10"s;
  // Fields of 'a' through 'o' form the path above, and payload.exe is the sixteenth field,
  // matching count 0x10.
  for (int i = 0; i < 15; ++i) output += std::string(300, static_cast<char>('a' + i)) + '\0';
  output += "payload.exe"s + '\0';
  static expand_reader r;
  expand_start(&r);
  EXPECT_EQ(expand_feed(&r, output.data(), output.size()), output.size());
  ASSERT_TRUE(r.record_done);
  // Fifteen fields of 300 bytes plus fourteen '/' give 4514, the full length, even though the
  // shown form cuts the middle.
  EXPECT_EQ(r.above.length, 15u * 300 + 14);
  EXPECT_EQ(shown(r.last), "payload.exe");
  const std::string above = shown(r.above);
  EXPECT_TRUE(above.starts_with(std::string(200, 'a'))) << above;
  EXPECT_NE(above.find("..."), std::string::npos) << above;
  EXPECT_TRUE(above.ends_with(std::string(200, 'o'))) << above;
}

} // namespace
