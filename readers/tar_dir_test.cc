/*
 * Tests that build tar archives byte by byte and check every name tar_dir_read yields, per member
 * view, plus tar_header_valid on single blocks. tar_entry writes one header with a valid unsigned
 * checksum and pads its data to whole blocks; pax_record builds records whose length prefix counts
 * itself. The main test is table-driven: each row gives the archive's bytes and the names expected
 * in each view, in the order yielded.
 */
#include "readers/tar_dir.h"

#include "readers/dir_read_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace dir_test;

namespace {

// v7 writes no magic; ustar writes "ustar\0" with version "00" and a prefix; gnu writes "ustar
// \0", which the reader takes as having no prefix field.
enum class layout { v7, ustar, gnu };

// One header block with its checksum, and the data padded to blocks.
std::string tar_entry(const std::string& name, char type, const std::string& data, layout form = layout::ustar,
                      const std::string& prefix = "")
{
  // The block starts all NUL, so any field not written ends in a NUL, which octal_field accepts as
  // a terminator.
  std::string h(512, '\0');
  // Only the 100-byte name field is filled; longer names must come from an 'L' or pax entry.
  h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
  h.replace(100, 7, "0000644");
  char size[13];
  // Eleven octal digits in the 12-byte size field, the twelfth left NUL: 5 data bytes give
  // "00000000005".
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
  h.replace(124, 11, size);
  h.replace(136, 11, "00000000000");
  h[156] = type;
  if (form == layout::ustar) {
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    h.replace(345, prefix.size(), prefix);
  } else if (form == layout::gnu) {
    h.replace(257, 8, std::string("ustar  \0", 8));
  }
  // The checksum field counts as eight blanks while summing, as tar_header_valid reads it.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  // An unsigned sum, matching the reader's unsigned branch.
  for (unsigned char c : h) sum += c;
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  // Six digits and a NUL at 148..154; byte 155 stays a blank.
  h.replace(148, 7, std::string(check, 6) + '\0');
  std::string padded = data;
  // Rounds up to whole blocks: 2 bytes pad to 512, 0 stay 0, 512 stay 512.
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return h + padded;
}

std::string pax_record(const std::string& key, const std::string& value)
{
  const std::string body = " " + key + "=" + value + "\n";
  // The length includes its own digits, so it grows until they fit: body " path=a\n" (8 bytes)
  // gives 9, "9 path=a\n"; a 98-byte body rejects 99 and 100, settling on 101.
  std::size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

// Two zero blocks; the reader already stops at the first, since an all-zero block is no header.
const std::string end_blocks(1024, '\0');
using names = std::vector<std::string>;

// Besides 'x', bsdtar and Python's tarfile read a member's name from
// Solaris' 'X' and from GNU.sparse.name, which GNU tar's sparse formats (0.1
// with a map, 1.0 with its version and a header named GNUSparseFile.N/...)
// put the real name in. A NUL in a pax value leaves bsdtar the bytes before
// it; a value that starts with one names nothing there. A header longer
// than the archive names nothing.
TEST(tar_dir, every_name_of_every_layout)
{
  // 162 bytes, so the header below keeps only its first 100.
  const std::string long_name = std::string(150, 'd') + "/invoice.exe";
  const std::string member = tar_entry("invoice.txt", '0', "x");
  const std::string sparse10 = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                               pax_record("GNU.sparse.name", "invoice.exe") + pax_record("GNU.sparse.realsize", "1");
  std::string past_end = tar_entry("h", 'X', pax_record("path", "invoice.exe"));
  // Only the header block is kept: its stated size runs past the file's end, so the reader stops
  // there.
  past_end.resize(512);
  // The length argument keeps the NUL inside the 16 bytes.
  const std::string nul_name("invoice.exe\0.pdf", 16);
  struct row {
    const char* name;
    std::string bytes;
    // Expected names per view; pax_cut and sparse_cut list those expected when names_of gets true,
    // as in the "NUL in a path" row where only the bytes before the NUL appear.
    names header, gnu_long, pax;
    names pax_cut{}, sparse{}, sparse_cut{};
  } rows[] = {
      {"v7",
       tar_entry("readme.txt", '0', "hi", layout::v7) + tar_entry("invoice.exe", '0', "x", layout::v7) + end_blocks,
       {"readme.txt", "invoice.exe"},
       {},
       {}},
      {"ustar prefix",
       tar_entry("invoice.exe", '0', "x", layout::ustar, "some/dir") + end_blocks,
       {"some/dir/invoice.exe"},
       {},
       {}},
      {"gnu has no prefix", tar_entry("invoice.exe", '0', "x", layout::gnu) + end_blocks, {"invoice.exe"}, {}, {}},
      {"gnu long name",
       tar_entry("././@LongLink", 'L', long_name + '\0', layout::gnu) +
           tar_entry(long_name.substr(0, 100), '0', "x", layout::gnu) + end_blocks,
       {long_name.substr(0, 100)},
       {long_name},
       {}},
      {"pax path differs",
       tar_entry("PaxHeaders/x", 'x', pax_record("mtime", "1") + pax_record("path", "invoice.exe")) +
           tar_entry("invoice.txt", '0', "x") + end_blocks,
       {"invoice.txt"},
       {},
       {"invoice.exe"}},
      {"pax global path",
       tar_entry("GlobalHead", 'g', pax_record("path", "setup.exe")) + tar_entry("a.txt", '0', "") + end_blocks,
       {"a.txt"},
       {},
       {"setup.exe"}},
      {"pax last path wins",
       tar_entry("h", 'x', pax_record("path", "a.exe") + pax_record("path", "b.scr")) + tar_entry("c.txt", '0', "") +
           end_blocks,
       {"c.txt"},
       {},
       {"b.scr"}},
      {"directory and file",
       tar_entry("dir/", '5', "") + tar_entry("dir/run.bat", '0', "@echo") + end_blocks,
       {"dir/", "dir/run.bat"},
       {},
       {}},
      {"ends at a zero block",
       tar_entry("a.txt", '0', "") + end_blocks + tar_entry("hidden.exe", '0', ""),
       {"a.txt"},
       {},
       {}},
      {"announced but never followed", tar_entry("././@LongLink", 'L', "lost.exe"), {}, {"lost.exe"}, {}},
      {"not a tar", std::string(2048, 'x'), {}, {}, {}},
      {"solaris X",
       tar_entry("h", 'X', pax_record("path", "invoice.exe")) + member,
       {"invoice.txt"},
       {},
       {"invoice.exe"}},
      {"sparse 0.1",
       tar_entry("h", 'x',
                 pax_record("GNU.sparse.size", "1") + pax_record("GNU.sparse.numblocks", "1") +
                     pax_record("GNU.sparse.name", "invoice.exe") + pax_record("GNU.sparse.map", "0,1")) +
           member,
       {"invoice.txt"},
       {},
       {},
       {},
       {"invoice.exe"}},
      {"sparse 1.0",
       tar_entry("h", 'x', sparse10) + tar_entry("GNUSparseFile.0/invoice.txt", '0', "x"),
       {"gnusparsefile.0/invoice.txt"},
       {},
       {},
       {},
       {"invoice.exe"}},
      {"sparse name in X, path too",
       tar_entry("h", 'X', pax_record("GNU.sparse.name", "a.exe") + pax_record("path", "b.scr")) + member,
       {"invoice.txt"},
       {},
       {"b.scr"},
       {},
       {"a.exe"}},
      {"global sparse name",
       tar_entry("g", 'g', pax_record("GNU.sparse.name", "setup.exe")) + member,
       {"invoice.txt"},
       {},
       {},
       {},
       {"setup.exe"}},
      {"keys that only start like ours",
       tar_entry("h", 'x', pax_record("GNU.sparse.namex", "a.exe") + pax_record("paths", "b.exe")) + member,
       {"invoice.txt"},
       {},
       {}},
      {"NUL in a path",
       tar_entry("h", 'x', pax_record("path", nul_name)) + member,
       {"invoice.txt"},
       {},
       {"invoice.exe?.pdf"},
       {"invoice.exe"}},
      {"NUL in a sparse name",
       tar_entry("h", 'x', pax_record("GNU.sparse.name", nul_name)) + member,
       {"invoice.txt"},
       {},
       {},
       {},
       {"invoice.exe?.pdf"},
       {"invoice.exe"}},
      {"path all NUL",
       tar_entry("h", 'x', pax_record("path", std::string(3, '\0'))) + member,
       {"invoice.txt"},
       {},
       {"???"}},
      {"path starting with NUL",
       tar_entry("h", 'x', pax_record("path", std::string(1, '\0') + nul_name)) + member,
       {"invoice.txt"},
       {},
       {"?invoice.exe?.pdf"}},
      {"X header past the end", member + past_end, {"invoice.txt"}, {}, {}},
      {"sparse header past the end",
       member + tar_entry("h", 'x', sparse10).substr(0, 512 + 40),
       {"invoice.txt"},
       {},
       {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set to 1, not 0, so the check against 0 cannot pass on the initial value alone.
    int result = 1;
    const std::vector<seen> all = read_names(tar_dir_read, r.bytes, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(names_of(all, member_view::tar_header), r.header);
    EXPECT_EQ(names_of(all, member_view::tar_long_name), r.gnu_long);
    EXPECT_EQ(names_of(all, member_view::tar_pax_path), r.pax);
    EXPECT_EQ(names_of(all, member_view::tar_pax_path, true), r.pax_cut);
    EXPECT_EQ(names_of(all, member_view::tar_sparse_name), r.sparse);
    EXPECT_EQ(names_of(all, member_view::tar_sparse_name, true), r.sparse_cut);
  }
}

TEST(tar_dir, a_header_is_known_by_its_checksum)
{
  // A v7 header, with no magic, so only the checksum makes it valid.
  const std::string good = tar_entry("a.txt", '0', "", layout::v7);
  auto valid = [](const std::string& b) { return tar_header_valid(reinterpret_cast<const unsigned char*>(b.data())); };
  EXPECT_TRUE(valid(good));
  std::string flipped = good;
  // Changing 'a' to 'b' adds one to the sum, which no longer matches the stored checksum.
  flipped[0] = 'b';
  EXPECT_FALSE(valid(flipped));
  EXPECT_FALSE(valid(std::string(512, '\0')));
  // Old writers summed signed bytes.
  std::string high = good;
  // 0xE9 counts 233 unsigned but -23 signed; the sums differ by 256, so only the signed branch can
  // match.
  high[1] = '\xe9';
  high.replace(148, 8, "        ");
  int sum = 0;
  for (char c : high) sum += static_cast<signed char>(c);
  char check[8];
  std::snprintf(check, sizeof check, "%06o", sum);
  high.replace(148, 7, std::string(check, 6) + '\0');
  EXPECT_TRUE(valid(high));
}

// A damaged header ends the view with the names read so far; a size past
// the end ends it too; every cut of a valid tar yields whole names only.
TEST(tar_dir, damage_keeps_the_names_read_so_far)
{
  std::string bytes = tar_entry("a.txt", '0', "x") + tar_entry("b.exe", '0', "y") + end_blocks;
  std::string damaged = bytes;
  // Byte 1029 lies in b.exe's name field; flipping a bit breaks its checksum, so reading stops
  // after a.txt.
  damaged[512 * 2 + 5] ^= 1;
  EXPECT_EQ(names_of(read_names(tar_dir_read, damaged), member_view::tar_header), names{"a.txt"});
  std::string huge = tar_entry("a.txt", '0', "x");
  // Octal 77777777777 is 2^33-1 bytes, past the file's end, so the reader stops before yielding.
  huge.replace(124, 11, "77777777777");
  EXPECT_TRUE(read_names(tar_dir_read, huge + end_blocks).empty());
  // Cuts every 7 bytes; each yielded member's data must lie wholly inside the cut.
  for (std::size_t len = 0; len < bytes.size(); len += 7) {
    SCOPED_TRACE(len);
    for (const seen& s : read_names(tar_dir_read, bytes.substr(0, len))) {
      EXPECT_TRUE(s.name == "a.txt" || s.name == "b.exe") << s.name;
      EXPECT_LE(s.member.data_at + s.member.data_size, len);
    }
  }
}

TEST(tar_dir, regular_members_give_their_data)
{
  // The regular '0' member gets its data range; the '5' directory is not marked stored.
  const std::string bytes = tar_entry("inner.zip", '0', "PK data") + tar_entry("d/", '5', "") + end_blocks;
  const std::vector<seen> all = read_names(tar_dir_read, bytes);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].member.stored);
  EXPECT_EQ(bytes.substr(all[0].member.data_at, all[0].member.data_size), "PK data");
  EXPECT_FALSE(all[1].member.stored);
}

} // namespace

namespace {

// Headers past the cap are not read: limit - 1, limit and limit + 1 entries.
TEST(tar_dir, entries_past_the_cap_are_not_read)
{
  const std::string one = tar_entry("a.txt", '0', "");
  for (std::size_t entries : {tar_entries_max - 1, tar_entries_max, tar_entries_max + 1}) {
    SCOPED_TRACE(entries);
    std::string bytes;
    // Each entry is one 512-byte header with no data, so the largest case is about 32 MiB.
    bytes.reserve(entries * one.size() + 1024);
    for (std::size_t k = 0; k < entries; ++k) bytes += one;
    // The cap counts headers, so with one more entry than the cap, the last entry and the end
    // blocks are never read.
    EXPECT_EQ(read_names(tar_dir_read, bytes + end_blocks).size(), std::min(entries, tar_entries_max));
  }
}

} // namespace
