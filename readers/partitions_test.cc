#include "readers/partitions.h"

#include "readers/dir_read_test.h"
#include "tests/disk_images.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test_disk::boot_record;
using test_disk::put_at_sector;

struct found {
  partition_scheme scheme;
  std::vector<std::vector<std::uint64_t>> parts; // {number, first sector, sectors}
  std::size_t dropped;
};

found read_table(const std::string& image)
{
  dir_test::memory_file f(image);
  dir_file disk{};
  EXPECT_NE(partitions_disk({f.fd, 0, image.size()}, &disk), -1);
  partition_table t{};
  EXPECT_EQ(partitions_read(disk, &t), 0);
  found out{t.scheme, {}, t.dropped};
  for (std::size_t k = 0; k < t.count; ++k) {
    EXPECT_LE(t.parts[k].at + t.parts[k].size, disk.size);
    out.parts.push_back({t.parts[k].number, t.parts[k].at / 512, t.parts[k].size / 512});
  }
  return out;
}

std::string image_of(std::size_t sectors, const std::string& mbr)
{
  std::string image(sectors * 512, '\0');
  put_at_sector(image, 0, mbr);
  return image;
}

TEST(Partitions, MbrPrimaryEntriesAreWindowsInsideTheImage)
{
  struct row {
    const char* what;
    std::vector<test_disk::mbr_entry> entries;
    std::vector<std::vector<std::uint64_t>> parts;
    std::size_t dropped;
  };
  const row rows[] = {
      {"two primaries, slots keep their numbers",
       {{0x0c, 64, 32}, {0, 0, 0}, {0x07, 100, 20, 0x80}},
       {{1, 64, 32}, {3, 100, 20}},
       0},
      {"one past the end is dropped", {{0x0c, 64, 32}, {0x0c, 100, 29}}, {{1, 64, 32}}, 1},
      {"overlapping ones are both read", {{0x0c, 10, 50}, {0x0c, 20, 50}}, {{1, 10, 50}, {2, 20, 50}}, 0},
      {"a start beyond 32 bits of bytes stays in sectors", {{0x0c, 0xfffffff0, 0x20}}, {}, 1},
  };
  for (const row& r : rows) {
    const found f = read_table(image_of(128, boot_record(r.entries)));
    EXPECT_EQ(f.scheme, partition_scheme::mbr) << r.what;
    EXPECT_EQ(f.parts, r.parts) << r.what;
    EXPECT_EQ(f.dropped, r.dropped) << r.what;
  }
}

TEST(Partitions, NotATable)
{
  // A FAT boot sector: a jump, a BIOS parameter block, code, 55 AA.
  std::string fat(512, '\0');
  fat.replace(0, 11, "\xeb\x3c\x90mkfs.fat");
  fat[13] = 4;
  fat.replace(0x3e, 40, std::string(40, '\x0e'));
  fat[510] = '\x55';
  fat[511] = '\xaa';
  // A DOS program padded to a sector, code where the entries stand.
  std::string program(512, '\x90');
  program.replace(0, 2, "MZ");
  program[510] = '\x55';
  program[511] = '\xaa';
  const std::string cases[] = {
      fat,
      program,
      boot_record({{0x0c, 0, 32}}),      // over the MBR itself
      boot_record({{0x0c, 8, 0}}),       // no sector
      boot_record({{0x0c, 8, 8, 0x01}}), // a boot flag neither 00 nor 80
      boot_record({}),                   // no entry with a type
      boot_record({{0x0c, 8, 8}}).substr(0, 510) + "\x55\xab",
  };
  for (const std::string& mbr : cases) {
    EXPECT_FALSE(partitions_mbr_plausible(reinterpret_cast<const unsigned char*>(mbr.data()), mbr.size()));
    const found f = read_table(image_of(64, mbr));
    EXPECT_EQ(f.scheme, partition_scheme::none);
    EXPECT_TRUE(f.parts.empty());
  }
}

TEST(Partitions, LogicalPartitionsFollowTheChainForwardOnly)
{
  // An extended partition from sector 100: its records at 100 and 150.
  std::string image = image_of(400, boot_record({{0x0c, 8, 40}, {0x0f, 100, 200}}));
  put_at_sector(image, 100, boot_record({{0x07, 2, 30}, {0x05, 50, 60}}));
  put_at_sector(image, 150, boot_record({{0x0b, 4, 20}}));
  found f = read_table(image);
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{1, 8, 40}, {5, 102, 30}, {6, 154, 20}}));
  EXPECT_EQ(f.dropped, 0u);

  // The second record points back at the first: the chain ends there.
  put_at_sector(image, 150, boot_record({{0x0b, 4, 20}, {0x05, 0, 10}}));
  f = read_table(image);
  EXPECT_EQ(f.parts.size(), 3u);
  EXPECT_EQ(f.dropped, 1u);

  // A record pointing at itself.
  put_at_sector(image, 100, boot_record({{0x07, 2, 30}, {0x05, 0, 60}}));
  f = read_table(image);
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{1, 8, 40}, {5, 102, 30}}));
  EXPECT_EQ(f.dropped, 1u);

  // A logical partition reaching past its extended partition.
  put_at_sector(image, 100, boot_record({{0x07, 2, 300}}));
  f = read_table(image);
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{1, 8, 40}}));
  EXPECT_EQ(f.dropped, 1u);
}

