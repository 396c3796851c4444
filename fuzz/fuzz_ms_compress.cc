// The SZDD and KWAJ name reader over arbitrary bytes under an arbitrary
// name, and over headers built here from the input (a stored character,
// KWAJ's optional fields in any combination, cut anywhere): the names
// yielded are exactly the model's, and any bytes end with 0.
#include "fuzz/fuzz_dir.h"
#include "readers/ms_compress.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace fuzz_dir;

namespace {

std::string name_given;

int read_named(const dir_file& file, const member_sink& sink) { return ms_compress_read(file, name_given, sink); }

// 7-Zip's name, restated: the '_' replaced by a printable stored
// character or the extension's known third letter, else the last
// extension dropped.
std::string sevenzip_model(const std::string& name, unsigned char last)
{
  if (name.empty()) return "";
  if (name.back() != '_') {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(0, dot);
  }
  std::string s = name.substr(0, name.size() - 1);
  if (last >= 0x20 && last < 0x80) return s + static_cast<char>(last);
  if (last == 0 && s.size() >= 3 && s[s.size() - 3] == '.') {
    for (const char* e : {"bin", "dll", "exe", "kmd", "pdf", "sys"})
      if (s.compare(s.size() - 2, 2, e, 2) == 0) return s + e[2];
  }
  return s;
}

// Each name once, as given; kept as shown.
void add(std::vector<std::string>* out, const std::string& name)
{
  static std::vector<std::string> given;
  if (out->empty()) given.clear();
  if (name.empty() || std::find(given.begin(), given.end(), name) != given.end()) return;
  given.push_back(name);
  out->push_back(shown(name));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  cursor in{data + 1, size - 1};
  // The name: no '/', whose last part alone counts, and no NUL.
  name_given = in.bytes(in.byte() % 24);
  std::replace(name_given.begin(), name_given.end(), '/', 'x');
  std::replace(name_given.begin(), name_given.end(), '\0', '_');
  if (data[0] % 2 == 0) {
    read_all(read_named, std::string(reinterpret_cast<const char*>(in.data + in.at), in.size - in.at));
    return 0;
  }
  const std::uint8_t how = in.byte();
  std::string file;
  std::vector<std::string> names;
  if ((how & 1) == 0) {
    const auto last = static_cast<unsigned char>(in.byte());
    file = "SZDD\x88\xf0\x27\x33\x41" + std::string(1, static_cast<char>(last)) + le(0, 4) + in.bytes(in.byte() % 16);
    add(&names, sevenzip_model(name_given, last));
  } else {
    const unsigned flags = in.byte() & 0x3f;
    std::string stem = in.bytes(in.byte() % 9);
    std::string ext = in.bytes(in.byte() % 4);
    std::replace(stem.begin(), stem.end(), '\0', 'n');
    std::replace(ext.begin(), ext.end(), '\0', 'e');
    const std::size_t data_len = in.byte();
    file = std::string("KWAJ\x88\xf0\x27\xd1", 8) + le(0, 4) + le(flags, 2);
    if ((flags & 0x01) != 0) file += le(0, 4);
    if ((flags & 0x02) != 0) file += le(0, 2);
    std::size_t data_len_end = 0;
    if ((flags & 0x04) != 0) {
      file += le(data_len, 2);
      data_len_end = file.size();
      file += std::string(data_len, 'd');
    }
    std::size_t stem_end = 0;
    std::size_t ext_end = 0;
    if ((flags & 0x08) != 0) {
      file += stem + '\0';
      stem_end = file.size();
    }
    if ((flags & 0x10) != 0) {
      file += ext + '\0';
      ext_end = file.size();
    }
    file += in.bytes(in.byte() % 8);
    // Cut anywhere: a field the cut reaches is not read, nor one after it.
    const std::size_t keep = (how & 2) != 0 ? in.byte() % (file.size() + 1) : file.size();
    file.resize(keep);
    const bool fields = keep >= data_len_end;
    const bool stem_kept = fields && (flags & 0x08) != 0 && keep >= stem_end;
    const bool ext_kept = fields && (flags & 0x10) != 0 && keep >= ext_end && ((flags & 0x08) == 0 || stem_kept);
    std::string built;
    if (stem_kept) {
      built = stem;
    } else if (ext_kept && !ext.empty()) {
      const std::size_t dot = name_given.rfind('.');
      built = dot == std::string::npos ? name_given : name_given.substr(0, dot);
    }
    if (ext_kept && !ext.empty()) built += "." + ext;
    add(&names, built);
    add(&names, sevenzip_model(name_given, 0));
  }
  if (file.size() < 14) names.clear();
  if (of_view(read_all(read_named, file), member_view::ms_compress_name) != names) fail("names differ from the model");
  return 0;
}
