// The ISO 9660 reader over arbitrary bytes, and over images built here from
// the input: a primary tree whose records carry Rock Ridge names (one NM
// entry or two joined) and a Joliet tree, each name of each tree free to
// differ and to hold a NUL: the names of each view are exactly the model's,
// as stored and cut at a NUL, and any bytes end with 0 and data inside the
// file, damaged images too.
#include "fuzz/fuzz_dir.h"
#include "readers/iso_dir.h"

#include <algorithm>

using namespace fuzz_dir;

namespace {

// The ISO 9660 logical sector size used for the descriptors, the directories and the block-size
// field.
constexpr std::size_t sector = 2048;

// Four bytes little-endian and then the same four big-endian: 19 gives 13 00 00 00 00 00 00 13.
std::string both_endian32(std::uint32_t v)
{
  std::string out = le(v, 4);
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A directory record: length, extent, size, seven date bytes, flags (2 for a directory), volume
// sequence 1 and the name. The 33 fixed bytes plus the name get a pad byte when the name length is
// even, so the system use area starts even. The name "\x01" with no system use gives 34.
std::string record(const std::string& name, std::uint32_t extent, std::uint32_t size, bool dir, const std::string& su)
{
  std::string r = std::string(2, '\0') + both_endian32(extent) + both_endian32(size) + std::string(7, '\0') +
                  static_cast<char>(dir ? 2 : 0) + std::string(2, '\0') + std::string("\x01\x00\x00\x01", 4) +
                  static_cast<char>(name.size()) + name;
  if (name.size() % 2 == 0) r += '\0';
  r += su;
  r[0] = static_cast<char>(r.size());
  return r;
}

// Type 1 is primary and 2 supplementary; the bytes at 128 give block size 2048 both-endian, "%/E"
// at 88 marks Joliet, and the 34-byte root record sits at 156.
std::string descriptor(unsigned char type, std::uint32_t root_extent, bool joliet)
{
  std::string d(sector, '\0');
  d[0] = static_cast<char>(type);
  d.replace(1, 6, std::string("CD001\x01", 6));
  d.replace(128, 4, std::string("\x00\x08\x08\x00", 4));
  if (joliet) d.replace(88, 3, "%/E");
  d.replace(156, 34, record(std::string(1, '\0'), root_extent, sector, true, ""));
  return d;
}

// Each byte becomes one UTF-16BE unit with a zero high byte; callers pass only 0x20 to 0x7e or
// NUL.
std::string utf16be(const std::string& ascii)
{
  std::string out;
  for (char c : ascii) out += std::string(1, '\0') + c;
  return out;
}

// Drops ";version" and then one trailing dot: "A.TXT;1" gives "A.TXT" and "README.;1" gives
// "README".
std::string bare(const std::string& name)
{
  std::string b = name.substr(0, name.find(';'));
  if (!b.empty() && b.back() == '.') b.pop_back();
  return b;
}

// Drops a ';' and the digits after it only when the ';' is there: "x;12" and "x;" give "x", while
// "x12" stays.
std::string joliet_bare(const std::string& name)
{
  std::size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  return i > 0 && name[i - 1] == ';' ? name.substr(0, i - 1) : name;
}

// A Rock Ridge NM entry: its length is 5 header bytes plus the part, version 1, and flag 1 when
// the name continues in the next entry.
std::string nm(const std::string& part, bool more)
{
  return "NM" + std::string(1, static_cast<char>(5 + part.size())) + '\x01' + static_cast<char>(more ? 1 : 0) + part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  // Mode 0 reads raw bytes, mode 2 reads a damaged built image, and modes 1 and 3 check the built
  // image exactly.
  if (data[0] % 4 == 0) {
    // The descriptors start at 32 KiB: the input goes there.
    read_all(iso_dir_read,
             std::string(16 * sector, '\0') + std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  cursor in{data + 1, size - 1};
  // An SP entry in the root's own record, which the system use areas after it need.
  const std::string sp("SP\x07\x01\xbe\xef\x00", 7);
  // "." and ".." (names 0 and 1) both point back at the primary directory at sector 19; the Joliet
  // tree gets the same at sector 20.
  std::string primary = record(std::string(1, '\0'), 19, sector, true, sp) + record("\x01", 19, sector, true, "");
  std::string joliet = record(std::string(1, '\0'), 20, sector, true, "") + record("\x01", 20, sector, true, "");
  std::vector<std::string> raw, bare_names, rock_ridge, joliet_names;
  std::vector<std::string> raw_cut, bare_cut, rock_ridge_cut, joliet_cut;
  const std::size_t files = in.byte() % 12;
  for (std::size_t k = 0; k < files; ++k) {
    const std::uint8_t how = in.byte();
    std::string name = in.bytes(1 + in.byte() % 30);
    // A name of 0 or 1 alone would read as "." or "..", so it becomes "f".
    if (name.empty() || (name.size() == 1 && static_cast<unsigned char>(name[0]) <= 1)) name = "f";
    std::string su;
    if ((how & 1) != 0) {
      const std::string rr = in.bytes(1 + in.byte() % 60);
      // Bit 2 splits the name over two NM entries; the first is flagged as continued, and the
      // model expects the joined name.
      const std::size_t split = (how & 2) != 0 ? rr.size() / 2 : rr.size();
      su = nm(rr.substr(0, split), split < rr.size());
      if (split < rr.size()) su += nm(rr.substr(split), false);
      rock_ridge.push_back(shown(rr));
      add_cut(&rock_ridge_cut, rr);
    }
    primary += record(name, 0, 0, false, su);
    raw.push_back(shown(name));
    add_cut(&raw_cut, name);
    // The bare view lists only names that stripping changes.
    if (bare(name) != name) {
      bare_names.push_back(shown(bare(name)));
      add_cut(&bare_cut, bare(name));
    }
    // Printable, or U+0000.
    std::string jname = in.bytes(1 + in.byte() % 40);
    for (char& c : jname) {
      // v lies in 0 to 0x5f; 0x5f becomes NUL and the rest map to 0x20 to 0x7e.
      const int v = static_cast<unsigned char>(c) % 0x60;
      c = v == 0x5f ? '\0' : static_cast<char>(0x20 + v);
    }
    if (jname.empty()) jname = "j";
    joliet += record(utf16be(jname), 0, 0, false, "");
    joliet_names.push_back(shown(joliet_bare(jname)));
    add_cut(&joliet_cut, joliet_bare(jname));
  }
  // The root records give each directory one sector, so larger trees are skipped instead of cut.
  if (primary.size() > sector || joliet.size() > sector) return 0;
  primary.resize(sector, '\0');
  joliet.resize(sector, '\0');
  std::string terminator(sector, '\0');
  terminator[0] = '\xff';
  terminator.replace(1, 6, std::string("CD001\x01", 6));
  // Sectors 16, 17 and 18 hold the descriptors and the terminator, and 19 and 20 hold the two
  // directories.
  const std::string image = std::string(16 * sector, '\0') + descriptor(1, 19, false) + descriptor(2, 20, true) +
                            terminator + primary + joliet;
  if (data[0] % 4 == 2) {
    // Damage: bytes of the descriptors and directories changed; any reading
    // of it ends and keeps data inside the image.
    std::string damaged = image;
    for (int k = 0; k < 8 && in.at < in.size; ++k) {
      // The offset falls in the five sectors from 16, covering every descriptor and directory
      // byte.
      const std::size_t at = 16 * sector + (in.byte() | in.byte() << 8) % (5 * sector);
      damaged[at] = static_cast<char>(in.byte());
    }
    read_all(iso_dir_read, damaged);
    return 0;
  }
  // Each view must list the model's names in order, both as shown and cut at a NUL.
  const std::vector<seen> all = read_all(iso_dir_read, image);
  if (of_view(all, member_view::iso_primary) != raw) fail("primary names differ from the model");
  if (of_view(all, member_view::iso_primary_bare) != bare_names) fail("bare primary names differ from the model");
  if (of_view(all, member_view::iso_rock_ridge) != rock_ridge) fail("rock ridge names differ from the model");
  if (of_view(all, member_view::iso_joliet) != joliet_names) fail("joliet names differ from the model");
  if (of_view(all, member_view::iso_primary, true) != raw_cut) fail("primary names cut at NUL differ from the model");
  if (of_view(all, member_view::iso_primary_bare, true) != bare_cut)
    fail("bare primary names cut at NUL differ from the model");
  if (of_view(all, member_view::iso_rock_ridge, true) != rock_ridge_cut)
    fail("rock ridge names cut at NUL differ from the model");
  if (of_view(all, member_view::iso_joliet, true) != joliet_cut) fail("joliet names cut at NUL differ from the model");
  return 0;
}
