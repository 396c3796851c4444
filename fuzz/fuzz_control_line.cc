// One piece of the control table, as the compiler's line reader hands it
// over (at most line_max - 1 bytes, ending after its first newline), compiled
// in place and into a separate area. Checked against a model of the grammar
// written after strtok's rules, and the key's hash against the format's own
// definition.
#include "ctlbuild/ctlbuild.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_control_line: %s\n", what);
  std::abort();
}

bool in(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

constexpr const char key_separators[] = ":\n\t\r #";
constexpr const char value_separators[] = "\r\n";

std::string lowered(std::string s)
{
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The first run of bytes outside seps in text from at, skipping seps first.
std::string token(const std::string& text, std::size_t at, const char* seps)
{
  while (at < text.size() && in(text[at], seps)) ++at;
  std::size_t end = at;
  while (end < text.size() && !in(text[end], seps)) ++end;
  return text.substr(at, end - at);
}

struct model_record {
  bool has_key = false;
  std::string key;
  std::string value;
};

model_record model(const std::string& text)
{
  model_record m;
  if (!text.empty() && text[0] == ':') {
    m.has_key = true;
    m.value = token(text, 1, value_separators);
    return m;
  }
  std::size_t at = 0;
  while (at < text.size() && in(text[at], key_separators)) ++at;
  if (at == text.size()) return m;
  std::size_t end = at;
  while (end < text.size() && !in(text[end], key_separators)) ++end;
  m.has_key = true;
  m.key = lowered(text.substr(at, end - at));
  // One separator byte ends the key; the value search starts right after it.
  if (end < text.size()) m.value = lowered(token(text, end + 1, value_separators));
  return m;
}

std::uint32_t hash_of(const std::string& key)
{
  std::uint32_t h = 5381;
  for (unsigned char c : key) h = ((h << 5) + h) ^ c;
  return h;
}

char line[line_max];
char out[line_max];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // What one read of the text file yields: up to and including the first
  // newline, never more than line_max - 1 bytes. A piece without a newline
  // is ended with a NUL, as the compiler does.
  std::size_t len = 0;
  while (len < size && len < line_max - 1) {
    if (data[len++] == '\n') break;
  }
  std::memcpy(line, data, len);
  line[len] = '\0';
  // A NUL inside ends the piece.
  const model_record want = model(std::string(line, std::strlen(line)));
  const std::string piece(line, len + 1);

  // Into a separate area, then in place: both must give the model's record.
  for (char* to : {out, line}) {
    control_record r{};
    const int result = compile_piece(line, to, &r);
    if (result != (want.has_key ? 0 : -1)) fail("key found where the model has none, or the reverse");
    if (result == -1) return 0;
    if (r.key_len + r.value_len > len) fail("record longer than its piece");
    const std::string key(to, r.key_len);
    const std::string value(to + r.key_len, r.value_len);
    if (want.key != key) fail("key differs from the model");
    if (want.value != value) fail("value differs from the model");
    if (r.hash != hash_of(key)) fail("hash differs from the key's");
    for (char c : key + value)
      if (c == '\r' || c == '\n' || c == '\0') fail("CR, LF or NUL inside a key or value");
    for (char c : key)
      if (in(c, key_separators)) fail("separator inside a key");
    if (to == out && std::memcmp(line, piece.data(), piece.size()) != 0) fail("piece changed by a compile elsewhere");
  }
  return 0;
}