TEST(Partitions, AChainOfRecordsIsBounded)
{
  const int records = partitions_logical_max + 10;
  std::string image = image_of(10 + 4 * records, boot_record({{0x05, 8, static_cast<std::uint32_t>(4 * records)}}));
  for (int k = 0; k < records; ++k)
    put_at_sector(image, 8 + 4 * static_cast<std::uint64_t>(k),
                  boot_record({{0x07, 1, 2}, {0x05, static_cast<std::uint32_t>(4 * (k + 1)), 4}}));
  const found f = read_table(image);
  EXPECT_EQ(f.parts.size(), static_cast<std::size_t>(partitions_logical_max));
  EXPECT_EQ(f.parts.back()[0], static_cast<std::uint64_t>(4 + partitions_logical_max));
  EXPECT_GE(f.dropped, 1u);
}

TEST(Partitions, Gpt)
{
  found f = read_table(test_disk::gpt_image(400, {{34, 99}, {100, 299}}));
  EXPECT_EQ(f.scheme, partition_scheme::gpt);
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{1, 34, 66}, {2, 100, 200}}));
  EXPECT_EQ(f.dropped, 0u);

  // Over its own header or entry array, past the end, reversed: dropped.
  f = read_table(test_disk::gpt_image(400, {{1, 40}, {20, 50}, {300, 400}, {60, 50}, {40, 49}}));
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{5, 40, 10}}));
  EXPECT_EQ(f.dropped, 4u);

  // An array of more entries than are read: the first gpt_entries_max.
  std::vector<test_disk::gpt_entry> many;
  for (std::uint64_t k = 0; k < 2 * gpt_entries_max; ++k) many.push_back({1000 + k, 1000 + k});
  std::string image = test_disk::gpt_image(2000, {}, 2 * gpt_entries_max);
  for (std::size_t k = 0; k < many.size(); ++k) {
    std::string e(128, '\0');
    e[0] = '\x01';
    test_disk::put_le(e, 32, many[k].first, 8);
    test_disk::put_le(e, 40, many[k].last, 8);
    image.replace(1024 + 128 * k, 128, e);
  }
  f = read_table(image);
  EXPECT_EQ(f.parts.size(), std::size_t{gpt_entries_max});
  EXPECT_EQ(f.parts.back(), (std::vector<std::uint64_t>{gpt_entries_max, 1000 + gpt_entries_max - 1, 1}));
  EXPECT_EQ(f.dropped, std::size_t{gpt_entries_max});

  // Headers whose sizes do not hold (an entry size past the bound, an
  // array of millions of entries past the disk's end): the protective MBR
  // alone, no partition.
  for (const auto& [at, value] : {std::pair{84, 4096u}, std::pair{80, 4000000u}}) {
    image = test_disk::gpt_image(400, {{34, 99}});
    test_disk::put_le(image, 512 + static_cast<std::size_t>(at), value, 4);
    f = read_table(image);
    EXPECT_EQ(f.scheme, partition_scheme::mbr);
    EXPECT_TRUE(f.parts.empty());
  }
}

TEST(Partitions, AFixedVhdIsItsDataBeforeTheFooter)
{
  const std::string disk = image_of(128, boot_record({{0x0c, 64, 64}}));
  found f = read_table(test_disk::fixed_vhd(disk));
  EXPECT_EQ(f.parts, (std::vector<std::vector<std::uint64_t>>{{1, 64, 64}}));
  // The same entry in a raw image one sector shorter ends past it.
  f = read_table(disk.substr(0, disk.size() - 512));
  EXPECT_TRUE(f.parts.empty());
  EXPECT_EQ(f.dropped, 1u);
  // A dynamic VHD's footer: not a disk of raw sectors.
  std::string dynamic = test_disk::fixed_vhd(disk);
  test_disk::put_be(dynamic, dynamic.size() - 512 + 60, 3, 4);
  dir_test::memory_file file(dynamic);
  dir_file d{};
  EXPECT_EQ(partitions_disk({file.fd, 0, dynamic.size()}, &d), 0);
  EXPECT_EQ(d.size, dynamic.size());
}

} // namespace
