// A zip writer for the tests of the zip readers: entries whose central and
// local names may differ, data descriptors, a prefix, zip64 end records.
#pragma once

#include "readers/dir_read_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dir_test {

struct entry {
  std::string central{}; // the central directory's name
  std::string local{};   // the local header's; empty: the same
  std::string data = "hello";
  std::string unicode{};   // an Info-ZIP Unicode Path in both headers
  bool descriptor = false; // sizes after the data, none in the local header
  std::uint16_t flags = 0;
  std::uint16_t method = 0; // 0 stored; another only marks the data so
};

inline std::string unicode_extra(const std::string& name)
{
  if (name.empty()) return "";
  return le(0x7075, 2) + le(5 + name.size(), 2) + "\x01" + le(0x12345678, 4) + name;
}

struct built {
  std::string bytes;
  std::vector<std::uint64_t> data_at;
};

// A zip of stored entries; prefix goes in front without the offsets being
// moved (as "cat prefix zip" makes), zip64 adds the zip64 end records.
inline built build_zip(const std::vector<entry>& entries, const std::string& prefix = "", bool zip64 = false)
{
  built b;
  std::string body;
  std::string central;
  for (const entry& e : entries) {
    const std::string local_name = e.local.empty() ? e.central : e.local;
    const std::uint16_t flags = static_cast<std::uint16_t>(e.flags | (e.descriptor ? 8 : 0));
    const std::uint64_t offset = body.size();
    const std::string extra = unicode_extra(e.unicode);
    body += "PK\x03\x04" + le(20, 2) + le(flags, 2) + le(e.method, 2) + le(0, 4) + le(0, 4) +
            le(e.descriptor ? 0 : e.data.size(), 4) + le(e.descriptor ? 0 : e.data.size(), 4) +
            le(local_name.size(), 2) + le(extra.size(), 2) + local_name + extra;
    b.data_at.push_back(prefix.size() + body.size());
    body += e.data;
    if (e.descriptor) body += "PK\x07\x08" + le(0, 4) + le(e.data.size(), 4) + le(e.data.size(), 4);
    central += "PK\x01\x02" + le(20, 2) + le(20, 2) + le(flags, 2) + le(e.method, 2) + le(0, 4) + le(0, 4) +
               le(e.data.size(), 4) + le(e.data.size(), 4) + le(e.central.size(), 2) + le(extra.size(), 2) + le(0, 2) +
               le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + e.central + extra;
  }
  const std::uint64_t cd_offset = body.size();
  std::string tail;
  if (zip64) {
    const std::uint64_t end64_at = cd_offset + central.size();
    tail += "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(entries.size(), 8) +
            le(entries.size(), 8) + le(central.size(), 8) + le(cd_offset, 8);
    tail += "PK\x06\x07" + le(0, 4) + le(end64_at, 8) + le(1, 4);
    tail += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(0xffff, 2) + le(0xffff, 2) + le(0xffffffff, 4) + le(0xffffffff, 4) +
            le(0, 2);
  } else {
    tail += "PK\x05\x06" + le(0, 2) + le(0, 2) + le(entries.size(), 2) + le(entries.size(), 2) + le(central.size(), 4) +
            le(cd_offset, 4) + le(0, 2);
  }
  b.bytes = prefix + body + central + tail;
  return b;
}

} // namespace dir_test
