// Encoders that build test messages: the inverse of what the scanner
// decodes, kept simple and separate from it. Header-only, for the unit,
// end-to-end and fuzz targets alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace test_mime {

// Standard base64 with padding; a line break after every line_bytes input
// bytes (a multiple of 3) when line_bytes is not 0.
inline std::string base64(const std::string& in, std::size_t line_bytes = 57)
{
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0u) |
                       (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0u);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += i + 1 < in.size() ? digits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? digits[v & 63] : '=';
    if (line_bytes != 0 && (i + 3) % line_bytes == 0 && i + 3 < in.size()) out += '\n';
  }
  return out;
}

// Quoted-printable: '=' escaped, and a soft break before a line would pass
// 70 columns.
inline std::string quoted_printable(const std::string& in)
{
  std::string out;
  std::size_t column = 0;
  for (char c : in) {
    if (c == '\n') {
      out += '\n';
      column = 0;
      continue;
    }
    if (column >= 70) {
      out += "=\n";
      column = 0;
    }
    out += c == '=' ? std::string("=3D") : std::string(1, c);
    column += c == '=' ? 3 : 1;
  }
  return out;
}

// A BinHex 4.0 file as a mail part carries it: the header (name, type,
// creator, flags, fork lengths, checksum), the data fork, an empty resource
// fork; runs of four or more bytes and the marker byte itself run-length
// encoded, six bits a character, 64 characters a line.
inline std::string binhex(const std::string& name, const std::string& data)
{
  const auto crc = [](const std::string& bytes) {
    unsigned c = 0;
    for (char ch : bytes) {
      c ^= static_cast<unsigned char>(ch) << 8;
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
      c &= 0xffff;
    }
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
  };
  const auto be32 = [](std::size_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string header = std::string(1, static_cast<char>(name.size())) + name + std::string(1, '\0') + "TEXTttxt" +
                       std::string(2, '\0') + be32(data.size()) + be32(0);
  const std::string plain = header + crc(header) + data + crc(data) + crc("");
  std::string packed;
  for (std::size_t i = 0; i < plain.size();) {
    std::size_t run = 1;
    while (i + run < plain.size() && plain[i + run] == plain[i] && run < 255) ++run;
    packed += plain[i];
    if (plain[i] == '\x90') packed += '\0';
    if (run >= 4) {
      packed += '\x90';
      packed += static_cast<char>(run);
      i += run;
    } else {
      ++i;
    }
  }
  static const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
  std::string out = "(This file must be converted with BinHex 4.0)\n:";
  std::size_t column = 1;
  unsigned bits = 0;
  int count = 0;
  const auto put = [&](char c) {
    out += c;
    if (++column == 64) {
      out += '\n';
      column = 0;
    }
  };
  for (char ch : packed) {
    bits = (bits << 8) | static_cast<unsigned char>(ch);
    count += 8;
    while (count >= 6) {
      count -= 6;
      put(alphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) put(alphabet[(bits << (6 - count)) & 63]);
  return out + ":\n";
}

// A uuencode block: "begin 644 name", lines of up to 45 bytes, "`", "end".
// xxencode writes the same lines in its own alphabet: "+" for the empty one.
inline std::string uuencode(const std::string& name, const std::string& data, bool xx = false)
{
  static const char* xx_alphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto put = [xx](std::uint32_t six) {
    return xx ? xx_alphabet[six] : static_cast<char>(six == 0 ? '`' : six + 32);
  };
  std::string out = "begin 644 " + name + "\n";
  for (std::size_t at = 0; at < data.size(); at += 45) {
    const std::size_t n = std::min<std::size_t>(45, data.size() - at);
    out += put(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      std::uint32_t bits = 0;
      for (std::size_t k = 0; k < 3; ++k)
        bits = bits << 8 | (i + k < n ? static_cast<unsigned char>(data[at + i + k]) : 0U);
      for (int k = 3; k >= 0; --k) out += put((bits >> (6 * k)) & 63);
    }
    out += "\n";
  }
  return out + put(0) + "\nend\n";
}

inline std::string xxencode(const std::string& name, const std::string& data) { return uuencode(name, data, true); }

// A yEnc block of one part: NUL, LF, CR and '=' escaped, lines of 128.
inline std::string yencode(const std::string& name, const std::string& data)
{
  std::string out = "=ybegin line=128 size=" + std::to_string(data.size()) + " name=" + name + "\n";
  std::size_t column = 0;
  for (char c : data) {
    const auto v = static_cast<char>(static_cast<unsigned char>(c) + 42);
    if (v == '\0' || v == '\n' || v == '\r' || v == '=') {
      out += '=';
      out += static_cast<char>(v + 64);
      column += 2;
    } else {
      out += v;
      ++column;
    }
    if (column >= 128) {
      out += "\n";
      column = 0;
    }
  }
  return out + "\n=yend size=" + std::to_string(data.size()) + "\n";
}

} // namespace test_mime
