/*
 * Tests the encoded reader on texts made by the test encoders. Each text is handed over in pieces
 * of several sizes, and every split must give the same names. keep records the names the sink sees
 * as shown. read_in_pieces restarts one reader, feeds it and finishes it, and expects neither call
 * to report a stop. Two further tests check that a sink returning 1 ends the reading, and that a
 * reader reused for a second BinHex file repeats no byte of the first.
 */
#include "readers/encoded.h"

#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using names = std::vector<std::string>;

int keep(void* ctx, const long_name& n)
{
  std::array<char, long_name_shown_max> shown;
  long_name_saved_shown(n, shown);
  static_cast<names*>(ctx)->push_back(shown.data());
  return 0;
}

// The names read from bytes handed over in pieces of `piece` bytes.
names read_in_pieces(const std::string& bytes, std::size_t piece)
{
  // Every call shares this reader; encoded_start resets it each time.
  static encoded_reader reader;
  encoded_start(&reader);
  names found;
  const name_sink sink{&found, keep};
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    EXPECT_EQ(encoded_feed(&reader, bytes.data() + at, std::min(piece, bytes.size() - at), sink), 0);
  EXPECT_EQ(encoded_finish(&reader, sink), 0);
  return found;
}

const std::string program = "MZ\x90\x01\x03 a program's first bytes, long enough for two lines of data......";

TEST(encoded, names_of_encoded_files_in_any_split)
{
  std::string crlf = test_mime::uuencode("invoice.exe", program);
  // A CR goes before each LF, and the search resumes two bytes on, past the pair just made.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  std::string cut = test_mime::uuencode("invoice.exe", program);
  // Cutting here drops the empty line, the end line and the last line end. Only encoded_finish can
  // then judge the last data line.
  cut = cut.substr(0, cut.find("\n`\nend"));
  const std::string hqx = test_mime::binhex("invoice.exe", program);
  // Among the rows that yield nothing: "!" with eight A's claims 1 byte, which allows 3 to 7
  // characters, not 9. ":%)::" decodes a length but ends before any name byte, and ":!!!!:"
  // decodes a length of 0.
  struct row {
    const char* name;
    std::string bytes;
    names expected;
  } rows[] = {
      {"uuencode", test_mime::uuencode("invoice.exe", program), {"invoice.exe"}},
      {"xxencode", test_mime::xxencode("invoice.exe", program), {"invoice.exe"}},
      {"BinHex", hqx, {"invoice.exe"}},
      {"BinHex, a run in the name", test_mime::binhex("aaaaaaaa.exe", program), {"aaaaaaaa.exe"}},
      {"BinHex's first line in lower case", "(this file must be converted with binhex 4.0)" + hqx.substr(hqx.find('\n')),
       {"invoice.exe"}},
      {"uuencode of an empty file", test_mime::uuencode("empty.exe", ""), {"empty.exe"}},
      {"xxencode of an empty file", test_mime::xxencode("empty.exe", ""), {"empty.exe"}},
      {"CRLF lines", crlf, {"invoice.exe"}},
      {"without its end line, nor the last line end", cut, {"invoice.exe"}},
      {"after a preamble", "section 1 of 1 of file invoice.exe\n\n" + test_mime::uuencode("invoice.exe", program),
       {"invoice.exe"}},
      {"two files, a blank after the name",
       test_mime::uuencode("a.txt ", "x") + test_mime::xxencode("invoice.exe", program), {"a.txt", "invoice.exe"}},
      {"BinHex, then uuencode", hqx + test_mime::uuencode("b.scr", "x"), {"invoice.exe", "b.scr"}},
      {"a begin line, then prose", "begin 644 invoice.exe\nThe program is attached.\n", {}},
      {"a begin line, then an upper-case line of the wrong length", "begin 644 invoice.exe\nPLEASE RUN IT\n", {}},
      {"a begin line, then a blank line", "begin 644 invoice.exe\n\nM" + std::string(60, 'A') + "\n", {}},
      {"a begin line at the end", "begin 644 invoice.exe", {}},
      {"a begin line without a mode", "begin invoice.exe\n`\nend\n", {}},
      {"a begin line with a mode of other digits", "begin 689 invoice.exe\n`\nend\n", {}},
      {"a begin line without a name", "begin 644 \n`\nend\n", {}},
      {"a begin line not at a line's start", " begin 644 invoice.exe\n`\nend\n", {}},
      {"a second begin line takes the first's place",
       "begin 644 first.exe\nbegin 644 second.exe\n`\nend\n", {"second.exe"}},
      {"a data line longer than its count says", "begin 644 invoice.exe\n!" + std::string(8, 'A') + "\n", {}},
      {"BinHex without its data line", "(This file must be converted with BinHex 4.0)\nno data here\n", {}},
      {"BinHex data ending before the name", "(This file must be converted with BinHex 4.0)\n:%)::\n", {}},
      {"BinHex with a name length of 0", "(This file must be converted with BinHex 4.0)\n:!!!!:\n", {}},
      {"BinHex data without BinHex's first line", hqx.substr(hqx.find('\n') + 1), {}},
  };
  for (const row& r : rows) {
    // Pieces of 1 and 3 bytes split lines and CRLF pairs; a piece longer than the text feeds it
    // all at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, r.bytes.size() + 1}) {
      SCOPED_TRACE(std::string(r.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(read_in_pieces(r.bytes, piece), r.expected);
    }
  }
}

// Counts its calls and returns 1, which stops the reading at the first name.
int stop(void* ctx, const long_name&)
{
  ++*static_cast<int*>(ctx);
  return 1;
}

TEST(encoded, the_sink_ends_the_reading)
{
  static encoded_reader reader;
  encoded_start(&reader);
  int calls = 0;
  const std::string two = test_mime::uuencode("a.exe", "x") + test_mime::uuencode("b.exe", "x");
  // Only a.exe reaches the sink: encoded_feed returns 1 at once, before b.exe's lines are read.
  EXPECT_EQ(encoded_feed(&reader, two.data(), two.size(), {&calls, stop}), 1);
  EXPECT_EQ(calls, 1);
}

} // namespace

// BinHex's 6-bit characters for raw bytes (no run-length coding added):
// the decoder's own view of a stream, runs included.
std::string hqx_chars(const std::string& bytes)
{
  static const std::string alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    // Bits are taken 6 at a time from the top, and a last group short of 6 is padded with zero
    // bits on the right.
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  return out;
}

// A reader is used again for the next part: a run at the start of one
// file's data repeats no byte of the file before it.
TEST(encoded, a_run_repeats_nothing_of_the_file_before)
{
  const std::string head = "(This file must be converted with BinHex 4.0)\r\n:";
  // Decodes to a length of 3 and then ab!, so the last literal byte, which previous keeps, is '!'.
  const std::string before = head + hqx_chars("\x03" "ab!") + ":\r\n";
  // '!' is 33: a run repeating it would make the next 33 bytes a name.
  const std::string name = std::string(29, 'x') + ".exe";
  // 0x90 then 2 repeats the previous byte once; with the state reset, that byte is 0, a name
  // length that yields nothing.
  const std::string run_first = head + hqx_chars(std::string("\x90\x02", 2) + name) + ":\r\n";
  EXPECT_EQ(read_in_pieces(before, 7), names{"ab!"});
  EXPECT_EQ(read_in_pieces(run_first, 7), names{});
  // In one reader the second file still yields nothing, so the data's opening cleared previous.
  EXPECT_EQ(read_in_pieces(before + run_first, 7), names{"ab!"});
}
