#include "readers/mime_decode.h"

#include "tests/mime_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

text_decoder decoder;

void append(void* ctx, const char* bytes, std::size_t n) { static_cast<std::string*>(ctx)->append(bytes, n); }

std::string words(const std::string& value)
{
  std::string out;
  decode_words(&decoder, value.data(), value.size(), byte_sink{append, &out});
  return out;
}

std::string converted(const std::string& charset, const std::string& bytes)
{
  std::string out;
  convert_to_utf8(&decoder, charset.data(), charset.size(), bytes.data(), bytes.size(), byte_sink{append, &out});
  return out;
}

TEST(MimeDecode, EncodedWordsDecodeAsClientsShowThem)
{
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"=?UTF-8?B?SW52b2ljZS5leGU=?=", "Invoice.exe"},
      {"=?iso-8859-1?Q?r=E9sum=E9_final.scr?=", "r\xC3\xA9sum\xC3\xA9 final.scr"},
      {"=?utf-8?q?a?=  \t =?utf-8?q?b.exe?=", "ab.exe"},             // blanks between words are folding
      {"x =?utf-8?q?a?= y", "x a y"},                                // blanks beside text stay
      {"=?UTF-8?B?4oKs?==?UTF-8?B?LmV4ZQ==?=", "\xE2\x82\xAC.exe"},  // adjacent, no blank
      {"=?UTF-8?B?4oI=?= =?UTF-8?B?rC5leGU=?=", "\xE2\x82\xAC.exe"}, // one character split over two words
      {"=?UTF-16BE?B?AGEALgBlAHgAZQ==?=", "a.exe"},
      {"=?UTF-16?B?//5hAC4AZQB4AGUA?=", "a.exe"}, // byte-order mark, little endian
      {"=?UTF-32LE?B?YQAAAC4AAABlAAAAeAAAAGUAAAA=?=", "a.exe"},
      {"=?UTF-8*en?Q?a.exe?=", "a.exe"},                 // RFC 2231 language suffix
      {"=?x-unknown-charset?Q?a=FF.exe?=", "a\xFF.exe"}, // unknown: raw bytes
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},            // not an encoding: text
      {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end"},
      {"plain.exe", "plain.exe"},
      {"=?utf-8?q?a=00b?=", std::string("a\0b", 3)},
      {"=?\?q?invoice.exe?=", "invoice.exe"}, // no charset: raw bytes
      {"=?\?B?\?=", ""},
      {"=?" + std::string(64, 'x') + "?q?a=FF.exe?=", "a\xFF.exe"},              // a charset name too long to know
      {"=?UTF-16BE*" + std::string(80, 'l') + "?B?AGEALgBlAHgAZQ==?=", "a.exe"}, // long only by its language
      {"=?utf-8?B?SW52b2ljZS5le=GU=?=", "Invoice.exe"},                          // a stray '=' inside base64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(words(c.value), c.want);
  }
}

TEST(MimeDecode, CharsetConversionReplacesWhatItCannotRead)
{
  EXPECT_EQ(converted("ISO-8859-15", "\xA4"), "\xE2\x82\xAC");
  EXPECT_EQ(converted("UTF-16BE", std::string("\x00\x61\x00", 3)), "a\xEF\xBF\xBD");
  EXPECT_EQ(converted("us-ascii", "\xFF"), "\xFF");
  EXPECT_EQ(converted("", "raw"), "raw");
  // The descriptor kept for one charset must not serve the next.
  EXPECT_EQ(converted("UTF-16LE", std::string("a\0", 2)), "a");
  EXPECT_EQ(converted("UTF-16BE", std::string("\0a", 2)), "a");
}

