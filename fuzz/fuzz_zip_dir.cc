// The zip reader over arbitrary bytes, and over zips built here from the
// input (entries whose local, central and Unicode Path names may differ,
// data descriptors, zip64 end records, a prefix), whole or cut: a whole zip
// yields exactly the model's names in each view, as stored and cut at a
// NUL, a cut one only names the zip holds, and any bytes end with 0 and
// stored data inside the file; an entry's encryption shows in each of its
// views.
#include "fuzz/fuzz_dir.h"
#include "readers/zip_dir.h"

#include <algorithm>

using namespace fuzz_dir;

namespace {

struct entry {
  std::string central, local, unicode;
  bool descriptor;
  bool encrypted;
};

std::string build(const std::vector<entry>& entries, const std::string& prefix, bool zip64)
{
  std::string body, central;
  for (const entry& e : entries) {
    const std::uint64_t offset = body.size();
    const std::string extra =
        e.unicode.empty() ? "" : le(0x7075, 2) + le(5 + e.unicode.size(), 2) + "\x01" + le(0, 4) + e.unicode;
    const std::string data = "data";
    const int flags = (e.descriptor ? 8 : 0) | (e.encrypted ? 1 : 0);
    body += "PK\x03\x04" + le(20, 2) + le(flags, 2) + le(0, 2) + le(0, 8) + le(e.descriptor ? 0 : data.size(), 4) +
            le(e.descriptor ? 0 : data.size(), 4) + le(e.local.size(), 2) + le(extra.size(), 2) + e.local + extra +
            data;
    if (e.descriptor) body += "PK\x07\x08" + le(0, 4) + le(data.size(), 4) + le(data.size(), 4);
    central += "PK\x01\x02" + le(20, 2) + le(20, 2) + le(flags, 2) + le(0, 2) + le(0, 8) + le(data.size(), 4) +
               le(data.size(), 4) + le(e.central.size(), 2) + le(extra.size(), 2) + le(0, 6) + le(0, 4) +
               le(offset, 4) + e.central + extra;
  }
  std::string tail;
  const std::uint64_t cd_offset = body.size();
  if (zip64) {
    tail += "PK\x06\x06" + le(44, 8) + le(45, 4) + le(0, 8) + le(entries.size(), 8) + le(entries.size(), 8) +
            le(central.size(), 8) + le(cd_offset, 8);
    tail += "PK\x06\x07" + le(0, 4) + le(cd_offset + central.size(), 8) + le(1, 4);
    tail += "PK\x05\x06" + le(0, 4) + le(0xffffffff, 4) + le(0xffffffff, 8) + le(0, 2);
  } else {
    tail += "PK\x05\x06" + le(0, 4) + le(entries.size(), 2) + le(entries.size(), 2) + le(central.size(), 4) +
            le(cd_offset, 4) + le(0, 2);
  }
  return prefix + body + central + tail;
}

// A name without 'P': a signature inside a name that a cut leaves whole is
// a header for a walk past damage, as it is for a streaming extractor, and
// the model would not know its name.
std::string name_from(cursor& in)
{
  std::string n = in.bytes(in.byte() % 40);
  std::replace(n.begin(), n.end(), 'P', 'p');
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  if (data[0] % 4 == 0) {
    read_all(zip_dir_read, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  cursor in{data + 1, size - 1};
  const std::uint8_t shape = in.byte();
  std::string prefix = in.bytes(shape % 16);
  std::replace(prefix.begin(), prefix.end(), 'P', 'p'); // no signature in front
  const bool zip64 = (shape & 0x10) != 0;
  std::vector<entry> entries(in.byte() % 6);
  std::vector<std::string> central, local, unicode, central_cut, local_cut, unicode_cut;
  for (entry& e : entries) {
    const std::uint8_t how = in.byte();
    e.central = name_from(in);
    e.local = (how & 1) != 0 ? name_from(in) : e.central;
    e.unicode = (how & 2) != 0 ? name_from(in) : "";
    e.descriptor = (how & 4) != 0;
    e.encrypted = (how & 8) != 0;
    central.push_back(shown(e.central));
    local.push_back(shown(e.local));
    add_cut(&central_cut, e.central);
    add_cut(&local_cut, e.local);
  }
  for (const entry& e : entries) {
    if (e.unicode.empty()) continue;
    unicode.push_back(shown(e.unicode));
    add_cut(&unicode_cut, e.unicode);
  }
  const std::string zip = build(entries, prefix, zip64);
  const bool cut = data[0] % 4 == 2;
  const std::size_t len = cut ? (in.byte() | in.byte() << 8) % (zip.size() + 1) : zip.size();
  const std::vector<seen> all = read_all(zip_dir_read, zip.substr(0, len));
  const std::vector<std::string> got_central = of_view(all, member_view::zip_central);
  const std::vector<std::string> got_local = of_view(all, member_view::zip_local);
  const std::vector<std::string> got_unicode = of_view(all, member_view::zip_unicode_path);
  const std::vector<std::string> got_central_cut = of_view(all, member_view::zip_central, true);
  const std::vector<std::string> got_local_cut = of_view(all, member_view::zip_local, true);
  const std::vector<std::string> got_unicode_cut = of_view(all, member_view::zip_unicode_path, true);
  if (!cut) {
    if (got_central != central) fail("central directory names differ from the model");
    if (got_local != local) fail("local header names differ from the model");
    // The central directory's come first, then the local headers'.
    std::vector<std::string> both_unicode = unicode;
    both_unicode.insert(both_unicode.end(), unicode.begin(), unicode.end());
    if (got_unicode != both_unicode) fail("unicode path names differ from the model");
    if (got_central_cut != central_cut) fail("central names cut at NUL differ from the model");
    if (got_local_cut != local_cut) fail("local names cut at NUL differ from the model");
    std::vector<std::string> both_unicode_cut = unicode_cut;
    both_unicode_cut.insert(both_unicode_cut.end(), unicode_cut.begin(), unicode_cut.end());
    if (got_unicode_cut != both_unicode_cut) fail("unicode paths cut at NUL differ from the model");
    // Each name's entry says whether its data is encrypted, in every view
    // and form.
    auto forms = [](const std::string& name) {
      return name.find('\0') != std::string::npos && name[0] != '\0' ? 2 : 1;
    };
    std::vector<bool> model_encrypted, got_encrypted;
    for (int view = 0; view < 2; ++view)
      for (const entry& e : entries) {
        model_encrypted.insert(model_encrypted.end(), forms(view == 0 ? e.central : e.local), e.encrypted);
        if (!e.unicode.empty()) model_encrypted.insert(model_encrypted.end(), forms(e.unicode), e.encrypted);
      }
    for (const seen& s : all) got_encrypted.push_back(s.encrypted);
    if (got_encrypted != model_encrypted) fail("encryption flags differ from the model");
    return 0;
  }
  auto holds = [](const std::vector<std::string>& names, const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  for (const std::string& n : got_central)
    if (!holds(central, n)) fail("a cut zip named a central name it lacks");
  for (const std::string& n : got_local)
    if (!holds(local, n)) fail("a cut zip named a local name it lacks");
  for (const std::string& n : got_unicode)
    if (!holds(unicode, n)) fail("a cut zip named a unicode path it lacks");
  for (const std::string& n : got_central_cut)
    if (!holds(central_cut, n)) fail("a cut zip named a central name cut at NUL it lacks");
  for (const std::string& n : got_local_cut)
    if (!holds(local_cut, n)) fail("a cut zip named a local name cut at NUL it lacks");
  for (const std::string& n : got_unicode_cut)
    if (!holds(unicode_cut, n)) fail("a cut zip named a unicode path cut at NUL it lacks");
  return 0;
}
