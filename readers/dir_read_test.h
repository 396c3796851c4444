// What the tests of the container readers share: bytes in a memory file,
// and a sink that records every name with its view.
#pragma once

#include "readers/dir_read.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dir_test {

struct seen {
  member_view view;
  std::string name; // as shown, lowercased
  dir_member member;
};

inline int collect(void* context, const dir_member& m, const long_name& name)
{
  static std::array<char, long_name_shown_max> shown;
  long_name_shown(name, shown);
  static_cast<std::vector<seen>*>(context)->push_back({m.view, shown.data(), m});
  return 0;
}

// The bytes as a file the readers pread.
struct memory_file {
  int fd;
  explicit memory_file(const std::string& bytes) : fd(memfd_create("dir_test", MFD_CLOEXEC))
  {
    if (fd == -1 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "memfd";
  }
  ~memory_file() { close(fd); }
};

using reader = int (*)(const dir_file&, const member_sink&);

inline std::vector<seen> read_names(reader read, const std::string& bytes, int* result = nullptr)
{
  memory_file f(bytes);
  std::vector<seen> names;
  const int r = read({f.fd, 0, bytes.size()}, {collect, &names});
  if (result != nullptr) *result = r;
  return names;
}

// The names of a view as stored, or (cut) those cut at a NUL.
inline std::vector<std::string> names_of(const std::vector<seen>& all, member_view view, bool cut = false)
{
  std::vector<std::string> out;
  for (const seen& s : all)
    if (s.view == view && s.member.cut == cut) out.push_back(s.name);
  return out;
}

inline std::string le(std::uint64_t v, int bytes)
{
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

inline std::string be(std::uint64_t v, int bytes)
{
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

} // namespace dir_test
