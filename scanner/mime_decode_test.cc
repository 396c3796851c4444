/*
 * Tests the header decoders through sinks that append to a std::string: encoded-word values,
 * charset conversion, quoted strings, percent escapes, and the streaming base64 and
 * quoted-printable decoders. Every decoding call shares one text_decoder, so its cached converter
 * and word run carry over from call to call.
 */
#include "scanner/mime_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Shared by all tests; the UTF-16LE then UTF-16BE checks rely on the cached converter being
// replaced when the charset changes.
text_decoder decoder;

// Sink callback: ctx is the std::string that collects the output.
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
    const char* value;
    std::string want;
  };
  // Adjacent words of one charset share a run, so the three bytes of the euro sign, split over two
  // B words, convert together. An unknown charset yields its bytes unconverted, and an encoding
  // letter other than B or Q leaves the word as text.
  const Case cases[] = {
    {"=?UTF-8?B?SW52b2ljZS5leGU=?=", "Invoice.exe"},
    {"=?iso-8859-1?Q?r=E9sum=E9_final.scr?=", "r\xC3\xA9sum\xC3\xA9 final.scr"},
    {"=?utf-8?q?a?=  \t =?utf-8?q?b.exe?=", "ab.exe"},                // blanks between words are folding
    {"x =?utf-8?q?a?= y", "x a y"},                                    // blanks beside text stay
    {"=?UTF-8?B?4oKs?==?UTF-8?B?LmV4ZQ==?=", "\xE2\x82\xAC.exe"},     // adjacent, no blank
    {"=?UTF-8?B?4oI=?= =?UTF-8?B?rC5leGU=?=", "\xE2\x82\xAC.exe"},     // one character split over two words
    {"=?UTF-16BE?B?AGEALgBlAHgAZQ==?=", "a.exe"},
    {"=?UTF-16?B?//5hAC4AZQB4AGUA?=", "a.exe"},                      // byte-order mark, little endian
    {"=?UTF-32LE?B?YQAAAC4AAABlAAAAeAAAAGUAAAA=?=", "a.exe"},
    {"=?UTF-8*en?Q?a.exe?=", "a.exe"},                               // RFC 2231 language suffix
    {"=?x-unknown-charset?Q?a=FF.exe?=", "a\xFF.exe"},                 // unknown: raw bytes
    {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},                            // not an encoding: text
    {"=?UTF-8?Q?no end", "=?UTF-8?Q?no end"},
    {"plain.exe", "plain.exe"},
    {"=?utf-8?q?a=00b?=", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(words(c.value), c.want);
  }
}

TEST(MimeDecode, CharsetConversionReplacesWhatItCannotRead)
{
  EXPECT_EQ(converted("ISO-8859-15", "\xA4"), "\xE2\x82\xAC");
  // The odd trailing byte is an incomplete sequence: one replacement character is written, then
  // conversion stops.
  EXPECT_EQ(converted("UTF-16BE", std::string("\x00\x61\x00", 3)), "a\xEF\xBF\xBD");
  // us-ascii passes through unconverted, so 0xFF survives.
  EXPECT_EQ(converted("us-ascii", "\xFF"), "\xFF");
  EXPECT_EQ(converted("", "raw"), "raw");
  // The descriptor kept for one charset must not serve the next.
  EXPECT_EQ(converted("UTF-16LE", std::string("a\0", 2)), "a");
  EXPECT_EQ(converted("UTF-16BE", std::string("\0a", 2)), "a");
}

TEST(MimeDecode, QuotedStringsAndPercentEscapes)
{
  struct Case {
    std::string in;
    std::string want;
    std::size_t used;
  };
  // used counts up to and past the closing quote. In the first case that quote is at index 8,
  // giving 9; unterminated input gives its whole length.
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
  // A percent sign without two hex digits after it stays as it is. Decoding in place works because
  // the write position never passes the read position.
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

TEST(MimeDecode, StreamingDecodersGiveTheSameBytesForAnySplit)
{
  // The breaks and the blank are skipped. The padding before QQ== resets the bit count, so that
  // group decodes on its own to A.
  const std::string b64 = "SGVs\nbG8s\r\nIHdv cmxk\nIQ==\nQQ==";
  // A trailing '=', with or without blanks after it, is a soft break and drops the newline. '='
  // and blanks before text keep them all, as in '=  x'. The half escape '=4' at a line end is
  // written as is.
  const std::string qp_lines[] = {"caf=C3=A9 =", "soft=3D= \t", "=  x=", "last=4"};
  const std::string want_b64 = "Hello, world!A";
  const std::string want_qp = "caf\xC3\xA9 soft==  xlast=4\n";
  for (std::size_t step = 1; step <= 7; ++step) {
    SCOPED_TRACE(step);
    std::string out;
    base64_state b{};
    base64_reset(&b);
    for (std::size_t i = 0; i < b64.size(); i += step) base64_feed(&b, b64.data() + i, std::min(step, b64.size() - i), {append, &out});
    EXPECT_EQ(out, want_b64);

    out.clear();
    qp_state q{};
    qp_reset(&q);
    for (const std::string& line : qp_lines) {
      for (std::size_t i = 0; i < line.size(); i += step) qp_feed(&q, line.data() + i, std::min(step, line.size() - i), {append, &out});
      qp_line_end(&q, {append, &out});
    }
    EXPECT_EQ(out, want_qp);
  }
}

} // namespace
