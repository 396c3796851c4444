// One piece of the control table, as the compiler's line reader hands it
// over (at most line_max - 1 bytes, ending after its first newline), parsed
// in place. Checked against a model of the grammar written without strtok.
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

char line[line_max];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // What one read of the text file yields: up to and including the first
  // newline, never more than line_max - 1 bytes.
  std::size_t len = 0;
  while (len < size && len < line_max - 1) {
    if (data[len++] == '\n') break;
  }
  std::memcpy(line, data, len);
  line[len] = '\0';
  // The parser sees a C string: a NUL inside ends the piece.
  const model_record want = model(std::string(line, std::strlen(line)));

  control_record r{};
  const int result = parse_line(line, &r);
  if (result != (want.has_key ? 0 : -1)) fail("key found where the model has none, or the reverse");
  if (result == -1) return 0;
  if (r.key == nullptr || r.value == nullptr) fail("record without key or value text");
  if (want.key != r.key) fail("key differs from the model");
  if (want.value != r.value) fail("value differs from the model");
  // Both must lie inside the piece, and the key must be a clean cdb key.
  for (const char* p : {r.key, r.value}) {
    if (std::strlen(p) >= line_max) fail("text longer than a piece");
    for (const char* c = p; *c; ++c)
      if (*c == '\r' || *c == '\n') fail("CR or LF inside a key or value");
  }
  for (const char* c = r.key; *c; ++c)
    if (in(*c, key_separators)) fail("separator inside a key");
  return 0;
}
