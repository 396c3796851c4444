// Encoders that build test messages: the inverse of what the scanner
// decodes, kept simple and separate from it. Header-only, for the unit,
// end-to-end and fuzz targets alike.
#pragma once

#include <cstddef>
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

} // namespace test_mime
