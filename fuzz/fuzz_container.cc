// The content sniffer over programs with archives placed where libarchive
// looks for a self-extractor's archive, and near the edges of those places:
// the lister chosen is what the same file without a program's start gets,
// or else what a search of the whole file, worked out here, finds; and the
// sniffer ends with 0 whatever the bytes and the scratch's size.
#include "fuzz/fuzz_dir.h"
#include "readers/container.h"

#include <algorithm>
#include <array>
#include <string_view>

using namespace fuzz_dir;

namespace {

// This is a table-driven reflected CRC-32. The lambda fills the table once, on the first call.
std::uint32_t crc32(std::string_view bytes)
{
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xff] ^ (c >> 8);
  return ~c;
}

// The four bytes are read little-endian with no bounds check. Every caller checks the file size
// first.
std::uint32_t le32(const std::string& s, std::uint64_t at)
{
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

const std::string sevenzip_signature("7z\xbc\xaf\x27\x1c", 6);
const std::string rar4("Rar!\x1a\x07\x00", 7);
const std::string rar5("Rar!\x1a\x07\x01\x00", 8);

// A header is 32 bytes. It needs the signature at p, and the CRC of the 20 bytes from p+12 must
// equal the value stored at p+8.
bool header_at(const std::string& f, std::uint64_t p)
{
  return p + 32 <= f.size() && f.compare(p, 6, sevenzip_signature) == 0 &&
         crc32(std::string_view(f).substr(p + 12, 20)) == le32(f, p + 8);
}

bool any_header(const std::string& f, std::uint64_t from, std::uint64_t to)
{
  // Every occurrence of the signature from `from` on is tried. It counts only if its 32 bytes end
  // at or before `to`, and a bad CRC moves the search on rather than ending it.
  for (std::size_t p = f.find(sevenzip_signature, from); p != std::string::npos && p + 32 <= to;
       p = f.find(sevenzip_signature, p + 1))
    if (header_at(f, p)) return true;
  return false;
}

bool any_rar(const std::string& f, const std::string& magic, std::uint64_t to)
{
  // The magic is tested only at sfx_rar_from plus multiples of 16. It must lie wholly below `to`
  // and inside the file.
  for (std::uint64_t p = sfx_rar_from; p + magic.size() <= to && p + magic.size() <= f.size(); p += 16)
    if (f.compare(p, magic.size(), magic) == 0) return true;
  return false;
}

// Where the PE's sections end, or 0 when its headers do not say.
std::uint64_t sections_end(const std::string& f)
{
  // The file needs at least 64 bytes so that the offset at 0x3c can be read.
  if (f.size() < 64 || f.compare(0, 2, "MZ") != 0) return 0;
  const std::uint64_t coff = le32(f, 0x3c);
  if (coff > sfx_sections_reach || coff + 24 > f.size()) return 0;
  const std::uint64_t sections = le32(f, coff + 6) & 0xffff;
  const std::uint64_t optional = le32(f, coff + 20) & 0xffff;
  if (optional == 0) return 0;
  // The section table follows the 24-byte COFF header and the optional header, with 40 bytes per
  // entry. Each entry's end is the pointer at +20 plus the size at +16. The header built below has
  // the table at 0x80+24+0xe0, size pe_end-0x400 and pointer 0x400, so the result is pe_end.
  const std::uint64_t table = coff + 24 + optional;
  if (table + sections * 40 > sfx_sections_reach || table + sections * 40 > f.size()) return 0;
  std::uint64_t end = table;
  for (std::uint64_t k = 0; k < sections; ++k)
    end = std::max(end, std::uint64_t{le32(f, table + k * 40 + 16)} + le32(f, table + k * 40 + 20));
  // An end past sfx_sections_reach counts as unknown, just like missing headers.
  return end > sfx_sections_reach ? 0 : end;
}

archive_lister searched(const std::string& f)
{
  if (f.compare(0, 2, "MZ") != 0 && f.compare(0, 4, "\177ELF") != 0) return archive_lister::none;
  const std::uint64_t size = f.size();
  // The order of the checks matters: a 7z header in the fixed window wins, then one just after the
  // sections, then either RAR magic.
  if (any_header(f, sfx_7z_from, std::min(sfx_7z_to, size))) return archive_lister::sevenzip;
  const std::uint64_t end = sections_end(f);
  if (end != 0 && any_header(f, end, std::min(end + sfx_7z_behind_sections, size))) return archive_lister::sevenzip;
  if (any_rar(f, rar4, sfx_rar4_to) || any_rar(f, rar5, sfx_rar5_to)) return archive_lister::expand;
  return archive_lister::none;
}

container_kind kind_of(const std::string& f, std::size_t scratch_size)
{
  const int fd = memfd_create("fuzz_container", MFD_CLOEXEC);
  if (fd == -1 || write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) fail("memfd");
  // The scratch buffer is shared by both calls. Only its first scratch_size bytes are offered.
  static std::array<char, 16384> scratch;
  const std::string head = f.substr(0, container_head_bytes);
  container_kind k{};
  const int r = container_kind_of({fd, 0, f.size()}, reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                                  std::span<char>(scratch.data(), scratch_size), &k);
  close(fd);
  if (r != 0) fail("a readable file reported unreadable");
  return k;
}

// Places near the edges of the windows, or anywhere below them.
std::uint64_t place(cursor& in, std::uint64_t pe_end)
{
  // The final 0 marks the choice of the PE's section end rather than a fixed window edge.
  static const std::uint64_t edges[] = {sfx_rar_from, sfx_rar4_to, sfx_7z_from, sfx_7z_to, sfx_rar5_to, 0};
  const std::uint8_t how = in.byte();
  const std::uint64_t jitter = in.byte() | std::uint64_t{in.byte()} << 8;
  std::uint64_t base = edges[how % std::size(edges)];
  if (base == 0) base = (how & 0x80) != 0 ? pe_end + sfx_7z_behind_sections : pe_end;
  // Bit 6 moves the place up by jitter%64, otherwise down, clamped at 0. For example, how=0x41
  // selects edges[65%6]=0, bit 7 is clear, so the base is pe_end, and the result is pe_end +
  // jitter%64.
  return (how & 0x40) != 0 ? base + jitter % 64 : base > jitter % 64 ? base - jitter % 64 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  cursor in{data, size};
  static const char* const starts[] = {"MZ", "\177ELF", "PK", "%PDF"};
  std::string f = starts[in.byte() % std::size(starts)];
  f.resize(container_head_bytes, '\0');
  // A PE header whose one section ends somewhere up to 1 MiB in.
  std::uint64_t pe_end = sfx_7z_from;
  if ((in.byte() & 1) != 0 && f[0] == 'M') {
    // The value (b1<<12 | b2) runs from 0 to 0xFF0FF, so pe_end stays between 0x400 and 0xFF4FF,
    // below 1 MiB.
    pe_end = 0x400 + (std::uint64_t{in.byte()} << 12 | in.byte());
    const std::string pe = le(0x80, 4);
    f.replace(0x3c, 4, pe);
    f.replace(0x80, 4, std::string("PE\0\0", 4));
    f.replace(0x86, 2, le(1, 2));
    f.replace(0x94, 2, le(0xe0, 2));
    f.replace(0x80 + 24 + 0xe0 + 16, 8, le(pe_end - 0x400, 4) + le(0x400, 4));
  }
  for (int k = in.byte() % 4; k > 0; --k) {
    const std::uint64_t at = place(in, pe_end);
    std::string what;
    switch (in.byte() % 5) {
    case 0: what = rar4; break;
    case 1: what = rar5; break;
    case 2: what = in.bytes(in.byte() % 40); break;
    default: {
      // The zero tail guarantees that rest.substr(0, 20) has 20 bytes.
      const std::string rest = in.bytes(20) + std::string(20, '\0');
      // The signature (6 bytes), 2 free bytes, the CRC (4 bytes) and 20 data bytes make a 32-byte
      // header that header_at accepts.
      what = sevenzip_signature + in.bytes(2) + le(crc32(rest.substr(0, 20)), 4) + rest.substr(0, 20);
      const std::uint8_t flaw = in.byte();
      // Flipping one bit in one of the CRC bytes at 8 to 11 makes the header fail its check.
      if (flaw % 4 == 0) what[8 + flaw / 4 % 4] ^= 1;     // a wrong checksum
      if (flaw % 4 == 1) what.resize(32 - flaw / 4 % 32); // cut short, at the file's end when it is last
    }
    }
    // A place at or past 1 MiB is dropped. A later placement may overwrite an earlier one.
    if (at >= 0x100000) continue;
    if (f.size() < at + what.size()) f.resize(at + what.size(), '\0');
    f.replace(at, what.size(), what);
  }
  // The expression (b1<<6 | b2%64) % 16321 lies between 0 and 16320, so the size runs from 64 to
  // 16384, the scratch array's length.
  const std::size_t scratch_size = 64 + (std::size_t{in.byte()} << 6 | in.byte() % 64) % (16384 - 64 + 1);
  const container_kind got = kind_of(f, scratch_size);
  // The same bytes that start no program: what else the file is.
  std::string plain = f;
  // Replacing the first byte removes the MZ or ELF start. searched() still gets the original f.
  plain[0] = 'N';
  const container_kind other = kind_of(plain, scratch_size);
  // If the file without a program's start already gets a lister, the program's start must not
  // change it; otherwise the whole-file search decides.
  const archive_lister want = other.lister != archive_lister::none ? other.lister : searched(f);
  if (got.lister != want) fail("the lister differs from the model's search");
  if (got.zip != other.zip || got.tar != other.tar || got.iso != other.iso || got.udf != other.udf ||
      got.gzip != other.gzip)
    fail("a program's start changed what else the file is");
  return 0;
}
