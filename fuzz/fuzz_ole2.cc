// Compound files as the scanner reads them. The input either describes a
// file, built with the tests' writer, whose embedded names a model knows
// (every Package's label and the file names of its paths, every attachment
// name, in directory order), then damages it at offsets the input picks;
// or is taken raw behind the signature. Undamaged, the names must be the
// model's; damaged or raw, the reading must end within the step cap and
// never read outside the file.
#include "readers/ole2.h"

#include "tests/documents.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_ole2: %s\n", what);
  std::abort();
}

struct file_in {
  const std::string* bytes;
  std::uint64_t reads;
};

ssize_t read_at(void* ctx, char* buf, std::size_t len, std::uint64_t at)
{
  auto* f = static_cast<file_in*>(ctx);
  ++f->reads;
  if (at > f->bytes->size() || len > ole2_sector_max) fail("read outside the file or past a sector");
  const std::size_t n = std::min<std::size_t>(len, f->bytes->size() - at);
  std::memcpy(buf, f->bytes->data() + at, n);
  return static_cast<ssize_t>(n);
}

std::string lower(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string file_name(const std::string& path)
{
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Latin-1 as UTF-8, which is what a UTF-16 name of those units reads as.
std::string utf8(const std::string& latin1)
{
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Takes a string of up to 40 bytes without NUL from the input.
std::string take(const std::uint8_t*& p, const std::uint8_t* end)
{
  if (p == end) return "";
  std::size_t n = *p++ % 41;
  std::string s;
  while (n-- > 0 && p != end) {
    const char c = static_cast<char>(*p++);
    s += c == '\0' ? 'x' : c;
  }
  return s;
}

int collect(void* ctx, const long_name& n)
{
  static std::array<char, long_name_shown_max> shown;
  long_name_shown(n, shown);
  static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(shown.data()));
  return 0;
}

// The shown form of a name the model expects: control bytes as '?'.
std::string shown(const std::string& s)
{
  std::string out = lower(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 1) return 0;
  const std::uint8_t* p = data + 1;
  const std::uint8_t* end = data + size;
  std::string file;
  std::vector<std::string> want;
  bool damaged = false;
  if (data[0] & 1) {
    file = std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(reinterpret_cast<const char*>(p), end - p);
    damaged = true;
  } else {
    std::vector<test_doc::cf_entry> entries;
    const std::size_t count = p == end ? 0 : *p++ % 12;
    for (std::size_t i = 0; i < count && p != end; ++i) {
      const int kind = *p++ % 5;
      auto keep = [&](const std::string& n) {
        if (!n.empty()) want.push_back(shown(n));
      };
      if (kind == 0) {
        const std::string label = take(p, end), source = take(p, end), temp = take(p, end);
        const std::size_t content = p == end ? 0 : static_cast<std::size_t>(*p++) * 40;
        entries.push_back({"\x01Ole10Native", false, -1,
                           test_doc::package_native(label, source, temp, std::string(content, 'M'), true)});
        keep(label);
        keep(file_name(source));
        keep(file_name(temp));
      } else if (kind == 1) {
        const std::string name = take(p, end);
        entries.push_back({"__substg1.0_3707001F", false, -1, test_doc::utf16(name)});
        keep(utf8(name));
      } else if (kind == 2) {
        const std::string name = take(p, end);
        entries.push_back({"__substg1.0_3704001E", false, -1, name + '\0'});
        keep(name);
      } else if (kind == 3) {
        entries.push_back({"Storage", true, -1, ""});
      } else {
        const std::size_t n = p == end ? 0 : static_cast<std::size_t>(*p++) * 64;
        entries.push_back({"Data", false, -1, std::string(n, 'd')});
      }
    }
    file = test_doc::cf_build(entries).bytes;
    // What is left damages the file: 5 bytes each, an offset and a value.
    while (end - p >= 5) {
      const std::size_t at = (static_cast<std::size_t>(p[0]) << 8 | p[1]) % (file.size() + 1);
      const std::uint32_t v = static_cast<std::uint32_t>(p[2]) << 16 | p[3] << 8 | p[4];
      for (std::size_t k = 0; k < 4 && at + k < file.size(); ++k) file[at + k] = static_cast<char>(v >> (8 * k));
      p += 5;
      damaged = true;
    }
  }

  static ole2_reader reader;
  file_in in{&file, 0};
  std::vector<std::string> got;
  const doc_status status = ole2_names(&reader, doc_input{&in, read_at, file.size()}, name_sink{&got, collect});
  const std::uint64_t sectors = file.size() / 512 + 1;
  if (in.reads > 1 + ole2_steps_base + ole2_steps_per_sector * sectors) fail("more reads than the step cap allows");
  if (status == doc_status::failed || status == doc_status::stopped) fail("a reading that cannot fail or stop did");
  if (!damaged) {
    if (status != doc_status::done) fail("a sound file read as damaged");
    if (got != want) fail("names differ from the model's");
  }
  return 0;
}
