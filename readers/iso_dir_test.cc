/*
 * Tests iso_dir_read against images that genisoimage builds with Joliet and Rock Ridge, so
 * genisoimage must be on the path or the tests fail at their first assert. Each test patches bytes
 * of one image so that only one tree's name changes, reads it through read_names, and checks the
 * names yielded for each member_view. Each file's content is its own relative path, which lets a
 * test check a member's data offsets against the image.
 */
#include "readers/iso_dir.h"

#include "readers/dir_read_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace dir_test;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// An image of these files (relative paths) made by Debian's genisoimage
// with Joliet and Rock Ridge.
std::string make_iso(const std::vector<std::string>& files)
{
  // mkdtemp fills in the XXXXXX of the buffer in place; on failure the empty string it returns
  // makes the callers' ASSERT_FALSE(empty) stop the test.
  std::string dir = (fs::temp_directory_path() / "iso_dir_test.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "";
  fs::create_directories(dir + "/tree");
  for (const std::string& f : files) {
    fs::create_directories((fs::path(dir) / "tree" / f).parent_path());
    std::ofstream(dir + "/tree/" + f) << f;
  }
  const std::string cmd = "genisoimage -quiet -J -R -o '" + dir + "/image.iso' '" + dir + "/tree' 2>&1";
  std::string bytes;
  // Any nonzero exit from genisoimage leaves bytes empty, the same failure signal as mkdtemp's.
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(dir + "/image.iso", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  fs::remove_all(dir);
  return bytes;
}

std::string utf16be(const std::string& ascii)
{
  std::string out;
  // A zero byte before each ASCII byte gives big-endian UTF-16, so "ab" becomes "\0a\0b", which is
  // how the Joliet tree stores the names patched below.
  for (char c : ascii) out += std::string(1, '\0') + c;
  return out;
}

// Replaces every occurrence of from by to (the same length).
std::string patched(std::string bytes, const std::string& from, const std::string& to)
{
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    // Only to.size() bytes are overwritten, so with equal lengths every offset in the image stays
    // put; the search then resumes one byte past the match.
    bytes.replace(at, to.size(), to);
  }
  return bytes;
}

using names = std::vector<std::string>;

// Trees are read depth first; the tests state names in any order.
names sorted(names n)
{
  std::sort(n.begin(), n.end());
  return n;
}

TEST(iso_dir, every_tree_of_an_image)
{
  const std::string plain = make_iso({"dir/readme.txt", "setup.txt", "noext"});
  ASSERT_FALSE(plain.empty()) << "genisoimage";
  // One row per image: the expected names in each of the four views, compared after sorting
  // because read order is depth first.
  struct row {
    const char* name;
    std::string bytes;
    names primary, bare, joliet, rock_ridge;
  } rows[] = {
      {"plain",
       plain,
       {"dir", "noext.;1", "setup.txt;1", "dir/readme.txt;1"},
       {"noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"}},
      {"joliet differs",
       patched(plain, utf16be("setup.txt"), utf16be("setup.exe")),
       {"dir", "noext.;1", "setup.txt;1", "dir/readme.txt;1"},
       {"noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.exe", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"}},
      {"rock ridge differs",
       patched(plain, "NM\x0e\x01\x00setup.txt", std::string("NM\x0e\x01\x00setup.exe", 14)),
       {"dir", "noext.;1", "setup.txt;1", "dir/readme.txt;1"},
       {"noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.exe", "dir/readme.txt"}},
      {"primary differs",
       patched(plain, "SETUP.TXT;1", "SETUP.EXE;1"),
       {"dir", "noext.;1", "setup.exe;1", "dir/readme.txt;1"},
       {"noext", "setup.exe", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"}},
      {"directory renamed in rock ridge",
       patched(plain,
               std::string("NM\x08\x01\x00"
                           "dir",
                           8),
               std::string("NM\x08\x01\x00"
                           "x.y",
                           8)),
       {"dir", "noext.;1", "setup.txt;1", "dir/readme.txt;1"},
       {"noext", "setup.txt", "dir/readme.txt"},
       {"dir", "noext", "setup.txt", "dir/readme.txt"},
       {"x.y", "noext", "setup.txt", "x.y/readme.txt"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting at 1 proves read_names wrote the 0 that the test expects.
    int result = 1;
    const std::vector<seen> all = read_names(iso_dir_read, r.bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sorted(names_of(all, member_view::iso_primary)), sorted(r.primary));
    EXPECT_EQ(sorted(names_of(all, member_view::iso_primary_bare)), sorted(r.bare));
    EXPECT_EQ(sorted(names_of(all, member_view::iso_joliet)), sorted(r.joliet));
    EXPECT_EQ(sorted(names_of(all, member_view::iso_rock_ridge)), sorted(r.rock_ridge));
  }
}

// A NUL in a name, in any tree: bsdtar shows each component up to its own
// NUL, so the path is yielded so cut too; a name with nothing before its
// NUL has no cut form.
TEST(iso_dir, a_name_is_also_cut_at_its_nul)
{
  const std::string plain = make_iso({"dir/readme.txt", "setup.exe.pdf", "abc.exe.txt", "first.txt"});
  ASSERT_FALSE(plain.empty()) << "genisoimage";
  // Builds a Rock Ridge NM entry: the length byte counts the 5 header bytes plus the name, so
  // "dir" gets 8; version 1, flags 0.
  auto nm = [](const std::string& name) {
    return "NM" + std::string(1, static_cast<char>(5 + name.size())) + "\x01\x00"s + name;
  };
  std::string bytes = patched(plain, "ABC_EXE.TXT;1", "ABC.EXE\0TXT;1"s);
  bytes = patched(bytes, utf16be("setup.exe.pdf"), utf16be("setup.exe\0pdf"s));
  bytes = patched(bytes, nm("setup.exe.pdf"), nm("setup.exe\0pdf"s));
  bytes = patched(bytes, nm("dir"), nm("d\0r"s));
  bytes = patched(bytes, nm("first.txt"), nm("\0irst.txt"s));
  // Zeroes all 18 bytes of first.txt's Joliet name (9 UTF-16 units), so that name has nothing
  // before its NUL and has no cut form.
  bytes = patched(bytes, utf16be("first.txt"), std::string(18, '\0'));
  int result = 1;
  const std::vector<seen> all = read_names(iso_dir_read, bytes, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(names_of(all, member_view::iso_primary, true), (names{"abc.exe"}));
  EXPECT_EQ(names_of(all, member_view::iso_primary_bare, true), (names{"abc.exe"}));
  EXPECT_EQ(names_of(all, member_view::iso_joliet, true), (names{"setup.exe"}));
  // The NUL in the Rock Ridge directory name "d\0r" cuts both the directory and the path below it
  // to "d".
  EXPECT_EQ(sorted(names_of(all, member_view::iso_rock_ridge, true)), (names{"d", "d/readme.txt", "setup.exe"}));
  const names rock_ridge = names_of(all, member_view::iso_rock_ridge);
  // The uncut name stays listed as well, with its NUL shown as '?'.
  EXPECT_NE(std::find(rock_ridge.begin(), rock_ridge.end(), "d?r/readme.txt"), rock_ridge.end());
  EXPECT_NE(std::find(rock_ridge.begin(), rock_ridge.end(), "?irst.txt"), rock_ridge.end());
  const names joliet = names_of(all, member_view::iso_joliet);
  EXPECT_NE(std::find(joliet.begin(), joliet.end(), "?????????"), joliet.end());
}

TEST(iso_dir, files_give_their_data)
{
  const std::string iso = make_iso({"inner.zip"});
  for (const seen& s : read_names(iso_dir_read, iso)) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.member.stored);
    EXPECT_EQ(iso.substr(s.member.data_at, s.member.data_size), "inner.zip");
  }
}

// A directory that points at the root again ends; one that points outside
// is skipped; every cut of an image yields only names it holds.
TEST(iso_dir, damage_ends_a_tree_not_the_run)
{
  const std::string iso = make_iso({"a/b/c.txt"});
  ASSERT_FALSE(iso.empty());
  // The root's extent, from the primary descriptor's root record.
  const std::string root_extent = iso.substr(16 * 2048 + 156 + 2, 8);
  // The primary tree's record of "A": name length 1, a directory (the path
  // tables spell "A" too).
  std::size_t a_record = 0;
  for (std::size_t at = iso.find(std::string("\x01"
                                             "A",
                                             2));
       at != std::string::npos && a_record == 0; at = iso.find(std::string("\x01"
                                                                           "A",
                                                                           2),
                                                               at + 1)) {
    // A directory record puts its name length at offset 32, so a real match has a record length of
    // at least 34 and the directory flag (bit 2) at offset 25; path-table hits fail these checks.
    if (at >= 32 && static_cast<unsigned char>(iso[at - 32]) >= 34 && (iso[at - 32 + 25] & 2) != 0) a_record = at - 32;
  }
  ASSERT_NE(a_record, 0u);
  std::string cycle = iso;
  // A's extent now points at the root, a cycle that the read must still end with result 0.
  cycle.replace(a_record + 2, 8, root_extent);
  int result = 1;
  const std::vector<seen> looped = read_names(iso_dir_read, cycle, &result);
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(looped.empty());

  std::string outside = iso;
  // Both-endian block 0x7fffffff, far beyond any image, so the primary and Rock Ridge trees skip
  // A's contents.
  outside.replace(a_record + 2, 8, le(0x7fffffff, 4) + be(0x7fffffff, 4));
  const std::vector<seen> skipped = read_names(iso_dir_read, outside);
  for (const seen& s : skipped) {
    // The Joliet tree has a directory record of its own.
    if (s.view != member_view::iso_joliet) {
      EXPECT_EQ(s.name.find("c.txt"), std::string::npos) << s.name;
    }
  }
  // The Joliet tree keeps its own untouched record of A, so it still lists the whole path.
  EXPECT_EQ(names_of(skipped, member_view::iso_joliet), (names{"a", "a/b", "a/b/c.txt"}));

  // Every cut of the image, in steps of 1021 bytes, must yield only names under "a" and data lying
  // inside the cut.
  for (std::size_t len = 0; len < iso.size(); len += 1021) {
    SCOPED_TRACE(len);
    for (const seen& s : read_names(iso_dir_read, iso.substr(0, len))) {
      EXPECT_TRUE(s.name.starts_with("a")) << s.name;
      EXPECT_LE(s.member.data_at + s.member.data_size, len);
    }
  }
}

} // namespace
