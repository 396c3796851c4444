// What the fuzz targets of the container readers share: the input as a
// file, a sink that keeps every name as shown, and the checks that hold
// whatever the bytes: the reader ends with 0, a stored member's data lies
// inside the file, and encrypted data is never given as stored.
#pragma once

#include "readers/dir_read.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_dir {

[[noreturn]] inline void fail(const char* what)
{
  std::fprintf(stderr, "fuzz container reader: %s\n", what);
  std::abort();
}

struct seen {
  member_view view;
  std::string name;
  bool encrypted;
  bool cut;
};

struct run {
  std::uint64_t size;
  std::vector<seen> names;
};

inline int keep(void* context, const dir_member& m, const long_name& name)
{
  run* r = static_cast<run*>(context);
  if (m.stored && (m.data_at > r->size || m.data_size > r->size - m.data_at)) fail("stored data outside the file");
  if (!m.stored && (m.data_at != 0 || m.data_size != 0)) fail("a range for data not stored");
  if (m.stored && m.encrypted) fail("encrypted data given as stored");
  static std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  r->names.push_back({m.view, shown.data(), m.encrypted, m.cut});
  return 0;
}

// The reader run over bytes in a memory file.
inline std::vector<seen> read_all(int (*read)(const dir_file&, const member_sink&), const std::string& bytes)
{
  static int fd = memfd_create("fuzz_dir", MFD_CLOEXEC);
  if (fd == -1 || ftruncate(fd, 0) == -1 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    fail("memory file");
  run r{bytes.size(), {}};
  if (read({fd, 0, bytes.size()}, {keep, &r}) != 0) fail("the reader did not end with 0");
  return r.names;
}

// A name as the sink shows it: lowercased A to Z, control bytes as '?'.
inline std::string shown(const std::string& name)
{
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) out += '?';
    else out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The names of a view as stored, or (cut) those cut at a NUL.
inline std::vector<std::string> of_view(const std::vector<seen>& all, member_view view, bool cut = false)
{
  std::vector<std::string> out;
  for (const seen& s : all)
    if (s.view == view && s.cut == cut) out.push_back(s.name);
  return out;
}

// Adds to cuts the shown form of what a C-string reader shows of a name
// that has a NUL in it: the bytes before it, when there are any. The
// models' names have no directories, so this is the whole name's cut.
inline void add_cut(std::vector<std::string>* cuts, const std::string& name)
{
  const std::size_t nul = name.find('\0');
  if (nul != std::string::npos && nul > 0) cuts->push_back(shown(name.substr(0, nul)));
}

inline std::string le(std::uint64_t v, int bytes)
{
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// Input bytes taken in order, zeros once they run out.
struct cursor {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string bytes(std::size_t n)
  {
    std::string out;
    while (n-- > 0 && at < size) out += static_cast<char>(data[at++]);
    return out;
  }
};

} // namespace fuzz_dir
