/*
 * Checks ms_compress_read by building SZDD and KWAJ headers in memory, reading each through a
 * memory_file under a given name, and comparing the names the sink collects. szdd and kwaj build
 * the bytes, and read_as runs the reader and keeps each member's ms_compress_name. The tests cover
 * SZDD naming rows, KWAJ's optional fields and cut headers, input that is neither form, and a sink
 * whose value ends the reading.
 */
#include "readers/ms_compress.h"

#include "readers/dir_read_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dir_test;
using namespace std::string_literals;

namespace {

// An SZDD header storing last (0: none), then compressed-looking bytes.
std::string szdd(char last)
{
  // The stored character lands at byte 9, after the eight-byte magic and one fixed byte; what
  // follows le(28, 4) only fills out the file.
  return "SZDD\x88\xf0\x27\x33\x41"s + std::string(1, last) + le(28, 4) + "\xffMZhello \xffworld"s;
}

// A KWAJ header with the optional fields flags asks for, data the
// length of the 0x04 field's.
std::string kwaj(unsigned flags, const std::string& stem, const std::string& ext, std::size_t data = 3)
{
  // The second 2-byte field, at byte 10, is a placeholder that the replace below fills in once the
  // header's length is known.
  std::string h = "KWAJ\x88\xf0\x27\xd1"s + le(0, 2) + le(0, 2) + le(flags, 2);
  if ((flags & 0x01) != 0) h += le(28, 4);
  if ((flags & 0x02) != 0) h += le(0, 2);
  // The field stores its own length, then that many bytes, so data = 300 gives a header past 300
  // bytes, which one row cuts at 100.
  if ((flags & 0x04) != 0) h += le(data, 2) + std::string(data, 'd');
  if ((flags & 0x08) != 0) h += stem + '\0';
  if ((flags & 0x10) != 0) h += ext + '\0';
  if ((flags & 0x20) != 0) h += le(4, 2) + "text";
  // The header's size goes into bytes 10 and 11: for kwaj(0x18, "invoice", "exe") that is 14 + 8 +
  // 4 = 26, just where "MZ..." starts.
  const std::string offset = le(h.size(), 2);
  h.replace(10, 2, offset);
  return h + "MZ...";
}

using names = std::vector<std::string>;

// result gets the reader's return value; the names come back in the order the sink saw them.
names read_as(const std::string& bytes, const std::string& name, int* result)
{
  memory_file f(bytes);
  std::vector<seen> all;
  *result = ms_compress_read({f.fd, 0, bytes.size()}, name, {collect, &all});
  return names_of(all, member_view::ms_compress_name);
}

// 7-Zip 26's names, checked against its listing of each file.
TEST(ms_compress, szdd_names_as_7zip_and_expand_restore_them)
{
  struct row {
    const char* name;
    char last;
    names expected;
  } rows[] = {
      {"invoice.ex_", 'e', {"invoice.exe"}},
      {"invoice.ex_", '\0', {"invoice.exe"}}, // guessed from the extension
      {"driver.dl_", '\0', {"driver.dll"}},
      {"report.tx_", '\0', {"report.tx"}},
      {"INVOICE.EX_", '\0', {"invoice.ex"}}, // the guess knows lowercase only
      {"invoice.exe_", '\0', {"invoice.exe"}},
      {"invoice.exe_", 'e', {"invoice.exee"}},
      {"invoice.exe.szdd", 'x', {"invoice.exe"}},
      {"invoice.szdd", 'e', {"invoice"}},
      {"invoice_", 'e', {"invoicee"}},
      {"noextension", 'e', {}},
      {"invoice.ex_", '\x1f', {"invoice.ex"}}, // no character below a blank
      {"invoice.ex_", '\x80', {"invoice.ex"}}, // nor above ASCII
      {"mail/parts/invoice.ex_", 'e', {"invoice.exe"}},
  };
  for (const row& r : rows) {
    // The stored byte is traced as a number because '\0' and '\x1f' print nothing.
    SCOPED_TRACE(std::string(r.name) + " storing " + std::to_string(static_cast<unsigned char>(r.last)));
    int result = 1;
    EXPECT_EQ(read_as(szdd(r.last), r.name, &result), r.expected);
    EXPECT_EQ(result, 0);
  }
}

TEST(ms_compress, kwaj_stored_name_and_extension)
{
  struct row {
    const char* what;
    std::string bytes;
    const char* name;
    names expected;
  } rows[] = {
      {"name and extension", kwaj(0x18, "invoice", "exe"), "x.ex_", {"invoice.exe", "x.exe"}},
      {"every field before them", kwaj(0x3f, "invoice", "exe", 300), "x.da_", {"invoice.exe", "x.da"}},
      {"extension alone, after the name's stem", kwaj(0x10, "", "exe"), "invoice.ex_", {"invoice.exe"}},
      {"name alone", kwaj(0x08, "setup", ""), "setup.bi_", {"setup", "setup.bin"}},
      {"neither", kwaj(0x05, "", ""), "invoice.ex_", {"invoice.exe"}},
      {"a name past its 8 bytes", kwaj(0x18, "invoice12", "exe"), "a.txt", {"a"}},
      {"an extension past its 3 bytes", kwaj(0x18, "invoice", "exee"), "a.txt", {"invoice", "a"}},
      {"a data field past the end", kwaj(0x1c, "invoice", "exe", 300).substr(0, 100), "a.txt", {"a"}},
      {"a name cut by the end", kwaj(0x18, "invoice", "exe").substr(0, 18), "a.txt", {"a"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    int result = 1;
    EXPECT_EQ(read_as(r.bytes, r.name, &result), r.expected);
    EXPECT_EQ(result, 0);
  }
}

TEST(ms_compress, other_bytes_and_short_files_name_nothing)
{
  // The first input is the SZDD magic and one byte, ending before the stored character.
  for (const std::string& bytes : {"SZDD\x88\xf0\x27\x33\x41"s, "plain text, long enough"s, ""s}) {
    int result = 1;
    EXPECT_EQ(read_as(bytes, "invoice.ex_", &result), names{});
    EXPECT_EQ(result, 0);
  }
  EXPECT_TRUE(ms_compress_starts(reinterpret_cast<const unsigned char*>("KWAJ\x88\xf0\x27\xd1"), 8));
  EXPECT_FALSE(ms_compress_starts(reinterpret_cast<const unsigned char*>("KWAJ\x88\xf0\x27\xd1"), 7));
  // SZDD's four letters with KWAJ's last byte match neither magic.
  EXPECT_FALSE(ms_compress_starts(reinterpret_cast<const unsigned char*>("SZDD\x88\xf0\x27\xd1"), 8));
}

TEST(ms_compress, the_sinks_value_stops_it)
{
  memory_file f(kwaj(0x18, "invoice", "exe"));
  int calls = 0;
  const member_sink stop{
      [](void* c, const dir_member&, const long_name&) { return ++*static_cast<int*>(c) == 1 ? 7 : 0; }, &calls};
  // Thirty bytes cover the whole 26-byte header, so the stored name could be yielded.
  EXPECT_EQ(ms_compress_read({f.fd, 0, 30}, "x.ex_", stop), 7);
  EXPECT_EQ(calls, 1);
}

} // namespace
