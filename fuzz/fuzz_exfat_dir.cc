// The exFAT reader over arbitrary bytes, and over volumes built here from
// the input: a tree of directories and files, each directory in a run of
// clusters followed by its FAT chain or marked as needing none, names over
// one or several name entries: the paths yielded are exactly the model's,
// depth first, and any bytes (damaged volumes too) end with 0 and data
// inside the file.
#include "fuzz/fuzz_dir.h"
#include "readers/exfat_dir.h"
#include "tests/disk_images.h"

using namespace fuzz_dir;

namespace {

struct builder {
  cursor& in;
  test_disk::exfat& volume;
  std::uint32_t next_cluster;
  std::uint32_t clusters;
  std::vector<std::string>& model;
  int made;
};

// Writes the directory at cluster, of run clusters, with its entries from
// the input; its subdirectories follow. false when the volume is full.
bool build_dir(builder* b, std::uint32_t cluster, std::uint32_t run, bool chained, const std::string& prefix, int depth)
{
  std::string entries;
  const std::size_t count = b->in.byte() % 6;
  for (std::size_t k = 0; k < count && b->made < 40; ++k) {
    ++b->made;
    std::string name = b->in.bytes(1 + b->in.byte() % 40);
    for (char& c : name) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 0x5f);
    if (name.empty()) name = "n";
    const bool dir = depth < 3 && (b->in.byte() & 1) != 0;
    const std::uint32_t sub_run = 1 + b->in.byte() % 2;
    const bool sub_chained = (b->in.byte() & 1) != 0;
    std::uint32_t sub = 0;
    if (dir) {
      if (b->next_cluster + sub_run > b->clusters + 2) return false;
      sub = b->next_cluster;
      b->next_cluster += sub_run;
    }
    const std::string set =
        test_disk::exfat_set(test_disk::utf16(name), dir, sub, dir ? sub_run * 512 : 0, dir && !sub_chained);
    if (entries.size() + set.size() > run * 512) return false;
    entries += set;
    b->model.push_back(shown(prefix + name));
    if (dir && !build_dir(b, sub, sub_run, sub_chained, prefix + name + "/", depth + 1)) return false;
  }
  for (std::uint32_t c = 0; c < run; ++c) {
    if (chained) b->volume.fat(cluster + c, c + 1 < run ? cluster + c + 1 : 0xffffffff);
  }
  b->volume.put(cluster, 0, entries);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  if (data[0] % 4 == 0) {
    read_all(exfat_dir_read, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  cursor in{data + 1, size - 1};
  constexpr std::uint32_t clusters = 64;
  test_disk::exfat volume(clusters);
  std::vector<std::string> model;
  const std::uint32_t root_run = 1 + in.byte() % 3;
  builder b{in, volume, 2 + root_run, clusters, model, 0};
  if (!build_dir(&b, 2, root_run, true, "", 0)) return 0;
  if (data[0] % 4 == 2) {
    // Damage: bytes of the boot sector, the FAT and the directories changed.
    for (int k = 0; k < 8 && in.at < in.size; ++k) {
      const std::size_t at = (in.byte() | in.byte() << 8) % volume.bytes.size();
      volume.bytes[at] = static_cast<char>(in.byte());
    }
    read_all(exfat_dir_read, volume.bytes);
    return 0;
  }
  std::vector<std::string> got;
  for (const seen& s : read_all(exfat_dir_read, volume.bytes)) got.push_back(s.name);
  if (got != model) fail("exfat names differ from the model");
  return 0;
}
