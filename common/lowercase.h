#pragma once

// Lowercases A to Z in place, POSIX-locale style: every other byte, those of
// 128 and above included, stays as it is. Neither program sets a locale, and
// tolower() would be locale-dependent, hence this helper.
// A to Z only: names and header words are compared byte for byte otherwise.
constexpr char lowercase_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lowercase(char* s);