// A name's bytes in a charset, as clients read them: a code unit that
// cannot be read is one replacement character and the units after it stay
// in step; labels clients know and glibc does not are mapped; a mark orders
// its own name only.
TEST(MimeDecode, CharsetsAsClientsReadThem)
{
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    const char* charset;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-16LE lone high surrogate", "UTF-16LE", std::string("\x00\xD8x\0.\0e\0x\0e\0", 12), fffd + "x.exe"},
      {"UTF-16BE lone low surrogate", "utf-16be", std::string("\xDC\x00\0x\0.\0e\0x\0e", 12), fffd + "x.exe"},
      {"UTF-16 pair kept whole", "UTF-16LE", std::string("\x3D\xD8\x00\xDE.\0", 6), "\xF0\x9F\x98\x80."},
      {"UTF-32LE beyond U+10FFFF", "UTF-32LE", std::string("\0\0\x11\0x\0\0\0", 8), fffd + "x"},
      {"UTF-32 unmarked is little-endian", "UTF-32", std::string("x\0\0\0", 4), "x"},
      {"UCS-4 unmarked is big-endian", "UCS-4", std::string("\0\0\0x", 4), "x"},
      {"UTF-32 mark", "UTF-32", std::string("\0\0\xFE\xFF\0\0\0x", 8), "x"},
      {"UCS-2 mark", "ucs-2", std::string("\xFE\xFF\0x", 4), "x"},
      {"a mark against the label wins", "UTF-16LE", std::string("\xFE\xFF\0x", 4), "x"},
      {"odd byte at the end", "UTF-16LE", std::string("x\0y", 3), "x" + fffd},
      {"unicodeFEFF", "unicodeFEFF", std::string("x\0", 2), "x"},
      {"unicodeFFFE", "unicodeFFFE", std::string("\0x", 2), "x"},
      {"iso-10646-ucs-2", "iso-10646-ucs-2", std::string("x\0", 2), "x"},
      {"ks_c_5601-1987", "ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C"},
      {"x-sjis", "x-sjis", "\x82\xA0", "\xE3\x81\x82"},
      {"x-mac-roman", "x-mac-roman", "\x8A", "\xC3\xA4"},
      {"unicode-1-1-utf-8 passes", "unicode-1-1-utf-8", "\xC3\xA4", "\xC3\xA4"},
      {"x-utf-7", "x-utf-7", "+AOQ-", "\xC3\xA4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converted(c.charset, c.bytes), c.want);
  }
}

// Converters stay open for the run; what one name's conversion leaves in
// one (a byte-order mark seen, a shift state) must not reach the next.
TEST(MimeDecode, NothingCarriesOverFromOneNameToTheNext)
{
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(converted("UTF-16", std::string("\xFE\xFF\0a", 4)), "a");
    EXPECT_EQ(converted("UTF-16", std::string("b\0", 2)), "b");
    EXPECT_EQ(words("=?UTF-16?B?/v8AYQ==?= x =?UTF-16?B?YgA=?="), "a x b");
    // Left in its two-byte set at the end of one name...
    EXPECT_EQ(converted("ISO-2022-JP", "\x1B$B$\""), "\xE3\x81\x82");
    // ...ISO-2022-JP starts the next in ASCII.
    EXPECT_EQ(converted("ISO-2022-JP", "ab"), "ab");
  }
  // More charsets than converters kept: the ones pushed out open again.
  const char* charsets[] = {"ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3",  "ISO-8859-4",  "ISO-8859-5",
                            "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9",  "ISO-8859-10",
                            "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "ISO-8859-16", "CP1250",
                            "CP1251",      "CP1252",      "KOI8-R",      "IBM037"};
  for (int round = 0; round < 2; ++round)
    for (const char* c : charsets) {
      SCOPED_TRACE(c);
      EXPECT_EQ(converted(c, std::string(c) == "IBM037" ? "\x81" : "a"), "a");
    }
}

// A run of encoded words longer than its buffer is converted in pieces
// through one state: a character across a piece's end is read whole.
TEST(MimeDecode, LongRunKeepsItsStateAcrossPieces)
{
  // The mark and the units before the pair end 6, 4, 2 and 0 bytes before
  // the first piece's end: the cut falls before, inside and after the pair.
  for (std::size_t units : {word_run_max / 2 - 4, word_run_max / 2 - 3, word_run_max / 2 - 2, word_run_max / 2 - 1}) {
    SCOPED_TRACE(units);
    std::string utf16 = "\xFE\xFF"; // big-endian mark
    for (std::size_t i = 0; i < units; ++i) utf16 += std::string("\0a", 2);
    utf16 += std::string("\xD8\x3D\xDE\x00\0.\0e\0x\0e", 12);
    EXPECT_EQ(words("=?UTF-16?B?" + test_mime::base64(utf16, 0) + "?="),
              std::string(units, 'a') + "\xF0\x9F\x98\x80.exe");
  }
}

