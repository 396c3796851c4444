#include "readers/exfat_dir.h"

#include "readers/dir_read_test.h"
#include "tests/disk_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dir_test::names_of;
using test_disk::exfat_set;
using test_disk::utf16;

std::vector<std::string> names(const std::string& image, int* result = nullptr)
{
  return names_of(dir_test::read_names(exfat_dir_read, image, result), member_view::exfat_name);
}

TEST(ExfatDir, NamesWithTheirDirectories)
{
  test_disk::exfat v(16);
  // A label and an allocation bitmap come first, as a formatter writes them.
  std::string label(32, '\0');
  label[0] = '\x83';
  std::string bitmap(32, '\0');
  bitmap[0] = '\x81';
  std::string root = label + bitmap + exfat_set(utf16("Invoice.EXE"), false, 0, 0, false) +
                     exfat_set(utf16("papers"), true, 3, 1024, false) +
                     // A name over two entries, and one in Cyrillic.
                     exfat_set(utf16("a rather long report name.pdf"), false, 0, 0, false) +
                     exfat_set(u"\u0441\u0447\u0435\u0442.scr", false, 0, 0, false);
  v.put(2, 0, root);
  // papers spans clusters 3 and 7 by its FAT chain.
  v.fat(3, 7);
  v.fat(7, 0xffffffff);
  v.put(3, 0, exfat_set(utf16("inner"), true, 9, 512, true) + exfat_set(utf16("one.txt"), false, 0, 0, false));
  // Unused entries, then a set that crosses into cluster 7.
  std::string unused(32 * 8, '\0');
  for (std::size_t k = 0; k < 8; ++k) unused[32 * k] = '\x05';
  v.put(3, 6, unused);
  v.put(3, 14, exfat_set(utf16("two.js"), false, 0, 0, false).substr(0, 64));
  v.put(7, 0, exfat_set(utf16("two.js"), false, 0, 0, false).substr(64));
  v.put(7, 1, exfat_set(utf16("three.doc"), false, 0, 0, false));
  v.put(9, 0, exfat_set(utf16("deep.exe"), false, 0, 0, false));
  int r = -2;
  EXPECT_EQ(names(v.bytes, &r),
            (std::vector<std::string>{"invoice.exe", "papers", "papers/inner", "papers/inner/deep.exe",
                                      "papers/one.txt", "papers/two.js", "papers/three.doc",
                                      "a rather long report name.pdf", "\xd1\x81\xd1\x87\xd0\xb5\xd1\x82.scr"}));
  EXPECT_EQ(r, 0);
}

TEST(ExfatDir, SetsThatDoNotHoldTogether)
{
  test_disk::exfat v(8);
  std::string deleted = exfat_set(utf16("gone.exe"), false, 0, 0, false);
  deleted[0] = '\x05';
  std::string cut = exfat_set(utf16("cut.exe"), false, 0, 0, false);
  cut = cut.substr(0, 64); // the set claims a name entry that never comes
  std::string no_stream = exfat_set(utf16("nostream.exe"), false, 0, 0, false);
  no_stream[32] = '\xc1';
  std::string end(32, '\0');
  v.put(2, 0,
        deleted + cut + no_stream + exfat_set(utf16("kept.txt"), false, 0, 0, false) + end +
            exfat_set(utf16("after-the-end.exe"), false, 0, 0, false));
  EXPECT_EQ(names(v.bytes), (std::vector<std::string>{"kept.txt"}));
}

TEST(ExfatDir, StoredDataOfAContiguousFile)
{
  test_disk::exfat v(8);
  v.put(2, 0,
        exfat_set(utf16("in.zip"), false, 4, 700, true) + exfat_set(utf16("chained.zip"), false, 6, 100, false) +
            exfat_set(utf16("outside.zip"), false, 7, 100000, true));
  const std::vector<dir_test::seen> all = dir_test::read_names(exfat_dir_read, v.bytes);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].member.stored);
  EXPECT_EQ(all[0].member.data_at, v.at(4));
  EXPECT_EQ(all[0].member.data_size, 700u);
  EXPECT_FALSE(all[1].member.stored);
  EXPECT_FALSE(all[2].member.stored);
}

TEST(ExfatDir, LoopsAndFloodsEnd)
{
  // The root's chain loops on itself; a directory holds its own parent.
  test_disk::exfat loop(8);
  loop.fat(2, 3);
  loop.fat(3, 2);
  loop.put(2, 0, exfat_set(utf16("a.txt"), false, 0, 0, false) + exfat_set(utf16("up"), true, 2, 1 << 20, false));
  int r = -2;
  const std::vector<std::string> got = names(loop.bytes, &r);
  EXPECT_EQ(r, 0);
  ASSERT_FALSE(got.empty());
  EXPECT_LE(got.size(), 3 * 8u);

  // Directories nested deeper than the bound: the deepest are not entered.
  const std::uint32_t levels = exfat_depth_max + 4;
  test_disk::exfat deep(levels + 2);
  for (std::uint32_t k = 0; k < levels; ++k) deep.put(2 + k, 0, exfat_set(utf16("d"), true, 3 + k, 512, true));
  const std::vector<std::string> dirs = names(deep.bytes);
  EXPECT_EQ(dirs.size(), exfat_depth_max + 1);

  // A volume of millions of tiny entries, in a directory of one run of
  // clusters: the walk ends at its bound.
  const std::uint32_t clusters = 1 << 15;
  test_disk::exfat flood(clusters);
  flood.put(2, 0, exfat_set(utf16("flood"), true, 3, std::uint64_t{clusters - 1} * 512, true));
  const std::string one = exfat_set(utf16("x"), false, 0, 0, false);
  std::string sets;
  while (sets.size() + one.size() <= std::size_t{clusters - 1} * 512) sets += one;
  flood.put(3, 0, sets);
  EXPECT_EQ(names(flood.bytes, &r).size(), 1 + (exfat_entries_max - 3) / 3);
  EXPECT_EQ(r, 0);
}

TEST(ExfatDir, NotExfat)
{
  const std::string short_image(300, '\0');
  test_disk::exfat v(8);
  v.put(2, 0, exfat_set(utf16("a.exe"), false, 0, 0, false));
  std::string fat_bpb = v.bytes;
  fat_bpb[11] = 2; // a FAT BIOS parameter block where exFAT has zeros
  std::string shift = v.bytes;
  shift[109] = 20; // clusters past 32 MiB
  std::string root = v.bytes;
  test_disk::put_le(root, 96, 9, 4); // a root past the cluster count
  for (const std::string& image : {short_image, fat_bpb, shift, root}) {
    int r = -2;
    EXPECT_TRUE(names(image, &r).empty());
    EXPECT_EQ(r, 0);
  }
  EXPECT_TRUE(exfat_boot_sector(reinterpret_cast<const unsigned char*>(v.bytes.data()), v.bytes.size()));
}

} // namespace
