// The gzip name reader over arbitrary bytes, and over members built here
// from the input (names, extra fields, unnamed members): the names yielded
// are exactly the model's, and any bytes end with 0.
#include "fuzz/fuzz_dir.h"
#include "readers/gzip_name.h"

#include <algorithm>

using namespace fuzz_dir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    read_all(gzip_name_read, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  cursor in{data + 1, size - 1};
  std::string gz;
  std::vector<std::string> names;
  const std::size_t members = 1 + in.byte() % 5;
  for (std::size_t k = 0; k < members; ++k) {
    const std::uint8_t how = in.byte();
    std::string name = in.bytes(in.byte() % 80);
    std::replace(name.begin(), name.end(), '\0', 'a');
    std::replace(name.begin(), name.end(), '\x1f', 'x');
    // Neither the extra field nor the stand-in for deflate data holds a
    // header's first byte, which would be a member the model does not know.
    std::string extra = (how & 1) != 0 ? in.bytes(in.byte() % 20) : "";
    std::replace(extra.begin(), extra.end(), '\x1f', 'x');
    std::string body = in.bytes(in.byte() % 40);
    std::replace(body.begin(), body.end(), '\x1f', 'x');
    const bool named = (how & 2) != 0 || k == 0;
    unsigned char flags = named ? 8 : 0;
    if (!extra.empty()) flags |= 4;
    gz += std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) + le(0, 4) + '\0' + '\x03';
    if (!extra.empty()) gz += le(extra.size(), 2) + extra;
    if (named) {
      gz += name + '\0';
      names.push_back(shown(name));
    }
    gz += body + le(0, 8);
  }
  if (of_view(read_all(gzip_name_read, gz), member_view::gzip_name) != names) fail("names differ from the model");
  return 0;
}