TEST(MimeDecode, QuotedStringsAndPercentEscapes)
{
  struct Case {
    std::string in;
    std::string want;
    std::size_t used;
  };
  const Case cases[] = {
      {"\"a\\\".exe\"; x", "a\".exe", 9},
      {"\"a\\\\b\"", "a\\b", 6},
      {"\"unterminated", "unterminated", 13},
      {"\"\"", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    std::size_t used = 0;
    const std::size_t n = unquote_in_place(buf.data(), buf.size(), &used);
    EXPECT_EQ(buf.substr(0, n), c.want);
    EXPECT_EQ(used, c.used);
  }
  for (const auto& [in, want] : {std::pair<std::string, std::string>{"Setup%2Eexe", "Setup.exe"},
                                 {"%e2%82%ac", "\xE2\x82\xAC"},
                                 {"100%", "100%"},
                                 {"%2", "%2"},
                                 {"%zz", "%zz"}}) {
    std::string buf = in;
    buf.resize(percent_decode(buf.data(), buf.size(), buf.data()));
    EXPECT_EQ(buf, want) << in;
  }
}

TEST(MimeDecode, StrayPaddingInBase64IsSkippedWherePaddingCannotStand)
{
  // As Python's lenient decoder reads it: an '=' in the first two places of
  // a group, or one alone in the third place, is skipped; "==" in the third
  // place or '=' in the fourth ends the group, and decoding goes on.
  const std::string zip_start = "PK\x03\x04\x14\x00\x00\x00invoice.exe";
  const std::string clean = test_mime::base64(zip_start, 0);
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"first place", "=" + clean, zip_start},
      {"second place", clean.substr(0, 1) + "=" + clean.substr(1), zip_start},
      {"third place, alone", clean.substr(0, 2) + "=" + clean.substr(2), zip_start},
      {"in every group", "S=W52=b2lj=ZS5l=eGU=", "Invoice.exe"},
      {"pieces joined after padding", "YQ==Yg==YWI=", "abab"},
      {"third place, twice: the group ends", "YW==Jj", std::string("a&", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.in.size()}) {
      std::string out;
      base64_state b{};
      base64_reset(&b);
      for (std::size_t i = 0; i < c.in.size(); i += step)
        base64_feed(&b, c.in.data() + i, std::min(step, c.in.size() - i), {append, &out});
      EXPECT_EQ(out, c.want) << "step " << step;
    }
  }
}

TEST(MimeDecode, StreamingDecodersGiveTheSameBytesForAnySplit)
{
  const std::string b64 = "SGVs\nbG8s\r\nIHdv cmxk\nIQ==\nQQ==";
  const std::string qp_lines[] = {"caf=C3=A9 =", "soft=3D= \t", "=  x=", "last=4"};
  const std::string want_b64 = "Hello, world!A";
  const std::string want_qp = "caf\xC3\xA9 soft==  xlast=4\n";
  for (std::size_t step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    std::string out;
    base64_state b{};
    base64_reset(&b);
    for (std::size_t i = 0; i < b64.size(); i += step)
      base64_feed(&b, b64.data() + i, std::min(step, b64.size() - i), {append, &out});
    EXPECT_EQ(out, want_b64);

    out.clear();
    qp_state q{};
    qp_reset(&q);
    for (const std::string& line : qp_lines) {
      for (std::size_t i = 0; i < line.size(); i += step)
        qp_feed(&q, line.data() + i, std::min(step, line.size() - i), {append, &out});
      qp_line_end(&q, {append, &out});
    }
    EXPECT_EQ(out, want_qp);
  }
}

} // namespace
