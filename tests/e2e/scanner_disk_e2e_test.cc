// Partitioned disk images and exFAT, seen from outside: images whose MBR or
// GPT is written by sfdisk (or by hand, as a fixed VHD's), FAT partitions
// made by mkfs.fat and mtools and listed by Debian's 7zz from a copy,
// exFAT volumes made by mkfs.exfat with their files' entry sets written
// here (no tool writes into exFAT without mounting it), all through the
// real ripmime.
#include "tests/disk_images.h"
#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace harness;

namespace {

// The bytes a shell command leaves in "out", run in a directory of its own
// where "in" holds the given bytes; a text in angle brackets when it failed.
std::string shell_made(const std::string& command, const std::string& in = "")
{
  std::string dir = (fs::temp_directory_path() / "disk_e2e.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "<mkdtemp failed>";
  write_file(dir + "/in", in);
  const std::string said = sh("cd " + quote(dir) + " && { " + command + "; } 2>&1");
  std::string bytes = fs::exists(dir + "/out") && said.find("<exit") == std::string::npos ? read_file(dir + "/out")
                                                                                          : "<failed: " + said + ">";
  fs::remove_all(dir);
  return bytes;
}

// A FAT file system of 400 KiB holding name, written to "part".
std::string fat_part(const std::string& name)
{
  return "/usr/sbin/mkfs.fat -C part 400 >/dev/null && echo MZ > f && MTOOLS_SKIP_CHECK=1 mcopy -i part f ::" + name;
}

// The image "out" of sectors sectors, partitioned by sfdisk's script, with
// "part" written at sector at.
std::string partitioned(std::size_t sectors, const std::string& script, std::size_t at)
{
  return "truncate -s " + std::to_string(sectors * 512) + " out && printf " + quote(script) +
         " | /usr/sbin/sfdisk -q out && dd if=part of=out bs=512 seek=" + std::to_string(at) +
         " conv=notrunc status=none";
}

std::string fat_in_mbr(const std::string& name)
{
  return shell_made(fat_part(name) + " && " + partitioned(900, "label: dos\nstart=64, type=c\n", 64));
}

std::string fat_in_gpt(const std::string& name)
{
  return shell_made(
      fat_part(name) + " && " +
      partitioned(64 + 800 + 34, "label: gpt\nstart=64, size=800, type=EBD0A0A2-B9E5-4433-87C0-68B9B7261FD1\n", 64));
}

// A FAT file system in the logical partition of an extended one.
std::string fat_in_logical(const std::string& name)
{
  return shell_made(
      fat_part(name) + " && " +
      partitioned(1100, "label: dos\nstart=64, size=100, type=c\nstart=200, type=5\nstart=264, type=c\n", 264));
}

// An exFAT volume of 256 KiB by mkfs.exfat, a file's entry set written into
// the first free entry of its root directory.
std::string exfat_with(const std::string& name)
{
  std::string v = shell_made("truncate -s 256K out && /usr/sbin/mkfs.exfat -b 4096 -c 512 out >/dev/null");
  if (v.size() < 512) return v;
  auto u32 = [&](std::size_t at) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(v[at + static_cast<std::size_t>(i)]);
    return n;
  };
  const unsigned sector_shift = static_cast<unsigned char>(v[108]);
  const std::size_t cluster = std::size_t{1} << (sector_shift + static_cast<unsigned char>(v[109]));
  const std::size_t root = (std::size_t{u32(88)} << sector_shift) + (u32(96) - 2) * cluster;
  for (std::size_t at = root; at < root + cluster; at += 32) {
    if (v[at] != '\0') continue;
    v.replace(at, 96, test_disk::exfat_set(test_disk::utf16(name), false, 0, 0, false));
    return v;
  }
  return "<failed: no free root entry>";
}

// The exFAT volume as the one partition of an MBR written by hand.
std::string exfat_in_mbr(const std::string& name)
{
  const std::string volume = exfat_with(name);
  std::string image = test_disk::boot_record({{0x07, 64, static_cast<std::uint32_t>(volume.size() / 512)}});
  test_disk::put_at_sector(image, 64, volume);
  return image;
}

class ScannerDisk : public scanner_fixture {
protected:
  void SetUp() override { fresh(); }
  static void fresh()
  {
    reset_sandbox();
    write_attach_list(".exe\n.scr\n");
  }
};

struct disk_case {
  const char* name;
  std::string file;                         // the attachment's name
  std::string (*image)(const std::string&); // the image holding one file of this name
  const char* shown;                        // the forbidden one's record
};

std::string fixed_vhd_fat(const std::string& name) { return test_disk::fixed_vhd(fat_in_mbr(name)); }

const disk_case disk_cases[] = {
    {"FAT partition in an MBR", "disk.img", fat_in_mbr, "disk.img/partition1/invoice.exe"},
    {"FAT partition in a GPT", "disk.img", fat_in_gpt, "disk.img/partition1/invoice.exe"},
    {"FAT in a logical partition", "disk.img", fat_in_logical, "disk.img/partition5/invoice.exe"},
    {"exFAT partition in an MBR", "card.img", exfat_in_mbr, "card.img/partition1/invoice.exe"},
    {"exFAT volume without a table", "card.img", exfat_with, "card.img/invoice.exe"},
    {"fixed VHD with an MBR", "disk.vhd", fixed_vhd_fat, "disk.vhd/partition1/invoice.exe"},
};

// invoice.exe refuses with its path, its harmless twin invoice.txt is
// queued byte for byte: under QUELMAR_OPAQUE=refuse too, which would refuse
// it were any partition opaque.
TEST_F(ScannerDisk, AForbiddenFileInAPartitionRefusesItsTwinPasses)
{
  for (const disk_case& c : disk_cases) {
    for (const bool forbidden : {true, false}) {
      const std::string image = c.image(forbidden ? "invoice.exe" : "invoice.txt");
      ASSERT_EQ(image.find("<failed"), std::string::npos) << c.name << ": " << image.substr(0, 400);
      const std::string message = message_with_file(c.file, image);
      for (const char* policy : {"pass", "refuse"}) {
        SCOPED_TRACE(std::string(c.name) + (forbidden ? ", forbidden, " : ", harmless, ") + policy);
        fresh();
        run_result r = run_scanner(basic_run(message, standard_envelope(), {{"QUELMAR_OPAQUE", policy}}));
        if (forbidden) {
          EXPECT_TRUE(refused_as(r, c.shown));
        } else {
          EXPECT_TRUE(queued_unchanged(r, message));
        }
        EXPECT_TRUE(work_root_entries().empty());
      }
    }
  }
}

// A table with an entry past the image's end hides what that entry holds,
// and partitions that cover the same bytes again run out of what may be
// read: the image, or that partition, is opaque after the readable
// partitions are judged.
TEST_F(ScannerDisk, TablesThatDoNotHoldTogetherAreOpaque)
{
  const std::string image = fat_in_mbr("invoice.txt");
  ASSERT_EQ(image.find("<failed"), std::string::npos) << image.substr(0, 400);
  // The second entry: a FAT partition from sector 4096, or over the first.
  std::string outside = image;
  outside.replace(446 + 16 + 4, 1, "\x0c");
  outside.replace(446 + 16 + 8, 8, std::string("\x00\x10\x00\x00\x00\x10\x00\x00", 8));
  std::string twice = image;
  twice.replace(446 + 16, 16, image.substr(446, 16));
  const std::pair<std::string, std::string> cases[] = {
      {outside, "cannot list archive disk.img"},
      {twice, "output budget spent listing archive disk.img/partition2"},
  };
  for (const auto& [bytes, said] : cases) {
    const std::string message = message_with_file("disk.img", bytes);
    for (const char* policy : {"pass", "refuse"}) {
      SCOPED_TRACE(said + ", " + policy);
      fresh();
      run_options o = level1_run(message);
      o.env.emplace_back("QUELMAR_OPAQUE", policy);
      run_result r = run_scanner(o);
      const bool refuse = std::string(policy) == "refuse";
      EXPECT_EQ(r.status, refuse ? 31 : 0);
      EXPECT_NE(r.err.find(line(said + ": opaque, " + (refuse ? "refused" : "passed"))), std::string::npos) << r.err;
      EXPECT_EQ(load_record().ran, !refuse);
    }
  }
}

} // namespace
