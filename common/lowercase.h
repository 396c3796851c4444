#pragma once

// Lowercases A to Z in place, POSIX-locale style: every other byte, those of
// 128 and above included, stays as it is. Neither program sets a locale, and
// tolower() would be locale-dependent, hence this helper.
void lowercase(char* s);
