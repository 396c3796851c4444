#include "scanner/container.h"

#include "common/sys.h"

#include <array>
#include <string_view>

namespace {

constexpr off_t iso_magic_offset = 32769; // sector 16's identifier
constexpr std::size_t ustar_magic_offset = 257;

using namespace std::string_view_literals;
// How the formats bsdtar lists begin.
constexpr std::string_view bsdtar_starts[] = {
  "PK\x03\x04"sv,           // zip, and Office and OpenDocument files
  "PK\x05\x06"sv,           // an empty zip
  "7z\xbc\xaf\x27\x1c"sv,   // 7z
  "Rar!\x1a\x07\x00"sv,     // rar 4
  "Rar!\x1a\x07\x01\x00"sv, // rar 5
  "MSCF"sv,                 // cab
  "\x1f\x8b"sv,             // gzip
  "BZh"sv,                  // bzip2
  "\xfd" "7zXZ\0"sv,        // xz
  "\x28\xb5\x2f\xfd"sv,     // zstd
};
constexpr std::string_view tnef_start = "\x78\x9f\x3e\x22"sv; // 0x223E9F78, little-endian
constexpr std::string_view ustar_magic = "ustar"sv;
constexpr std::string_view iso_magic = "CD001"sv;
constexpr std::string_view zip_end_magic = "PK\x05\x06"sv;

bool starts_with(std::string_view bytes, std::string_view magic)
{
  return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
}

// Whether the zip end record lies in the file's last zip_end_search_bytes,
// read backwards in pieces that overlap by the record's length less one.
// The pieces take the whole shared buffer, whose pages the declared names'
// reading has touched already: fewer reads, no new faults.
int has_zip_end(int fd, off_t size, step_buffer_t& piece, bool* found)
{
  const off_t lowest = size > static_cast<off_t>(zip_end_search_bytes) ? size - static_cast<off_t>(zip_end_search_bytes) : 0;
  const off_t step = static_cast<off_t>(piece.size() - (zip_end_magic.size() - 1));
  *found = false;
  for (off_t end = size; end > lowest;) {
    const off_t from = end - static_cast<off_t>(piece.size()) > lowest ? end - static_cast<off_t>(piece.size()) : lowest;
    const ssize_t got = pread_retry(fd, piece.data(), static_cast<std::size_t>(end - from), from);
    if (got == -1) return -1;
    if (std::string_view(piece.data(), static_cast<std::size_t>(got)).find(zip_end_magic) != std::string_view::npos) {
      *found = true;
      return 0;
    }
    if (from == lowest) break;
    end -= step;
  }
  return 0;
}

} // namespace

int archive_kind(int fd, off_t size, step_buffer_t& buffer, archive_lister* kind)
{
  *kind = archive_lister::none;
  const ssize_t got = pread_retry(fd, buffer.data(), archive_head_bytes, 0);
  if (got == -1) return -1;
  const std::string_view start(buffer.data(), static_cast<std::size_t>(got));
  if (starts_with(start, tnef_start)) {
    *kind = archive_lister::tnef;
    return 0;
  }
  for (std::string_view magic : bsdtar_starts) {
    if (starts_with(start, magic)) {
      *kind = archive_lister::bsdtar;
      return 0;
    }
  }
  if (start.size() > ustar_magic_offset && starts_with(start.substr(ustar_magic_offset), ustar_magic)) {
    *kind = archive_lister::bsdtar;
    return 0;
  }
  // The text parts of a message are small: what the start already holds is
  // not read again.
  if (size <= static_cast<off_t>(start.size())) {
    if (start.find(zip_end_magic) != std::string_view::npos) *kind = archive_lister::bsdtar;
    return 0;
  }
  if (size >= iso_magic_offset + static_cast<off_t>(iso_magic.size())) {
    std::array<char, iso_magic.size()> iso {};
    const ssize_t iso_got = pread_retry(fd, iso.data(), iso.size(), iso_magic_offset);
    if (iso_got == -1) return -1;
    if (std::string_view(iso.data(), static_cast<std::size_t>(iso_got)) == iso_magic) {
      *kind = archive_lister::bsdtar;
      return 0;
    }
  }
  bool zip_end = false;
  if (has_zip_end(fd, size, buffer, &zip_end) == -1) return -1;
  if (zip_end) *kind = archive_lister::bsdtar;
  return 0;
}
