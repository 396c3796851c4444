// The small rules about bytes that every reader of names shares, each
// written once: blanks, hex and base64 digits, case-insensitive comparison
// (lowercasing itself is in lowercase.h).
#pragma once

#include "common/lowercase.h"

#include <cstddef>

// Blanks inside a line: space, tab, and the CR that a CRLF line leaves.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Blanks across lines: the line feed too.
constexpr bool is_white(char c) { return is_blank(c) || c == '\n'; }

// The value of a hexadecimal digit, either case, or -1.
constexpr int hex_value(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two hex digits spell, or -1 when either is not one.
constexpr int hex_pair(char high, char low)
{
  const int h = hex_value(high);
  const int l = hex_value(low);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

// The value of a base64 digit, or -1 (padding and line breaks included).
constexpr int base64_value(char c)
{
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Whether two byte strings are equal with A to Z taken as a to z.
constexpr bool same_nocase(const char* a, std::size_t an, const char* b, std::size_t bn)
{
  if (an != bn) return false;
  for (std::size_t i = 0; i < an; ++i)
    if (lowercase_byte(a[i]) != lowercase_byte(b[i])) return false;
  return true;
}
