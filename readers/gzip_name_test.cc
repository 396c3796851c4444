/*
 * Builds gzip headers by hand and checks which stored names gzip_name_read yields for single,
 * extra-field, unnamed, multiple, cut and non-gzip input, and which later headers
 * gzip_named_header accepts.
 */
#include "readers/gzip_name.h"

#include "readers/dir_read_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dir_test;

namespace {

// A member header; its deflate data is stood in for by bytes that hold no
// header signature.
std::string member(const std::string& name, const std::string& extra = "", bool named = true)
{
  unsigned char flags = 0;
  if (!extra.empty()) flags |= 4;
  if (named) flags |= 8;
  std::string h = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + le(0, 4) + std::string(1, '\0') + '\x03';
  if (!extra.empty()) h += le(extra.size(), 2) + extra;
  if (named) h += name + '\0';
  // The bytes after the header include 1f 8b followed by a zero method byte, which the forward
  // scan must reject.
  return h + "\x63\x60\x00\x00 compressed\x1f\x8b" + le(0, 8);
}

using names = std::vector<std::string>;

TEST(gzip_name, the_name_of_every_member)
{
  struct row {
    const char* name;
    std::string bytes;
    names expected;
  } rows[] = {
      {"one", member("invoice.exe"), {"invoice.exe"}},
      {"after an extra field", member("invoice.exe", "AB\x02\x00xy"), {"invoice.exe"}},
      {"unnamed", member("", "", false), {}},
      {"two members", member("a.txt") + member("invoice.exe"), {"a.txt", "invoice.exe"}},
      {"an unnamed first member", member("", "", false) + member("b.scr"), {"b.scr"}},
      {"name cut by the end", member("a.txt").substr(0, 14), {}},
      {"not gzip", "plain text", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // It starts nonzero, so expecting 0 shows the reader set it.
    int result = 1;
    const std::vector<seen> all = read_names(gzip_name_read, r.bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(names_of(all, member_view::gzip_name), r.expected);
  }
}

TEST(gzip_name, a_later_header_must_match_closely)
{
  // Extra flags of 9 fall outside 0, 2 and 4, and flags 0x28 set a reserved bit next to the name
  // flag.
  const unsigned char loose[] = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 9, 3}; // extra flags 9
  const unsigned char close[] = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 2, 3};
  const unsigned char reserved[] = {0x1f, 0x8b, 8, 0x28, 0, 0, 0, 0, 0, 3};
  EXPECT_FALSE(gzip_named_header(loose));
  EXPECT_TRUE(gzip_named_header(close));
  EXPECT_FALSE(gzip_named_header(reserved));
}

} // namespace
