// The partition table reader over arbitrary bytes, and over MBRs and GPTs
// built here from the input, entries free to point anywhere: the windows
// are exactly the model's (inside the disk, clear of the table, in the
// table's order), and any bytes give windows inside the disk, clear of the
// first sector, within the bounds.
#include "fuzz/fuzz_dir.h"
#include "readers/partitions.h"
#include "tests/disk_images.h"

using namespace fuzz_dir;

namespace {

struct window {
  std::uint64_t at;
  std::uint64_t size;
  unsigned number;
  bool operator==(const window&) const = default;
};

std::vector<window> read_windows(const std::string& bytes)
{
  static int fd = memfd_create("fuzz_partitions", MFD_CLOEXEC);
  if (fd == -1 || ftruncate(fd, 0) == -1 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    fail("memory file");
  dir_file disk{};
  if (partitions_disk({fd, 0, bytes.size()}, &disk) == -1) fail("the disk could not be read");
  static partition_table t;
  if (partitions_read(disk, &t) != 0) fail("the reader did not end with 0");
  if (t.count > partitions_max) fail("more partitions than the bound");
  std::vector<window> out;
  for (std::size_t k = 0; k < t.count; ++k) {
    const partition& p = t.parts[k];
    if (p.at < partition_sector_bytes || p.size == 0 || p.at > disk.size || p.size > disk.size - p.at)
      fail("a partition outside the disk or over its first sector");
    out.push_back({p.at, p.size, p.number});
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  cursor in{data + 1, size - 1};
  const std::uint64_t sectors = 64 + in.byte();
  std::string image(sectors * 512, '\0');
  std::vector<window> model;
  switch (data[0] % 4) {
  case 0: read_windows(std::string(reinterpret_cast<const char*>(data + 1), size - 1)); return 0;
  case 1: {
    // Primary entries only: kept when inside the disk.
    std::vector<test_disk::mbr_entry> entries;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned char type = (in.byte() & 1) != 0 ? 0x0c : 0;
      const std::uint32_t start = 1 + in.byte();
      const std::uint32_t count = 1 + in.byte();
      entries.push_back({type, start, count});
      if (type != 0 && start + count <= sectors) model.push_back({start * 512u, count * 512u, k + 1});
    }
    test_disk::put_at_sector(image, 0, test_disk::boot_record(entries));
    break;
  }
  case 2: {
    // A GPT of up to 8 entries from LBA 2: kept when inside the disk, in
    // order, and clear of LBA 0 to 3 (the array's one sector of 4 entries
    // is four entries of 128 bytes: the header claims 4).
    std::vector<test_disk::gpt_entry> entries;
    for (unsigned k = 0; k < 4; ++k) {
      const std::uint64_t first = in.byte();
      const std::uint64_t last = first + in.byte() - 0x40;
      entries.push_back({first, last});
      if (last >= first && last < sectors && first >= 3)
        model.push_back({first * 512, (last - first + 1) * 512, k + 1});
    }
    image = test_disk::gpt_image(sectors, entries, 4);
    break;
  }
  default: {
    // An extended chain from the input: anything it yields is checked by
    // the bounds alone, and so is a fixed VHD around it.
    test_disk::put_at_sector(image, 0, test_disk::boot_record({{0x0f, 2, static_cast<std::uint32_t>(sectors - 2)}}));
    for (int k = 0; k < 16; ++k) {
      const std::uint64_t at = 2 + in.byte() % (sectors - 2);
      test_disk::put_at_sector(image, at,
                               test_disk::boot_record({{0x07, in.byte(), in.byte()}, {0x05, in.byte(), in.byte()}}));
    }
    read_windows((data[0] & 4) != 0 ? test_disk::fixed_vhd(image) : image);
    return 0;
  }
  }
  if (read_windows(image) != model) fail("partitions differ from the model");
  return 0;
}
