#include "readers/zip_dir.h"

#include "readers/dir_read_test.h"
#include "readers/zip_build_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dir_test;

namespace {

struct views {
  std::vector<std::string> central, local, unicode;
};

views read_views(const std::string& bytes, int* result = nullptr)
{
  const std::vector<seen> all = read_names(zip_dir_read, bytes, result);
  return {names_of(all, member_view::zip_central), names_of(all, member_view::zip_local),
          names_of(all, member_view::zip_unicode_path)};
}

using names = std::vector<std::string>;

TEST(zip_dir, every_view_of_every_entry)
{
  const entry exe{"invoice.exe"};
  const entry readme{"docs/readme.txt"};
  const std::string gzip_like("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 18);
  std::string patched = build_zip({{"invoice.exe"}}).bytes;
  patched.replace(patched.find("invoice.exe"), 11, "invoice.txt"); // the local header only
  struct row {
    const char* name;
    std::string bytes;
    names central, local, unicode;
  } rows[] = {
      {"plain",
       build_zip({readme, exe}).bytes,
       {"docs/readme.txt", "invoice.exe"},
       {"docs/readme.txt", "invoice.exe"},
       {}},
      {"local header patched", patched, {"invoice.exe"}, {"invoice.txt"}, {}},
      {"names differ", build_zip({{"invoice.exe", "invoice.txt"}}).bytes, {"invoice.exe"}, {"invoice.txt"}, {}},
      {"unicode path",
       build_zip({{"invoice.txt", "", "x", "invoice.exe"}}).bytes,
       {"invoice.txt"},
       {"invoice.txt"},
       {"invoice.exe", "invoice.exe"}},
      {"behind a gzip-like prefix", build_zip({exe}, gzip_like).bytes, {"invoice.exe"}, {"invoice.exe"}, {}},
      {"behind an xz-like prefix",
       build_zip({exe}, std::string("\xfd"
                                    "7zXZ\0junk",
                                    10))
           .bytes,
       {"invoice.exe"},
       {"invoice.exe"},
       {}},
      {"zip64",
       build_zip({readme, exe}, "", true).bytes,
       {"docs/readme.txt", "invoice.exe"},
       {"docs/readme.txt", "invoice.exe"},
       {}},
      {"zip64 behind a prefix", build_zip({exe}, "MZ stub", true).bytes, {"invoice.exe"}, {"invoice.exe"}, {}},
      {"data descriptors",
       build_zip({{"a.txt", "", "x", "", true}, {"invoice.exe", "", "y", "", true}}).bytes,
       {"a.txt", "invoice.exe"},
       {"a.txt", "invoice.exe"},
       {}},
      {"utf-8 flag, not utf-8",
       build_zip({{"\xff\xfeinvoice.exe", "", "x", "", false, 0x800}}).bytes,
       {"\xff\xfeinvoice.exe"},
       {"\xff\xfeinvoice.exe"},
       {}},
      {"empty zip", build_zip({}).bytes, {}, {}, {}},
      {"not a zip", "just some text PK but no zip", {}, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int result = 1;
    const views v = read_views(r.bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(v.central, r.central);
    EXPECT_EQ(v.local, r.local);
    EXPECT_EQ(v.unicode, r.unicode);
  }
}

// bsdtar, unzip and zipfile take a name up to its first NUL: each view
// yields that cut form after the name as stored, the same member's; a name
// with nothing before its NUL has no cut form.
TEST(zip_dir, a_name_is_also_cut_at_its_nul)
{
  const std::string nul_name("invoice.exe\0.pdf", 16);
  struct row {
    const char* name;
    entry e;
    names central, central_cut, local_cut, unicode_cut;
  } rows[] = {
      {"in both headers", {nul_name}, {"invoice.exe?.pdf"}, {"invoice.exe"}, {"invoice.exe"}, {}},
      {"in the local header only", {"invoice.pdf", nul_name}, {"invoice.pdf"}, {}, {"invoice.exe"}, {}},
      {"in the unicode path",
       {"invoice.pdf", "", "x", nul_name},
       {"invoice.pdf"},
       {},
       {},
       {"invoice.exe", "invoice.exe"}},
      {"in a directory's name",
       {std::string("d.exe\0x/readme.txt", 18)},
       {"d.exe?x/readme.txt"},
       {"d.exe"},
       {"d.exe"},
       {}},
      {"all NUL", {std::string(4, '\0')}, {"????"}, {}, {}, {}},
      {"NUL first", {std::string("\0invoice.exe", 12)}, {"?invoice.exe"}, {}, {}, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int result = 1;
    const built b = build_zip({r.e});
    const std::vector<seen> all = read_names(zip_dir_read, b.bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(names_of(all, member_view::zip_central), r.central);
    EXPECT_EQ(names_of(all, member_view::zip_central, true), r.central_cut);
    EXPECT_EQ(names_of(all, member_view::zip_local, true), r.local_cut);
    EXPECT_EQ(names_of(all, member_view::zip_unicode_path, true), r.unicode_cut);
    for (const seen& s : all) {
      EXPECT_TRUE(s.member.stored) << s.name;
      EXPECT_EQ(s.member.data_at, b.data_at[0]) << s.name;
    }
  }
}

// A streaming extractor stops at a damaged entry; the walk goes on to the
// next header, and the central directory still names it.
TEST(zip_dir, past_a_damaged_entry)
{
  std::string bytes = build_zip({{"a.txt", "", "some data"}, {"invoice.exe"}}).bytes;
  bytes.replace(18, 8, le(0x7fffffff, 4) + le(0x7fffffff, 4)); // the first entry's sizes
  views v = read_views(bytes);
  EXPECT_EQ(v.central, (names{"a.txt", "invoice.exe"}));
  EXPECT_EQ(v.local, (names{"a.txt", "invoice.exe"}));

  // Junk between the entries: no size leads past it.
  built b = build_zip({{"a.txt"}, {"invoice.exe"}});
  bytes = b.bytes;
  bytes.insert(b.data_at[0] + 5, "\x01\x02garbage PK\x03 not a header");
  v = read_views(bytes);
  EXPECT_EQ(v.local, (names{"a.txt", "invoice.exe"}));

  // A name length past the file's end ends that entry, not the walk.
  bytes = build_zip({{"a.txt"}, {"invoice.exe"}}).bytes;
  bytes.replace(26, 2, le(0xffff, 2));
  v = read_views(bytes);
  EXPECT_EQ(v.local, (names{"invoice.exe"}));
}

// Every cut of a valid zip: no read outside the file, and only names the
// whole zip holds (the cut ones are never yielded as their first bytes).
TEST(zip_dir, every_truncation_yields_only_whole_names)
{
  const built b = build_zip({{"first.txt", "", "abc", "first-u.txt"}, {"invoice.exe", "", "", "", true}}, "", true);
  for (std::size_t len = 0; len < b.bytes.size(); ++len) {
    SCOPED_TRACE(len);
    int result = 1;
    const std::vector<seen> all = read_names(zip_dir_read, b.bytes.substr(0, len), &result);
    EXPECT_EQ(result, 0);
    for (const seen& s : all) {
      EXPECT_TRUE(s.name == "first.txt" || s.name == "invoice.exe" || s.name == "first-u.txt") << s.name;
      if (s.member.stored) {
        EXPECT_LE(s.member.data_at + s.member.data_size, len);
      }
    }
  }
}

// Stored members say where their data lies, so a container inside can be
// read in turn; the central directory's offsets are moved by the prefix.
TEST(zip_dir, stored_members_give_their_data)
{
  const built b = build_zip({{"inner.zip", "", "PK inner bytes"}, {"b.txt", "", "bb"}}, "prefix!");
  const std::vector<seen> all = read_names(zip_dir_read, b.bytes);
  ASSERT_EQ(all.size(), 4u);
  for (const seen& s : all) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.member.stored);
    const std::size_t k = s.name == "inner.zip" ? 0 : 1;
    EXPECT_EQ(s.member.data_at, b.data_at[k]);
    EXPECT_EQ(b.bytes.substr(s.member.data_at, s.member.data_size), k == 0 ? "PK inner bytes" : "bb");
  }
}

// A member whose data is encrypted says so in every view, and gives no
// range: its bytes are not what they would be stored. Its name is as
// readable as any other.
TEST(zip_dir, encrypted_members_are_reported_without_their_data)
{
  struct Case {
    const char* name;
    std::uint16_t flags;
    bool encrypted;
  };
  const Case cases[] = {
      {"traditional or AES", 0x0001, true},
      {"strong encryption", 0x0041, true},
      {"strong bit alone", 0x0040, true},
      {"UTF-8 names", 0x0800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    entry e{"inner.zip", "", "PK inner bytes", "inner-u.zip"};
    e.flags = c.flags;
    const built b = build_zip({e, {"plain.txt"}});
    const std::vector<seen> all = read_names(zip_dir_read, b.bytes);
    ASSERT_EQ(all.size(), 6u);
    for (const seen& s : all) {
      SCOPED_TRACE(s.name);
      const bool first = s.name != "plain.txt";
      EXPECT_EQ(s.member.encrypted, first && c.encrypted);
      EXPECT_EQ(s.member.stored, !(first && c.encrypted));
      if (!s.member.stored) {
        EXPECT_EQ(s.member.data_at, 0u);
        EXPECT_EQ(s.member.data_size, 0u);
      }
    }
  }
}

// The reader reads a member at a range of a larger file as a whole file.
TEST(zip_dir, reads_a_range_of_a_file)
{
  const built inner = build_zip({{"invoice.exe"}});
  const std::string outer = "leading bytes" + inner.bytes + "trailing bytes after the end record";
  memory_file f(outer);
  std::vector<seen> all;
  EXPECT_EQ(zip_dir_read({f.fd, 13, inner.bytes.size()}, {collect, &all}), 0);
  EXPECT_EQ(names_of(all, member_view::zip_central), names{"invoice.exe"});
  EXPECT_EQ(names_of(all, member_view::zip_local), names{"invoice.exe"});
}

int stop_at_second(void* context, const dir_member&, const long_name&)
{
  return ++*static_cast<int*>(context) == 2 ? 7 : 0;
}

TEST(zip_dir, the_sink_stops_the_reading)
{
  const built b = build_zip({{"a"}, {"b"}, {"c"}});
  memory_file f(b.bytes);
  int calls = 0;
  EXPECT_EQ(zip_dir_read({f.fd, 0, b.bytes.size()}, {stop_at_second, &calls}), 7);
  EXPECT_EQ(calls, 2);
}

TEST(zip_dir, a_failed_read_is_reported)
{
  std::vector<seen> all;
  errno = 0;
  EXPECT_EQ(zip_dir_read({-1, 0, 100}, {collect, &all}), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
