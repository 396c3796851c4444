// RTF objects as the scanner reads them. The input either lays out a
// Package object in \objdata the ways Word still reads (whitespace, line
// breaks, control words, inner destinations, \bin runs between its hex
// digits), in text that mentions other names, and the model knows its
// names; or is taken raw after "{\rtf". Fed in pieces the input picks,
// laid out the names must be the model's; raw, the reading must take every
// byte and hand on compound files as whole start-bytes-end sequences.
#include "readers/rtf_objects.h"

#include "tests/documents.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
  std::fprintf(stderr, "fuzz_rtf_objects: %s\n", what);
  std::abort();
}

std::string take(const std::uint8_t*& p, const std::uint8_t* end)
{
  if (p == end) return "";
  std::size_t n = *p++ % 30;
  std::string s;
  while (n-- > 0 && p != end) {
    const char c = static_cast<char>(*p++);
    s += c == '\0' ? 'x' : c;
  }
  return s;
}

std::string shown(const std::string& s)
{
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  }
  return out;
}

std::string file_name(const std::string& path)
{
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int collect(void* ctx, const long_name& n)
{
  static std::array<char, long_name_shown_max> out;
  long_name_shown(n, out);
  static_cast<std::vector<std::string>*>(ctx)->push_back(out.data());
  return 0;
}

struct files {
  int open = 0;
  int ended = 0;
};

int file_event(void* ctx, rtf_file_event e, const char*, std::size_t len)
{
  auto* f = static_cast<files*>(ctx);
  if (e == rtf_file_event::start) {
    if (f->open != 0) fail("a compound file started inside another");
    f->open = 1;
  } else if (e == rtf_file_event::bytes) {
    if (f->open != 1 || len == 0) fail("compound file bytes outside one");
  } else {
    if (f->open != 1) fail("a compound file ended that had not started");
    f->open = 0;
    ++f->ended;
  }
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[1] % 64;
  const std::uint8_t* p = data + 2;
  const std::uint8_t* end = data + size;
  std::string rtf;
  std::vector<std::string> want;
  const bool raw = data[0] & 1;
  if (raw) {
    rtf = "{\\rtf" + std::string(reinterpret_cast<const char*>(p), end - p);
  } else {
    const std::string label = take(p, end), source = take(p, end), temp = take(p, end);
    for (const std::string& n : {label, file_name(source), file_name(temp)})
      if (!n.empty()) want.push_back(shown(n));
    const std::string object =
        test_doc::ole1_object("Package", test_doc::package_native(label, source, temp, "MZ", false));
    static const char* digits = "0123456789abcdef";
    std::string body;
    for (std::size_t i = 0; i < object.size(); ++i) {
      const auto b = static_cast<unsigned char>(object[i]);
      const int layout = p == end ? 0 : *p++ % 8;
      switch (layout) {
      case 1: body += ' '; break;
      case 2: body += "\r\n"; break;
      case 3: body += "\\par "; break;
      case 4: body += "{\\*\\junk 0a1b}"; break;
      case 5: body += "{}"; break;
      default: break;
      }
      if (layout == 6) {
        body += "\\bin1 ";
        body += static_cast<char>(b);
      } else if (layout == 7) {
        body += digits[b >> 4];
        body += '\t';
        body += digits[b & 15];
      } else {
        body += digits[b >> 4];
        body += digits[b & 15];
      }
    }
    rtf = test_doc::rtf_with_object(body, "see invoice.exe {\\b bold}");
  }

  static rtf_reader reader;
  std::vector<std::string> got;
  files made;
  const rtf_sinks sinks{{&got, collect}, &made, file_event};
  rtf_start(&reader);
  for (std::size_t at = 0; at < rtf.size(); at += piece) {
    const std::size_t len = rtf.size() - at < piece ? rtf.size() - at : piece;
    if (rtf_feed(&reader, rtf.data() + at, len, sinks) != len) fail("a piece was not taken whole");
  }
  if (rtf_finish(&reader, sinks) != 0) fail("a sink that never stops stopped the reading");
  if (made.open != 0) fail("a compound file was left open");
  if (!raw && got != want) fail("names differ from the model's");
  return 0;
}
