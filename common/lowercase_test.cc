/*
 * Checks that only A to Z change, that the neighbouring bytes and bytes of 128 and above stay as
 * they are, and that the walk stops at the first NUL.
 */
#include "common/lowercase.h"

#include <gtest/gtest.h>

#include <string>

TEST(Lowercase, OnlyAsciiUpperCaseChanges)
{
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"mixed", "Invoice.EXE", "invoice.exe"},
      {"letter bounds", "@AZ[`az{", "@az[`az{"},
      {"high bytes untouched", "\xC4\xD6\xDC\xC9-A", "\xC4\xD6\xDC\xC9-a"},
      {"digits and punctuation", "User+Tag@Example.ORG:1", "user+tag@example.org:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.in;
    lowercase(s.data());
    EXPECT_EQ(s, c.out);
  }
}

TEST(Lowercase, StopsAtTheFirstNul)
{
  char s[] = {'A', 'B', '\0', 'C', '\0'};
  lowercase(s);
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[1], 'b');
  // s[3] lies past the NUL, so if it is still 'C', the loop ended there.
  EXPECT_EQ(s[3], 'C');
}
